// The clipboard-history commands as a page calls them, through the command table and the worker pool,
// over a real `clipboard.sqlite3`: the reading of their arguments, the refusals, what each changes and
// tells the windows, and that reading commands never create the database.
#include "clipboard/commands/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "clipboard/recording/recording.h"
#include "native/bridge.h"
#include "platform/sim/services.h"
#include "testing/english.h"
#include "testing/page_call.h"
#include "testing/page_events.h"
#include "testing/sim_bridge.h"
#include "testing/temp_dir.h"

namespace quimbly::clipboard {
namespace {

using json::Value;

// The one text for refused values, clips that cannot be read and a store that will not open.
// Arguments that cannot be read get a different error, naming the argument.
const std::string kFailed = "Could not read or save clipboard history";

// Tests call commands with `run` and look at three places for the outcome: the answer, the events
// sent to the windows, and the database or the `clipboard` object itself. Clips are put in with
// `add_text`, past the commands.
class ClipCommandsTest : public testing::EnglishTest {
 protected:
  // The rows must be in the table before it is moved into the dispatcher, and the handler is
  // installed last, once windows and clipboard are in place.
  void SetUp() override {
    EnglishTest::SetUp();
    // Calls are made from "quimbly"; "bubble" is there to hear of changes while the panel is open.
    for (const char* label : {"quimbly", "bubble"})
      ASSERT_TRUE(desktop.shell.create_window({.label = label, .url = "x.html", .title = label, .size = {100, 100}}));
    ASSERT_TRUE(app.manage(clipboard));
    quimbly::commands::Table table;
    ASSERT_TRUE(commands::add_rows(table));
    quimbly::commands::install(desktop.shell, std::make_shared<quimbly::commands::Dispatcher>(app, std::move(table)));
  }
  // `desktop` is declared before `app` and outlives it, so the handler built on `app` is taken
  // away while both still exist.
  void TearDown() override {
    desktop.shell.set_command_handler({});
    EnglishTest::TearDown();
  }

  // The answer as JSON; an error as "error: <text>".
  Value run(const std::string& command, Value args = Value::object()) {
    auto answer = testing::page_call(desktop.shell, "quimbly", command, std::move(args));
    // Turning an error into a JSON string lets a test compare success and failure through the same
    // type.
    if (!answer) return "error: " + answer.error();
    return Value::parse(answer->dump());
  }

  // Gives target and payload of the events with this name since the last `forget_events`, such as
  // "quimbly null". Events before `seen` are skipped, not erased.
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> found;
    const auto all = desktop.events.all();
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i].event == name) found.push_back(all[i].target + " " + all[i].payload.dump());
    return found;
  }
  void forget_events() { seen = desktop.events.size(); }

  // A stored text clip, `age_days` old.
  std::int64_t add_text(const std::string& text, std::int64_t age_days = 0) {
    // Writes straight to the store, so no window is told. The id must be asked of the same
    // connection, as SQLite keeps the last row id for each connection.
    auto db = store::open(db_path);
    EXPECT_TRUE(db);
    EXPECT_TRUE(store::insert(*db, text, "org.gnome.TextEditor", clock.now_ms() - age_days * store::kMsPerDay));
    return db->getLastInsertRowid();
  }

  // Members are built from top to bottom and destroyed in reverse. The path needs the folder, and
  // `clipboard` at the end is given the bridge, clock and shell above it, so keep this order.
  testing::TempDir dir;
  const std::filesystem::path db_path = dir.path() / "clipboard.sqlite3";
  clock::TestClock clock;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  app::App app{desktop.services(), clock, 2};
  native::Bridge bridge{testing::bridge_parts(desktop.session), clock};
  std::shared_ptr<Clipboard> clipboard = std::make_shared<Clipboard>(
      db_path, Parts{.bridge = bridge, .clock = clock, .pages = desktop.shell}, Preferences{}, -1);
  std::size_t seen = 0;
};

