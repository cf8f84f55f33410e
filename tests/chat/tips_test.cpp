// The feature tips: the choice after a turn, the record in tips.json on real files, and the pages'
// commands through the dispatcher on the stand-in desktop.
#include "chat/tips.h"

#include <future>

#include <gtest/gtest.h>

#include "chat/bubble.h"
#include "platform/sim/services.h"
#include "platform/window_labels.h"
#include "testing/english.h"
#include "testing/page_call.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"

namespace quimbly::tips {
namespace {

using json::Value;

// Checks which feature tip follows a chat turn, what the record of told tips keeps, and which
// events reach the windows. The choice tests call `choose` directly with a `Record` in memory and
// a date passed as text. The `TipsTest` tests run the same logic through `after_turn`,
// `first_launch` and the page commands, with a simulated shell, a clock set by hand and a real
// tips file in a temporary folder. They compare both the events sent and the JSON on disk, so a
// test first discards the events of its own preparations when those would get in the way.
constexpr std::int64_t kHour = 3'600'000;
// 2026-01-01T00:00:00Z; local time runs eight hours ahead in these tests.
constexpr std::int64_t kNewYear = 1'767'225'600'000;
// In seconds, unlike the two constants above, which are milliseconds: 8 * 3600 = 28'800.
constexpr std::int64_t kOffset = 8 * 3600;

// ---- The choice ---------------------------------------------------------------------------------------

struct ChoiceCase {
  std::string_view name;
  std::string question;
  bool picture = false;
  std::vector<std::uint64_t> files;
  bool search = false;
  Surroundings around;
  bool busy = false;
  std::string first_day = "2026-03-10";  // the record's age: today is 2026-03-10 unless said
  // A `std::set`, so the names are dealt out in alphabetical order, not in the order a case lists
  // them.
  std::set<std::string> taken;           // already told, used or learned (spread over the three)
  bool off = false;
  std::string last_day;
  std::string expected;
};

// Leaves `focusing` unset, since a focus period suppresses every tip; the case for it builds its
// own `Surroundings`.
constexpr Surroundings kAllOn{.vision = true, .translation = true, .copy_twice = true, .chat_shortcut = true};

// Tips matching the question or its attachments come before the general ones such as
// "chat-shortcut" and "panel". The day in a case's name is the difference between the dates: from
// 2026-03-07 to 2026-03-10 is 3, enough for "phone" and "teach", while 2026-03-06 gives 4, one
// short of "make-pet".
TEST(TipChoice, TakesTheFirstCandidateItsGateTheDayAndTheRecordAllow) {
  const std::vector<ChoiceCase> cases = {
      {.name = "a picture offers the snip", .question = "what is this", .picture = true, .around = kAllOn,
       .expected = "snip"},
      {.name = "no snip with vision off", .question = "what is this", .picture = true,
       .around = {.chat_shortcut = true}, .expected = "chat-shortcut"},
      {.name = "an attached file offers the transfer", .question = "read this", .files = {7}, .around = kAllOn,
       .expected = "file-transfer"},
      {.name = "a file twice in one question is a repeated file", .question = "x", .files = {7, 7},
       .around = kAllOn, .expected = "library"},
      {.name = "translation with both switches", .question = "Please TRANSLATE this", .around = kAllOn,
       .expected = "copy-translate"},
      {.name = "no copy-translate without copy-twice", .question = "翻译一下",
       .around = {.translation = true, .chat_shortcut = true}, .expected = "chat-shortcut"},
      {.name = "a phone question on the third day", .question = "把手机里的照片传过来", .around = kAllOn,
       .first_day = "2026-03-07", .expected = "phone"},
      {.name = "no phone tip before the third day", .question = "send it from my phone", .around = kAllOn,
       .first_day = "2026-03-08", .expected = "chat-shortcut"},
      {.name = "a deadline moves focus ahead from the second day", .question = "Deadline tomorrow",
       .around = kAllOn, .first_day = "2026-03-08", .expected = "focus"},
      {.name = "not on the first day", .question = "Deadline tomorrow", .around = kAllOn,
       .first_day = "2026-03-09", .expected = "chat-shortcut"},
      {.name = "weather without a search service", .question = "今天天气怎么样", .around = kAllOn, .expected = "web"},
      {.name = "weather with a search service", .question = "今天天气怎么样", .search = true, .around = kAllOn,
       .expected = "chat-shortcut"},
      {.name = "no chat shortcut set: the panel", .question = "hi", .around = {}, .expected = "panel"},
      {.name = "already told, used or learned are passed over", .question = "hi", .around = kAllOn,
       .first_day = "2026-03-08", .taken = {"chat-shortcut", "panel"}, .expected = "focus"},
      {.name = "teach from the third day", .question = "hi", .around = kAllOn, .first_day = "2026-03-07",
       .taken = {"chat-shortcut", "panel", "focus"}, .expected = "teach"},
      {.name = "make-pet waits for the fifth day", .question = "hi", .around = kAllOn, .first_day = "2026-03-06",
       .taken = {"chat-shortcut", "panel", "focus", "teach"}, .expected = "menu"},
      {.name = "make-pet on the fifth day", .question = "hi", .around = kAllOn, .first_day = "2026-03-05",
       .taken = {"chat-shortcut", "panel", "focus", "teach"}, .expected = "make-pet"},
      {.name = "a first day in the future offers only day-one tips", .question = "hi", .around = kAllOn,
       .first_day = "2026-04-01", .taken = {"chat-shortcut", "panel"}, .expected = ""},
      {.name = "an unreadable first day counts as day one", .question = "deadline", .around = kAllOn,
       .first_day = "someday", .expected = "chat-shortcut"},
      {.name = "busy: none", .question = "what is this", .picture = true, .around = kAllOn, .busy = true,
       .expected = ""},
      {.name = "a focus period: none", .question = "hi", .around = {.focusing = true}, .busy = true, .expected = ""},
      {.name = "switched off: none", .question = "hi", .around = kAllOn, .off = true, .expected = ""},
      {.name = "one a day", .question = "hi", .around = kAllOn, .last_day = "2026-03-10", .expected = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    record.first_day = c.first_day;
    record.off = c.off;
    record.last_day = c.last_day;
    int spread = 0;
    for (const auto& name : c.taken) {
      // Deals the names out in turn: "chat-shortcut", "focus", "panel" and "teach" go to told,
      // used, learned and told again. Any of the three lists must rule a tip out.
      auto& into = spread % 3 == 0 ? record.told : spread % 3 == 1 ? record.used : record.learned;
      into.insert(name);
      ++spread;
    }
    // `choose` changes the record it is given, so the comparison below needs a copy from before
    // the call.
    const Record before = record;
    const TurnSummary turn{.question = c.question, .picture = c.picture, .files = c.files, .search = c.search};
    EXPECT_EQ(choose(record, turn, c.around, c.busy, "2026-03-10"), c.expected);
    // With no tip chosen, the told list and the day must stay as they were, or a silent turn would
    // use up the day's tip. The files are not compared, because `choose` may remember those even
    // then.
    if (c.expected.empty()) {
      EXPECT_EQ(record.told, before.told);
      EXPECT_EQ(record.last_day, before.last_day);
    } else {
      EXPECT_TRUE(record.told.contains(c.expected));
      EXPECT_EQ(record.last_day, "2026-03-10");
    }
  }
}

TEST(TipChoice, RemembersTheLastFiftyFilesAndKnowsOneAttachedAgain) {
  Record record;
  record.first_day = "2026-03-10";
  // Rules out the tips that could otherwise win on the first day with a file attached, so that a
  // repeated file is the one thing left to give an answer.
  record.told = {"chat-shortcut", "panel", "focus", "file-transfer"};
  std::vector<std::uint64_t> hashes;
  for (std::uint64_t i = 1; i <= 51; ++i) hashes.push_back(i);
  // Busy, so no tip is chosen, yet the files are remembered. Of the hashes 1 to 51 the oldest is
  // dropped, leaving 2 to 51.
  choose(record, {.question = "x", .files = hashes}, {}, true, "2026-03-10");
  EXPECT_EQ(record.files, std::vector<std::uint64_t>(hashes.begin() + 1, hashes.end()));
  // The oldest one was forgotten: attaching it again is new; a later one is a repeat.
  EXPECT_EQ(choose(record, {.question = "x", .files = {1}}, {}, false, "2026-03-11"), "");
  EXPECT_EQ(choose(record, {.question = "x", .files = {51}}, {}, false, "2026-03-12"), "library");
}

TEST(TipChoice, APastedPageIsSearchedWholeLineByLine) {
  // Puts 400'000 characters on a single line, so a match must reach from one end of it to the
  // other.
  const std::string filler(400'000, 'a');
  struct Case {
    std::string question;
    std::string expected;
  } cases[] = {
      {"deadline " + filler, "focus"},
      // A phrase whose two halves lie far apart on one line still counts; across lines it does not.
      {"今天" + filler + "发生了什么", "web"},
      {"今天" + filler + "\n发生了什么", "panel"},
  };
  for (const auto& [question, expected] : cases) {
    Record record;
    // Nine days before the date passed to `choose`, so the day gate of "focus" is open.
    record.first_day = "2026-03-01";
    // Cuts the question to 12 bytes, or a failure would print all of the filler. The cut falls
    // between characters: the two Chinese ones take 6 bytes in UTF-8, followed by six letters.
    EXPECT_EQ(choose(record, {.question = question}, {}, false, "2026-03-10"), expected) << question.substr(0, 12);
  }
}

// Read little-endian, the first byte 83 is the lowest, which gives 0x77422669f10deb83. The second
// pair would both be "a.txthello" if name and text were simply joined.
TEST(FileHash, IsTheDigestsFirstEightBytesLittleEndian) {
  // SHA-256 of "a.txt", a zero byte and "hello" begins 83 eb 0d f1 69 26 42 77.
  EXPECT_EQ(file_hash({.name = "a.txt", .text = "hello"}), 0x77422669f10deb83u);
  // The zero byte keeps the name apart from the text.
  EXPECT_NE(file_hash({.name = "a.txth", .text = "ello"}), file_hash({.name = "a.txt", .text = "hello"}));
}

// ---- The program around it ----------------------------------------------------------------------------

class TipsTest : public testing::EnglishTest {
 protected:
  // The rows must be in the table before it is moved into the dispatcher. The windows are made
  // here because the tests expect events addressed to the bubble, the pet and the quimbly window.
  void SetUp() override {
    EnglishTest::SetUp();
    app.manage(chat);
    app.manage(tips);
    commands::Table table;
    ASSERT_TRUE(add_rows(table));
    commands::install(shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
    ASSERT_TRUE(chat::ensure(shell));
    platform::WindowConfig pet;
    pet.label = std::string(window_labels::kPet);
    pet.url = "pet.html";
    pet.size = {192, 208};
    pet.decorations = false;
    ASSERT_TRUE(shell.create_window(pet));
    platform::WindowConfig quimbly;
    quimbly.label = std::string(window_labels::kQuimbly);
    quimbly.url = "quimbly.html";
    ASSERT_TRUE(shell.create_window(quimbly));
  }
  void TearDown() override {
    // The dispatcher was built on `app`, which is destroyed before the desktop that owns the
    // shell, so the shell must let go of it first. Noticed features are kept outside the fixture
    // and are drained too, or they would turn up in the next test's record.
    shell.set_command_handler({});
    (void)take_noticed();
    EnglishTest::TearDown();
  }

  Result<Value> ask(std::string command, Value args = Value::object()) {
    // An error is returned as it is; an answer goes through text to become a plain `Value` that
    // the tests can compare with literals.
    auto got = QUIMBLY_TRY(testing::page_call(shell, "quimbly", std::move(command), std::move(args)));
    return Value::parse(got.dump());
  }

  // The events sent since the last call, as "<target> <event> <payload>", the record's payload cut
  // down to its "told" and "used".
  std::vector<std::string> events() {
    auto all = desktop.events.all();
    std::vector<std::string> found;
    for (std::size_t i = seen_; i < all.size(); ++i) {
      if (all[i].event == "bubble-anchor") continue;  // where the bubble stands is not the tips' business
      std::string payload = json::compact(all[i].payload);
      if (all[i].event == kChangedEvent) {
        payload = json::compact(json::Record{{"told", all[i].payload["told"]}, {"used", all[i].payload["used"]}});
      }
      found.push_back(all[i].target + " " + all[i].event + " " + payload);
    }
    // Counts the skipped anchor events as seen too. A call whose result is thrown away therefore
    // marks the point from which the next one reports.
    seen_ = all.size();
    return found;
  }

  // Reads the file rather than the `Tips` object, so it shows what was really saved. The file must
  // exist and hold valid JSON.
  Value stored() { return *json::parse(testing::read_file(dir / kFile)); }

  testing::TempDir dir;
  // The order of these members matters: `shell` refers into `desktop`, and `app` is built from the
  // desktop's services and the clock, so both must come before it.
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  platform::sim::Shell& shell = desktop.shell;
  // Midnight UTC plus eight hours: each test starts at 08:00 local time on 2026-01-01.
  clock::TestClock clock{kNewYear, kOffset};
  app::App app{desktop.services(), clock, 2};
  std::shared_ptr<chat::Chat> chat = std::make_shared<chat::Chat>();
  std::shared_ptr<Tips> tips = std::make_shared<Tips>(dir.path());

 private:
  std::size_t seen_ = 0;
};

TEST_F(TipsTest, OneAfterTurnTipALocalDayAcrossMidnight) {
  // 23:30 local on 2026-01-01.
  clock.set(kNewYear + 15 * kHour + 30 * 60'000);
  ASSERT_EQ(today(clock), "2026-01-01");
  // Names no `Tips` object; the feature enters the record's "used" with the next `after_turn`.
  noticed("memory");
  EXPECT_EQ(after_turn(*tips, {shell, chat.get(), &clock}, {.question = "hello"}, {}), "panel");
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  // The search starts at 7, just past "bubble ", and so finds the space after the event's name;
  // the cut leaves target and event without the payload.
  EXPECT_EQ(sent[0].substr(0, sent[0].find(" ", 7)), "bubble bubble-open");
  EXPECT_NE(sent[0].find("\"mode\":\"tip\",\"tip\":\"panel\""), std::string::npos) << sent[0];
  EXPECT_EQ(sent[1], R"(quimbly tips-changed {"told":["panel"],"used":["memory"]})");

  // Twenty minutes later, still the same day: nothing, but the event still goes out.
  clock.advance(std::chrono::minutes(20));
  // At 23:50 the day's tip is already spent, but file 9 is remembered, which makes it a repeat
  // after midnight.
  EXPECT_EQ(after_turn(*tips, {shell, chat.get(), &clock}, {.question = "hello", .files = {9}}, {}), "");
  EXPECT_EQ(events(), std::vector<std::string>{R"(quimbly tips-changed {"told":["panel"],"used":["memory"]})"});
  EXPECT_EQ(stored()["files"], Value::array({9}));

  // Past local midnight (still 2026-01-01 in UTC): the same file again is the next day's tip, told to
  // the bubble that already shows.
  clock.advance(std::chrono::minutes(20));
  // 23:30 plus twice twenty minutes is 00:10 local time, or 16:10 UTC on the day before.
  ASSERT_EQ(today(clock), "2026-01-02");
  // A bubble that is already visible gets "bubble-tip" with the tip's name instead of
  // "bubble-open".
  ASSERT_TRUE(shell.show(window_labels::kBubble));
  (void)events();
  EXPECT_EQ(after_turn(*tips, {shell, chat.get(), &clock}, {.question = "hello", .files = {9}}, {}), "library");
  EXPECT_EQ(events(), (std::vector<std::string>{R"(bubble bubble-tip "library")",
                                                R"(quimbly tips-changed {"told":["library","panel"],"used":["memory"]})"}));
}

TEST_F(TipsTest, ABusyTurnShowsNoTipButKeepsFilesAndNoticedFeatures) {
  noticed("reminder");
  // No busy flag is passed here; `focusing` alone is enough to hold the tip back.
  EXPECT_EQ(after_turn(*tips, {shell, chat.get(), &clock}, {.question = "what is this", .files = {5}}, {.focusing = true}), "");
  EXPECT_EQ(events(), std::vector<std::string>{R"(quimbly tips-changed {"told":[],"used":["reminder"]})"});
  EXPECT_EQ(stored()["files"], Value::array({5}));
}

TEST_F(TipsTest, ADamagedFileIsKeptBesideAndTheDefaultsUsed) {
  // The damage comes after a readable "used" list, yet nothing is salvaged: the state below starts
  // with an empty one.
  testing::write_file(dir / kFile, R"({"used": ["snip"], "told": oops)");
  auto state = ask("tips_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, (Value{{"guideShown", false}, {"used", Value::array()}, {"learned", Value::array()},
                           {"told", Value::array()}, {"off", false}, {"lastDay", ""}, {"firstDay", "2026-01-01"},
                           {"petClicks", 0}, {"files", Value::array()}}));
  EXPECT_EQ(testing::read_file(dir / kDamagedFile), R"({"used": ["snip"], "told": oops)");
  // Asking for the state was enough to write the fresh file; no command has changed the record.
  EXPECT_EQ(stored(), *state);
  // The fresh file is written in the table's order.
  EXPECT_TRUE(testing::read_file(dir / kFile).starts_with("{\n  \"guideShown\": false,\n  \"used\": []"));
  EXPECT_TRUE(events().empty());
}

TEST_F(TipsTest, TheCommandsChangeTheRecordAndTellTheQuimblyWindow) {
  // Feature names are case-sensitive, and a refused command must not create the file.
  auto refused = ask("tips_used", {{"feature", "Snip"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown feature Snip");
  EXPECT_FALSE(std::filesystem::exists(dir / kFile));
  EXPECT_FALSE(ask("tips_learned", {{"feature", "double-click"}}));

  ASSERT_TRUE(ask("tips_used", {{"feature", "snip"}}));
  ASSERT_TRUE(ask("tips_learned", {{"feature", "menu"}}));
  ASSERT_TRUE(ask("tips_off", {{"off", true}}));
  ASSERT_TRUE(ask("tips_guide_shown"));
  // Four commands but three events: one of them saves its change without announcing it. The events
  // look alike because `events` keeps just "told" and "used".
  EXPECT_EQ(events(), (std::vector<std::string>{R"(quimbly tips-changed {"told":[],"used":["snip"]})",
                                                R"(quimbly tips-changed {"told":[],"used":["snip"]})",
                                                R"(quimbly tips-changed {"told":[],"used":["snip"]})"}));
  auto record = stored();
  EXPECT_EQ(record["learned"], Value::array({"menu"}));
  EXPECT_EQ(record["off"], true);
  EXPECT_EQ(record["guideShown"], true);

  // Three clicks while the tips are off: no hint; the first click after they are on again shows it,
  // once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ask("tips_pet_click"));
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(ask("tips_off", {{"off", false}}));
  (void)events();
  ASSERT_TRUE(ask("tips_pet_click"));
  auto hint = events();
  // The hint opens the bubble and sends nothing else, not even a "tips-changed".
  ASSERT_EQ(hint.size(), 1u);
  EXPECT_NE(hint[0].find("bubble bubble-open"), std::string::npos);
  EXPECT_NE(hint[0].find("\"tip\":\"double-click\""), std::string::npos) << hint[0];
  ASSERT_TRUE(ask("tips_pet_click"));
  EXPECT_TRUE(events().empty());
  // Clicks count whether or not a hint shows: three with the tips off, one that shows it and one
  // after.
  EXPECT_EQ(stored()["petClicks"], 5);
}

TEST_F(TipsTest, TheFirstStartOfASwitchedOffCompanionWavesAndSaysHelloOnce) {
  const Stage stage{shell, chat.get(), &clock};
  first_launch(*tips, stage, false);
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"(pet play-action "waving")");
  EXPECT_NE(sent[1].find("\"tip\":\"hello\""), std::string::npos) << sent[1];
  // The same `Tips` remembers the greeting, so a second start sends neither the wave nor the
  // bubble.
  first_launch(*tips, stage, false);
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace quimbly::tips
