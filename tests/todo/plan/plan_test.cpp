// To-do planning: the prompt sent for a text, the drafts picked out of the brain's reply and tidied, and
// the command "todo_plan" through the command table with the companion and the stand-in brain.
#include "todo/plan/plan.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/commands.h"
#include "todo/local.h"
#include "testing/companion.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::todo::plan {
namespace {

using namespace std::string_literals;

// Counts whole pieces, so a piece of several bytes still gives `times` characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

when::Day day(int y, unsigned m, unsigned d) { return date::year{y} / date::month{m} / date::day{d}; }

TEST(PlanInput, TodaysDateAndWeekdayLeadTheTrimmedTextCutTo4000Characters) {
  struct Case {
    std::string name;
    std::string text;
    when::Day today;
    std::string prompt;
  };
  // 5000 characters, each of three bytes: the cut counts characters.
  const std::string long_text = repeat("字", 3000) + repeat("x", 2000);
  // Trimming comes before the cut. In the last case, cutting first would spend 3 of the 4000
  // characters on the leading white space and keep only 997 of the x; the prompt has 1000. White
  // space inside the text stays, and an empty text still gets the date line with its line break.
  const std::vector<Case> cases = {
      {"a Monday", "plan my week", day(2025, 3, 3), "今天：2025-03-03 周一\nplan my week"},
      {"a Sunday", "x", day(2025, 3, 9), "今天：2025-03-09 周日\nx"},
      {"spaces and line breaks around", " \n\t buy milk\n  and eggs \u3000\n", day(2026, 1, 1),
       "今天：2026-01-01 周四\nbuy milk\n  and eggs"},
      {"an empty text", "   ", day(2024, 2, 29), "今天：2024-02-29 周四\n"},
      {"5000 characters", "\n  " + long_text + "  \n", day(2026, 1, 1),
       "今天：2026-01-01 周四\n" + repeat("字", 3000) + repeat("x", 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(input(c.text, c.today), c.prompt);
  }
}

// The list is taken from the first `[` to the last `]` of the reply. That is why prose around it
// does no harm, while an earlier `[1]` gets into the slice and makes it invalid JSON.
TEST(PlanDrafts, TheBracketedListOfTheReplyIsReadAndTidied) {
  struct Case {
    std::string name;
    std::string reply;
    std::vector<Draft> drafts;
  };
  // Faults have three reaches. A bad day, time or blank note drops that field; a missing, blank or
  // overlong title drops that draft; a wrong type or a repeated key empties the whole list. Times
  // are padded, `9:05` to `09:05`, but a day is only trimmed, so `2026-3-4` stays as written. The
  // title limit counts characters after tidying: 200 of the two-byte é pass.
  const std::vector<Case> cases = {
      {"prose around one list", "Here you go:\n[{\"title\": \"  buy   milk \", \"time\": \"9:05\"}]\nGood luck!",
       {{.title = "buy milk", .time = "09:05"}}},
      {"every field, and unknown keys skipped",
       R"([{"title":"a","day":"2026-01-02","time":"18:30","note":"bring the list","priority":3}])",
       {{.title = "a", .day = "2026-01-02", .time = "18:30", .note = "bring the list"}}},
      {"the array form, trailing values left out", R"([["a", "2026-01-02"], ["b", null, "7:00"], ["c"]])",
       {{.title = "a", .day = "2026-01-02"}, {.title = "b", .time = "07:00"}, {.title = "c"}}},
      {"a day that is no date, a time past the day, a note of spaces",
       R"([{"title":"a","day":"2026-02-30","time":"25:00","note":"   "}])", {{.title = "a"}}},
      {"a day with spaces around keeps its text", R"([{"title":"a","day":"  2026-3-4 "}])",
       {{.title = "a", .day = "2026-3-4"}}},
      {"an empty day, an empty time", R"([{"title":"a","day":"","time":" "}])", {{.title = "a"}}},
      {"white space in the title collapsed, Unicode spaces too", "[{\"title\":\"\\tcall\\u3000mum\\n\"}]",
       {{.title = "call mum"}}},
      {"a title of 200 characters is kept", "[{\"title\":\"" + repeat("é", 200) + "\"}]",
       {{.title = repeat("é", 200)}}},
      {"a title of 201 characters after tidying is left out",
       "[{\"title\":\"  " + repeat("é", 201) + " \"}, {\"title\":\"b\"}]", {{.title = "b"}}},
      {"no title, or only spaces, is left out", R"([{"day":"2026-01-02"}, {"title":"  "}, {"title":"b"}])",
       {{.title = "b"}}},
      {"an empty list", "[]", {}},
      {"a short bracketed note before the list spoils it",
       R"(See [1] for more: [{"title":"a"}])", {}},
      {"no bracket", "Nothing to do today!", {}},
      {"only an opening bracket", "[{\"title\":\"a\"}", {}},
      {"the last ] before the first [", "] and [", {}},
      {"a key given twice", R"([{"title":"a","title":"b"}])", {}},
      {"a value of the wrong type", R"([{"title":"a"},{"title":"b","day":5}])", {}},
      {"a title that is not text", R"([{"title":7}])", {}},
      {"not drafts", R"([1, 2])", {}},
      {"an empty reply", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drafts(c.reply), c.drafts);
  }
}

// The limit applies after the filtering. With the second of ten titles empty, 1 and 3 to 9 are
// kept; cutting to eight first would leave seven.
TEST(PlanDrafts, AtMostEightAreKeptAndTheLeftOutOnesDoNotCount) {
  // Goes through the JSON writer, so that titles are quoted and escaped as in a real reply.
  auto titled = [](const std::vector<std::string>& titles) {
    json::Value list = json::Value::array();
    for (const auto& title : titles) list.push_back({{"title", title}});
    return list.dump();
  };
  auto titles = [](const std::vector<Draft>& kept) {
    std::vector<std::string> out;
    for (const auto& draft : kept) out.push_back(draft.title);
    return out;
  };
  EXPECT_EQ(titles(drafts(titled({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}))),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(titles(drafts(titled({"1", "", "3", "4", "5", "6", "7", "8", "9", "10"}))),
            (std::vector<std::string>{"1", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST(PlanDrafts, AreWrittenInFieldOrderWithoutTheMissingOnes) {
  // Compares the text and not the parsed value, since the order of the keys is the point: title,
  // day, time, note is not alphabetical.
  EXPECT_EQ(json::Record(to_json(Draft{.title = "a", .day = "2026-01-02", .time = "09:00", .note = "n"})).dump(),
            R"({"title":"a","day":"2026-01-02","time":"09:00","note":"n"})");
  EXPECT_EQ(json::Record(to_json(Draft{.title = "a", .note = "n"})).dump(), R"({"title":"a","note":"n"})");
}

// Serves a command table that holds only the planner's rows. The brain is not started in `SetUp`,
// so a test can put its scenario in place first or check the answer without a brain.
class TodoPlan : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    ASSERT_TRUE(todo::use_zone("UTC"));
    quimbly::commands::Table table;
    ASSERT_TRUE(add_rows(table));
    serve(std::move(table), "");
    ASSERT_TRUE(companion);
  }

  void start_brain() {
    // A copy: enabling the brain here has no effect until `sync` is given the changed settings.
    companion::Settings settings = companion->settings();
    settings.enabled = true;
    std::lock_guard configuration(companion->configuration());
    ASSERT_TRUE(companion->sync(settings, ""));
    // Without this wait a test could send its request before the brain is up.
    wait_brain_event("ready", 1);
  }

  // Takes both arguments as text; the tests of missing or wrongly typed arguments use `call`
  // directly.
  Result<json::Record> plan(std::string text, std::string mode) {
    return call("todo_plan", {{"text", std::move(text)}, {"mode", std::move(mode)}});
  }
};

TEST_F(TodoPlan, TheBrainIsAskedWithTodayAndItsDraftsComeBack) {
  // `translate#1` answers the first request and `translate#2` the second, so the order of the
  // `plan` calls below matters.
  testing::Scenario scenario(
      {{"translate#1",
        {{{"result",
           {{"text", "Sure!\n[{\"title\":\" pack  bags\",\"day\":\"2026-01-03\",\"time\":\"8:00\"},"
                     "{\"title\":\"book taxi\",\"note\":\" before noon \"}]\nHave a nice trip."}}}}}},
       {"translate#2", {{{"result", {{"text", "[]"}}}}}}},
      record);
  start_brain();

  // Shows the tidying through the whole command: the double space in the title goes, `8:00`
  // becomes `08:00`, the note is trimmed and absent fields are not written as null.
  EXPECT_EQ(plan("  Trip on Saturday\n", "split"),
            Result<json::Record>(json::Record::parse(R"([
                {"title":"pack bags","day":"2026-01-03","time":"08:00"},
                {"title":"book taxi","note":"before noon"}])")));
  EXPECT_EQ(plan("My day", "break"), Result<json::Record>(json::Record::array()));

  const std::vector<json::Value> asked = {
      {{"action", "todo-split"}, {"text", "今天：2026-01-01 周四\nTrip on Saturday"}, {"token", nullptr}},
      {{"action", "todo-break"}, {"text", "今天：2026-01-01 周四\nMy day"}, {"token", nullptr}},
  };
  auto received_now = received("translate");
  // Must stop the test on a mismatch, because the loop indexes both requests.
  ASSERT_EQ(received_now.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received_now[i]["action"], asked[i]["action"]);
    EXPECT_EQ(received_now[i]["text"], asked[i]["text"]);
  }
}

TEST_F(TodoPlan, TodayIsTheLocalDay) {
  // The test clock stands at 2026-01-01T00:00Z: still the evening before in New York.
  ASSERT_TRUE(todo::use_zone("America/New_York"));
  // The script is empty because only the request matters here, not the drafts.
  testing::Scenario scenario(json::Value::object(), record);
  start_brain();
  ASSERT_TRUE(plan("x", "split"));
  auto asked = received("translate");
  ASSERT_EQ(asked.size(), 1u);
  // New York is five hours behind UTC in winter, so the clock reads 19:00 on Wednesday 31
  // December.
  EXPECT_EQ(asked[0]["text"], "今天：2025-12-31 周三\nx");
  // The zone is not part of the fixture. If an assertion above returns early, the next `SetUp`
  // still sets UTC again.
  ASSERT_TRUE(todo::use_zone("UTC"));
}

TEST_F(TodoPlan, RepliesWithoutDraftsGiveAnEmptyList) {
  // In turn: no text at all, a text that is a number, a null result, prose without a list, and a
  // list with a title of the wrong type. Each counts as a reply without drafts and not as an
  // error.
  testing::Scenario scenario({{"translate#1", {{{"result", json::Value::object()}}}},
                              {"translate#2", {{{"result", {{"text", 5}}}}}},
                              {"translate#3", {{{"result", nullptr}}}},
                              {"translate#4", {{{"result", {{"text", "No idea, sorry."}}}}}},
                              {"translate#5", {{{"result", {{"text", "[{\"title\": 1}]"}}}}}}},
                             record);
  start_brain();
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan("x", "split"), Result<json::Record>(json::Record::array()));
  }
}

TEST_F(TodoPlan, ErrorsAreTheModesAndTheBrains) {
  // No brain running yet.
  EXPECT_EQ(plan("x", "split"), Result<json::Record>(fail("disabled")));

  // The message of the brain's error comes back unchanged as the command's error; the code does
  // not appear in it.
  testing::Scenario scenario({{"translate", {{{"error", {{"code", 1}, {"message", "no model"}}}}}}}, record);
  start_brain();
  struct Case {
    std::string name;
    json::Value args;
    std::string error;
  };
  // Modes are matched exactly, capitals included, and an unknown one is refused without asking the
  // brain. A missing or wrongly typed argument is named in the error.
  const std::vector<Case> cases = {
      {"the brain's failure", {{"text", "x"}, {"mode", "split"}}, "no model"},
      {"a mode written otherwise", {{"text", "x"}, {"mode", "Split"}}, "No such to-do"},
      {"another mode", {{"text", "x"}, {"mode", "plan"}}, "No such to-do"},
      {"an empty mode", {{"text", "x"}, {"mode", ""}}, "No such to-do"},
      {"no mode", {{"text", "x"}},
       "invalid args `mode` for command `todo_plan`: command todo_plan missing required key mode"},
      {"a text that is no text", {{"text", 3}, {"mode", "split"}},
       "invalid args `text` for command `todo_plan`: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call("todo_plan", c.args);
    // `error()` may be read only from a failed result, so a success has to end the test here.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  // Only the first case reached the brain.
  EXPECT_EQ(received("translate").size(), 1u);
}

}  // namespace
}  // namespace quimbly::todo::plan