TEST_F(ClipCommandsTest, ReadingCommandsBeforeAnythingWasRecordedAnswerEmptyAndCreateNoDatabase) {
  // With no database to read, the answer is the default preferences: recording off and seven days'
  // retention.
  EXPECT_EQ(run("clip_preferences"),
            Value::parse(R"({"enabled":false,"excluded":"","retentionDays":7,"saveImages":true,"ocrImages":true})"));
  // The byte limit is 100 MiB: 100 * 1024 * 1024 = 104857600.
  EXPECT_EQ(run("clip_usage"), Value::parse(R"({"count":0,"bytes":0,"limitCount":100,"limitBytes":104857600})"));
  EXPECT_EQ(run("clip_search", {{"query", ""}, {"offset", 0}, {"kind", nullptr}}), Value::array());
  EXPECT_EQ(run("clip_delete_batch", {{"ids", Value::array()}}), Value(nullptr));
  EXPECT_TRUE(events(kClipUpdated).empty());
  // Checked last, so that it covers all the calls above, the empty batch delete included.
  EXPECT_FALSE(std::filesystem::exists(db_path));
}

TEST_F(ClipCommandsTest, ArgumentsThatCannotBeReadAreRefusedBeforeTheCommandRuns) {
  struct Case {
    const char* command;
    Value args;
    const char* error_starts;
  };
  // The array form needs exactly five values, so four and six are both refused. Text is not turned
  // into a number or a boolean. A retention of 70000 already fails here, while 14 can be read and
  // is refused only by the check of values.
  const Case cases[] = {
      {"clip_configure", {{"prefs", {{"enabled", true}, {"colour", "red"}}}}, "error: invalid args `prefs`"},
      {"clip_configure", {{"prefs", Value::array({true, "", 7, true})}}, "error: invalid args `prefs`"},
      {"clip_configure", {{"prefs", Value::array({true, "", 7, true, true, false})}}, "error: invalid args `prefs`"},
      {"clip_configure", {{"prefs", {{"retentionDays", 70000}}}}, "error: invalid args `prefs`"},
      {"clip_configure", {{"prefs", {{"enabled", "yes"}}}}, "error: invalid args `prefs`"},
      {"clip_detail", {{"id", "7"}}, "error: invalid args `id`"},
      {"clip_full", Value::object(), "error: invalid args `id`"},
      {"clip_search", {{"query", "a"}, {"offset", -1}}, "error: invalid args `offset`"},
      {"clip_delete_batch", {{"ids", Value::array({1, "2"})}}, "error: invalid args `ids`"},
      {"clip_edit", {{"id", 1}}, "error: invalid args `action`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const Value answer = run(c.command, c.args);
    // Stops here if the answer is not a string, since taking one out of it on the next line would
    // fail.
    ASSERT_TRUE(answer.is_string()) << answer.dump();
    EXPECT_TRUE(answer.get<std::string>().starts_with(c.error_starts)) << answer.dump();
  }
  // A key given twice, anywhere in the text a page sent, is refused too.
  auto node = json::parse_node(R"({"enabled": true, "enabled": false})");
  // Parsed from raw text because a `Value` object holds a key only once, so a repeated key could
  // not be passed through `run`.
  ASSERT_TRUE(node);
  EXPECT_FALSE(PreferenceChange::from_node(*node));
}

TEST_F(ClipCommandsTest, ConfigureChecksTheValuesStoresThemAndTellsTheWindowsOnlyOfAChange) {
  struct Case {
    const char* what;
    Value prefs;
    bool accepted;
  };
  // The limit on exclusions is in bytes and includes 4,096 itself. The cases build on each other,
  // and the nulls in the last one leave `enabled` and `ocrImages` as they were.
  const Case cases[] = {
      {"retention of 14 days", {{"retentionDays", 14}}, false},
      {"retention of 60 days", {{"retentionDays", 60}}, false},
      {"exclusions of 4,097 bytes", {{"excluded", std::string(4097, 'x')}}, false},
      {"exclusions of 4,096 bytes", {{"excluded", std::string(4096, 'x')}}, true},
      {"retention 0: kept for ever", {{"retentionDays", 0}}, true},
      {"the array form, null leaving a value", Value::array({nullptr, "Keepass\n", 30, false, nullptr}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forget_events();
    const Value before = run("clip_preferences");
    const Value answer = run("clip_configure", {{"prefs", c.prefs}});
    if (!c.accepted) {
      // A refusal leaves everything alone: same preferences as before and no event.
      EXPECT_EQ(answer, Value("error: " + kFailed));
      EXPECT_EQ(run("clip_preferences"), before);
      EXPECT_TRUE(events(kPreferencesUpdated).empty());
      continue;
    }
    // The answer holds the full preferences after the change. The event's payload and the stored
    // row must match it, so memory, windows and disk agree.
    EXPECT_EQ(run("clip_preferences"), answer);
    EXPECT_EQ(events(kPreferencesUpdated), std::vector<std::string>{"quimbly " + answer.dump()});
    auto stored = store::preferences(db_path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(Value::parse(json::compact(to_json(*stored))), answer);
  }
  const Value now = run("clip_preferences");
  // The last case replaced the 4,096 letters and the retention of 0. The line break at the end is
  // kept.
  EXPECT_EQ(now["excluded"], "Keepass\n");
  EXPECT_EQ(now["retentionDays"], 30);
  EXPECT_EQ(now["saveImages"], false);

  // Nothing to change: the same answer, nothing written, nobody told.
  forget_events();
  EXPECT_EQ(run("clip_configure", {{"prefs", Value::object()}}), now);
  // Values equal to the present ones count as no change, just like an empty object.
  EXPECT_EQ(run("clip_configure", {{"prefs", {{"retentionDays", 30}, {"enabled", false}}}}), now);
  EXPECT_TRUE(events(kPreferencesUpdated).empty());
}

TEST_F(ClipCommandsTest, TurningRecordingOnTakesWhatIsOnTheClipboardAsAlreadyHandled) {
  desktop.session.clipboard.other_program_writes({platform::BoardItem{{{"text/plain;charset=utf-8", "x"}}}});
  // Leaves a suppression behind, so that the empty list below shows that turning recording on
  // clears it.
  clipboard->pasteboard().suppress(1, 2);
  EXPECT_EQ(run("clip_configure", {{"prefs", {{"enabled", true}}}})["enabled"], true);
  auto recording = clipboard->lock_recording();
  // The last change seen is now the clipboard's present one, so the "x" written before recording
  // was on counts as seen.
  EXPECT_EQ(recording->last_change, bridge.pasteboard().change());
  EXPECT_TRUE(clipboard->pasteboard().suppressed().empty());
  EXPECT_TRUE(clipboard->take_wake());  // the capture thread looks at once
}

TEST_F(ClipCommandsTest, LoweringTheRetentionPrunesAtOnceAndAnExpiredClipCannotBeRead) {
  const std::int64_t recent = add_text("recent", 2);
  const std::int64_t older = add_text("older", 5);
  // Five days is within the default retention of seven, so the clip can still be read.
  EXPECT_EQ(run("clip_full", {{"id", older}}), Value("older"));
  EXPECT_EQ(run("clip_configure", {{"prefs", {{"retentionDays", 30}}}})["retentionDays"], 30);
  EXPECT_EQ(run("clip_usage")["count"], 0);
  // At one day both clips, two and five days old, are past the limit, and they are gone without
  // the clock having moved.
  ASSERT_EQ(run("clip_configure", {{"prefs", {{"retentionDays", 1}}}})["retentionDays"], 1);
  EXPECT_EQ(run("clip_full", {{"id", older}}), Value("error: " + kFailed));
  EXPECT_EQ(run("clip_full", {{"id", recent}}), Value("error: " + kFailed));

  // With the clock moved, a clip past its retention is pruned by the read itself.
  const std::int64_t fresh = add_text("fresh");
  EXPECT_EQ(run("clip_detail", {{"id", fresh}})["text"], "fresh");
  // 25 hours is one more than the retention of a day set above. No command that changes settings
  // runs in between, so the reads have to notice the age themselves.
  clock.advance(std::chrono::hours(25));
  EXPECT_EQ(run("clip_full", {{"id", fresh}}), Value("error: " + kFailed));
  EXPECT_EQ(run("clip_detail", {{"id", fresh}}), Value("error: " + kFailed));
}

TEST_F(ClipCommandsTest, EditPinsDeletesAndClearsAndRefusesAnyOtherPairing) {
  const std::int64_t a = add_text("alpha");
  const std::int64_t b = add_text("beta");
  add_text("gamma");
  struct Refused {
    Value args;
  };
  // `pin` and `delete` need an id, whether it is left out or null; `clear` must not have one;
  // `unpin` is not an action.
  for (const Value& args : {Value{{"action", "pin"}}, Value{{"action", "delete"}, {"id", nullptr}},
                            Value{{"action", "clear"}, {"id", a}}, Value{{"action", "unpin"}, {"id", a}}}) {
    SCOPED_TRACE(args.dump());
    forget_events();
    EXPECT_EQ(run("clip_edit", args), Value("error: " + kFailed));
    EXPECT_TRUE(events(kClipUpdated).empty());
  }

  forget_events();
  EXPECT_EQ(run("clip_edit", {{"action", "pin"}, {"id", a}}), Value(nullptr));
  EXPECT_EQ(run("clip_edit", {{"action", "pin"}, {"id", 999}}), Value(nullptr));  // no such clip: nothing changes
  EXPECT_EQ(run("clip_edit", {{"action", "delete"}, {"id", b}}), Value(nullptr));
  // Three events for three calls: pinning the unknown id 999 changes nothing but is still
  // announced.
  EXPECT_EQ(events(kClipUpdated), (std::vector<std::string>(3, "quimbly null")));
  const Value listed = run("clip_search", {{"query", ""}, {"offset", 0}, {"kind", "text"}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["preview"], "alpha");  // pinned first
  EXPECT_EQ(listed[0]["pinned"], true);
  EXPECT_EQ(run("clip_search", {{"query", ""}, {"offset", 0}, {"kind", "image"}}), Value::array());

  // The panel open: the bubble hears too. Clearing removes the pinned clip as well.
  {
    // The braces give the lock back before the next command runs, which may need it to see that
    // the panel is open.
    auto session = clipboard->lock_panel();
    *session = panel::Session{.id = 1};
  }
  forget_events();
  EXPECT_EQ(run("clip_edit", {{"action", "clear"}, {"id", nullptr}}), Value(nullptr));
  EXPECT_EQ(events(kClipUpdated), (std::vector<std::string>{"bubble null", "quimbly null"}));
  EXPECT_EQ(run("clip_search", {{"query", ""}, {"offset", 0}}), Value::array());

  add_text("one");
  const std::int64_t two = add_text("two");
  const std::int64_t three = add_text("three");
  // The unknown id 12345 does not stop the batch: "two" and "three" are deleted and only "one" is
  // left.
  EXPECT_EQ(run("clip_delete_batch", {{"ids", Value::array({two, three, 12345})}}), Value(nullptr));
  const Value rest = run("clip_search", {{"query", ""}, {"offset", 0}});
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["preview"], "one");
}

TEST_F(ClipCommandsTest, ClearingTakesWhatIsOnTheClipboardAsHandledEvenWhileNotRecording) {
  desktop.session.clipboard.other_program_writes({platform::BoardItem{{{"text/plain;charset=utf-8", "x"}}}});
  {
    // Recording is off by default, yet a sample is waiting here. The lock is given back before the
    // command runs.
    auto recording = clipboard->lock_recording();
    recording->pending.add({.source = "s", .content = std::string("pending"), .change = 5},
                                     clipboard->pasteboard());
  }
  EXPECT_EQ(run("clip_edit", {{"action", "clear"}}), Value(nullptr));
  auto recording = clipboard->lock_recording();
  // A waiting sample must go too, or it could still be stored after the history was cleared.
  EXPECT_TRUE(recording->pending.samples().empty());
  EXPECT_EQ(recording->last_change, bridge.pasteboard().change());
}

TEST_F(ClipCommandsTest, AStoreThatCannotBeOpenedFailsWithTheOneText) {
  std::filesystem::create_directories(db_path);  // a folder where the database should be
  // The change has to be stored before it counts: when the store fails, recording stays off in
  // memory too, as the next line shows.
  EXPECT_EQ(run("clip_configure", {{"prefs", {{"enabled", true}}}}), Value("error: " + kFailed));
  EXPECT_EQ(run("clip_preferences")["enabled"], false);  // unchanged in memory
  EXPECT_EQ(run("clip_edit", {{"action", "clear"}}), Value("error: " + kFailed));
  EXPECT_EQ(run("clip_full", {{"id", 1}}), Value("error: " + kFailed));
  // Unlike a database that does not exist yet, which gives a count of 0, one that cannot be opened
  // is an error.
  EXPECT_EQ(run("clip_usage"), Value("error: " + kFailed));
  EXPECT_TRUE(events(kClipUpdated).empty());
}

}  // namespace
}  // namespace quimbly::clipboard
