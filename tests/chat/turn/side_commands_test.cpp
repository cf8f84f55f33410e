// The commands around a chat turn through the command table, on the in-process desktop with the
// companion open and the stand-in brain: stopping a turn and answering the pet's question go to the
// brain and back unchanged, a new topic closes the open one, the recent turns, the pages' reaction times
// in the brain log.
#include "chat/turn/side_commands.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "chat/chat.h"
#include "core/commands.h"
#include "history/database.h"
#include "locale/locale.h"
#include "testing/companion.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"

namespace quimbly::chat::turn {
namespace {

// The table holds only the side rows, with mochi as the active pet, and the brain stays off until
// a test calls start_brain. Tests issue commands by name through call, then judge them by what
// they leave behind: rows in the history database, events on the desktop, lines the brain received
// or text added to its log.
class SideCommands : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    write_pet("mochi", "Mochi", "");
    commands::Table table;
    ASSERT_TRUE(add_side_rows(table));
    serve(std::move(table), "mochi");
    ASSERT_TRUE(companion);
    ASSERT_TRUE(desktop.shell.create_window({.label = "quimbly", .url = "quimbly.html", .size = {800, 600}}));
  }

  void start_brain() {
    // Starting from the settings in force changes nothing but the enabled flag. The configuration
    // lock is held until the function returns, so sync runs under it. Nothing here waits for the
    // brain to come up; the caller does that with the "ready" event.
    companion::Settings settings = companion->settings();
    settings.enabled = true;
    std::lock_guard configuration(companion->configuration());
    ASSERT_TRUE(companion->sync(settings, ""));
  }

  // Writes `count` answered turns of mochi in one open topic, "q1".."q<count>", one second apart.
  void write_turns(int count) {
    auto db = history::open(companion->dir());
    ASSERT_TRUE(db) << db.error();
    // One transaction covers the session and its turns: if a statement throws on the way, nothing
    // stays behind, because the transaction rolls back when it is destroyed without a commit.
    SQLite::Transaction tx(*db);
    db->exec("INSERT INTO sessions(id,pet,last_at,closed) VALUES(1,'mochi',0,0)");
    SQLite::Statement insert(*db, "INSERT INTO turns(id,session,question,answer,at,time_note) VALUES(?,1,?,?,?,'')");
    for (int i = 1; i <= count; ++i) {
      insert.bind(1, i);
      insert.bind(2, "q" + std::to_string(i));
      insert.bind(3, "a" + std::to_string(i));
      // Turn 101, for example, gets 1'700'000'101'000, so ordering by time and ordering by id
      // agree.
      insert.bind(4, std::int64_t{1'700'000'000'000} + i * 1000);
      insert.exec();
      // SQLite refuses new values on a statement that has been stepped and not reset, so the next
      // pass could not bind without this.
      insert.reset();
    }
    tx.commit();
  }

  std::int64_t open_topics() {
    // A database that will not open gives -1, which matches neither count the tests expect, so a
    // failure cannot pass for "no open topic".
    auto db = history::open(companion->dir());
    return db ? db->execAndGet("SELECT count(*) FROM sessions WHERE closed=0").getInt64() : -1;
  }

  // The events sent since `from`, as (target, event, payload).
  std::vector<std::string> sent_since(std::size_t from) {
    std::vector<std::string> sent;
    const auto all = desktop.events.all();
    for (std::size_t i = from; i < all.size(); ++i) {
      sent.push_back(all[i].target + " " + all[i].event + " " + json::compact(all[i].payload));
    }
    return sent;
  }

  std::string log_text() { return testing::read_file(companion->dir() / "logs" / "brain.log"); }
};

TEST_F(SideCommands, StoppingATurnAndAnsweringThePetGoToTheBrainAndBackUnchanged) {
  // The number after a method counts its calls that reach the brain: the case "answer" takes #1
  // and the refused case takes #2, so those two cases must keep their order. The case with the
  // brain off uses up no number.
  testing::Scenario scenario({{"answer_question#1", {{{"result", {{"kept", {1, "two", nullptr}}}}}}},
                              {"answer_question#2", {{{"error", {{"code", 5}, {"message", "not now"}}}}}}},
                             record);
  struct Case {
    const char* name;
    bool brain_on;
    std::string command;
    json::Value args;
    Result<json::Value> answer;
    std::vector<json::Value> received;  // by the brain: {"method", "params"}
  };
  // The cases with the brain off come first, because the loop starts the brain once and does not
  // stop it again.
  const Case cases[] = {
      {"cancel with the brain off", false, "cancel_chat", {{"token", "t1"}}, fail("disabled"), {}},
      {"answer with the brain off", false, "answer_question", {{"answer", "tea"}, {"id", "q1"}, {"token", "t1"}},
       fail("disabled"), {}},
      {"cancel of a token that runs no turn", true, "cancel_chat", {{"token", "nobody"}}, json::Value(nullptr),
       {json::Value{{"method", "cancel"}, {"params", {{"id", "nobody"}}}}}},
      {"answer", true, "answer_question", {{"answer", "tea"}, {"id", "q1"}, {"token", "t1"}},
       json::Value{{"kept", {1, "two", nullptr}}},
       {json::Value{{"method", "answer_question"}, {"params", {{"answer", "tea"}, {"id", "q1"}, {"token", "t1"}}}}}},
      {"answer the brain refuses", true, "answer_question", {{"answer", "x"}, {"id", "q9"}, {"token", "t1"}},
       fail("not now"),
       {json::Value{{"method", "answer_question"}, {"params", {{"answer", "x"}, {"id", "q9"}, {"token", "t1"}}}}}},
  };
  // A turn runs meanwhile: neither command touches it.
  auto running = RunningTurn::begin(*chat, "t1");
  ASSERT_TRUE(running);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.brain_on && !companion->client()) {
      start_brain();
      wait_brain_event("ready", 1);
    }
    // Counting the lines already received keeps the brain's start-up traffic and the earlier cases
    // out of this case's comparison.
    const std::size_t seen = testing::received_by_brain(record).size();
    auto answer = call(c.command, c.args);
    if (c.answer) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(json::Value(*answer), *c.answer);
    } else {
      EXPECT_EQ(answer, fail(c.answer.error()));
    }
    std::vector<json::Value> sent;
    const std::vector<json::Value> lines = testing::received_by_brain(record);
    for (std::size_t i = seen; i < lines.size(); ++i) {
      // Only the method and its parameters are compared; whatever else a line carries is left out.
      sent.push_back({{"method", lines[i]["method"]}, {"params", lines[i]["params"]}});
    }
    EXPECT_EQ(sent, c.received);
    // The turn must survive each case, including the first, which names its own token "t1" while
    // the brain is off.
    EXPECT_EQ(chat->active(), (ActiveTurn{"t1", "", json::Value::array()}));
  }
}

TEST_F(SideCommands, ANewTopicClosesTheOpenOneUnlessATurnRunsOrNoPetIsActive) {
  struct Case {
    const char* name;
    bool turn_running;
    std::optional<std::string> active_pet;
    Status answer;
  };
  // The two refused cases must leave the topic open, since write_turns runs once for all three;
  // the case that closes it therefore comes last.
  const Case cases[] = {
      {"during a turn", true, "mochi", fail(locale::t("chat.stopFirst"))},
      {"without an active pet", false, std::nullopt, fail(locale::t("host.pickPet"))},
      {"closed", false, "mochi", ok()},
  };
  write_turns(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(state->update_settings([&](Settings& settings) { settings.activeId = c.active_pet; }));
    // The turn lives for one pass of the loop. If it outlasted the first case, the next would be
    // refused for the running turn and not for the lack of a pet.
    std::optional<RunningTurn> running;
    if (c.turn_running) running.emplace(*RunningTurn::begin(*chat, "t1"));
    // Taken after the settings change and the start of the turn, so that only events of the
    // command itself are counted.
    const std::size_t from = desktop.events.size();

    auto answer = call("new_topic", json::Value::object());

    if (c.answer) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE(answer->is_null());
      EXPECT_EQ(open_topics(), 0);
      EXPECT_EQ(sent_since(from), (std::vector<std::string>{"* chat-updated null"}));
    } else {
      EXPECT_EQ(answer, fail(c.answer.error()));
      EXPECT_EQ(open_topics(), 1);
      EXPECT_EQ(sent_since(from), std::vector<std::string>{});
    }
  }
}

TEST_F(SideCommands, TheHistoryHoldsTheHundredNewestTurnsNewestFirst) {
  // One turn more than the history gives: q101 down to q2 make a hundred, and q1 drops out.
  write_turns(101);
  auto answer = call("chat_history", json::Value::object());
  ASSERT_TRUE(answer) << answer.error();
  std::vector<std::string> questions;
  for (const auto& turn : *answer) questions.push_back(turn.at("question").get<std::string>());
  std::vector<std::string> expected;
  for (int i = 101; i >= 2; --i) expected.push_back("q" + std::to_string(i));
  EXPECT_EQ(questions, expected);
  // The row has id 101, yet the answer's id is null. Steps are null and sources an empty array, as
  // write_turns stores neither for a turn.
  EXPECT_EQ(json::Value((*answer)[0]), (json::Value{{"answer", "a101"},
                                                   {"at", 1'700'000'101'000},
                                                   {"id", nullptr},
                                                   {"pet", "mochi"},
                                                   {"question", "q101"},
                                                   {"sources", json::Value::array()},
                                                   {"steps", nullptr},
                                                   {"timeNote", ""}}));

  ASSERT_TRUE(state->update_settings([](Settings& settings) { settings.activeId = std::nullopt; }));
  EXPECT_EQ(call("chat_history", json::Value::object()), fail(locale::t("host.pickPet")));
}

TEST_F(SideCommands, AReactionTimeIsLoggedOnlyForItsKindsWithinAMinute) {
  // The test does not move the clock, so the expected ages and the time at the start of the log
  // line can be exact to the millisecond.
  const std::int64_t now = chat::now(clock);
  struct Case {
    const char* name;
    std::string kind;
    std::int64_t at;
    std::string logged;  // "" for nothing
  };
  // Ages from 0 to 59'999 ms are logged, and 60'000 is already too old. The far past case uses the
  // smallest 64-bit value: subtracting it from now would overflow, so the age cannot come from a
  // plain subtraction alone. Kinds are compared with their case.
  const Case cases[] = {
      {"a reaction", "reaction", now - 1200, "reaction 1200 ms"},
      {"at once", "translate-visible", now, "translate-visible 0 ms"},
      {"just within", "reaction", now - 59'999, "reaction 59999 ms"},
      {"a minute late", "reaction", now - 60'000, ""},
      {"in the future", "reaction", now + 1, ""},
      {"from the far past", "reaction", std::numeric_limits<std::int64_t>::min(), ""},
      {"another kind", "load", now - 10, ""},
      {"a kind in another case", "Reaction", now - 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = log_text();
    auto answer = call("companion_timing", {{"at", c.at}, {"kind", c.kind}});
    // A time that is not logged is no error: the page gets the same null answer either way.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    // Cutting off the earlier text relies on the log only growing; substr throws if it became
    // shorter than before.
    const std::string added = log_text().substr(before.size());
    EXPECT_EQ(added, c.logged.empty() ? "" : std::to_string(now) + " " + c.logged + "\n");
  }
}

}  // namespace
}  // namespace quimbly::chat::turn
