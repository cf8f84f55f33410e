// Copy twice to translate, on the test clock over the in-process clipboard: the detector's timing, the
// watch's passes with the clipboard history recording into a real `clipboard.sqlite3` (neither copy of
// a pair is ever stored), the program's own writes, a clipboard held by a write and the switches.
#include "translation/copy_twice.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/image.h"
#include "clipboard/recording/capture_thread.h"
#include "platform/sim/services.h"
#include "testing/sim_bridge.h"
#include "testing/temp_dir.h"

namespace quimbly::translation::copy_twice {
namespace {

namespace type = platform::board_type;
using std::chrono::milliseconds;

constexpr platform::Pid kEditor = 501;
constexpr platform::Pid kBrowser = 502;
constexpr std::int64_t kUnixStart = 1'767'225'600'000;

TEST(DetectorTest, PairsTwoCopiesOfTheSameTextFromOneApplicationWithinTheWindow) {
  // Each case: a first copy at 0, the same copy again `gap` ms later, and what the second one does.
  struct Case {
    std::uint64_t gap;
    bool fires;
    bool remembered_after;  // a first copy is held after the second sighting
  };
  const Case cases[] = {{0, false, true}, {64, false, true}, {65, true, false}, {300, true, false},
                        {750, true, false}, {751, false, true}, {5000, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    Detector detector;
    EXPECT_FALSE(detector.observe(10, 1000, kEditor, "word"));
    auto fired = detector.observe(11, 1000 + c.gap, kEditor, "word");
    EXPECT_EQ(fired.has_value(), c.fires);
    if (fired) {
      EXPECT_EQ(*fired, std::vector<std::int64_t>{10});
    }
    EXPECT_EQ(detector.remembers(), c.remembered_after);
  }
}

TEST(DetectorTest, TheSameCopySeenAgainMovesThePairWindowAndKeepsEveryCount) {
  Detector detector;
  EXPECT_FALSE(detector.observe(10, 1000, kEditor, "word"));
  EXPECT_FALSE(detector.observe(11, 1050, kEditor, "word"));  // the application wrote it twice
  EXPECT_FALSE(detector.observe(12, 1110, kEditor, "word"));  // 60 ms after the last sighting
  // 770 ms after the first sighting, but 660 ms after the copy was last seen.
  EXPECT_EQ(detector.observe(13, 1770, kEditor, "word"), (std::vector<std::int64_t>{10, 11, 12}));
}

TEST(DetectorTest, WhatBreaksAPair) {
  struct Case {
    std::string name;
    std::int64_t second_pid;
    std::string second_text;
    bool fires;
  };
  const Case cases[] = {{"same", kEditor, "word", true},
                        {"another application", kBrowser, "word", false},
                        {"no application in front", 0, "word", false},
                        {"white space differs", kEditor, "word ", false},
                        {"blank", kEditor, " \n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Detector detector;
    EXPECT_FALSE(detector.observe(1, 100, kEditor, "word"));
    EXPECT_EQ(detector.observe(2, 400, c.second_pid, c.second_text).has_value(), c.fires);
    // After a blank copy or one without an application nothing is remembered: a third copy starts anew.
    if (c.second_text == " \n" || c.second_pid == 0) {
      EXPECT_FALSE(detector.remembers());
    }
  }
}

TEST(DetectorTest, NothingFiresOrIsRememberedForNineHundredMillisecondsAfterFiring) {
  Detector detector;
  EXPECT_FALSE(detector.observe(1, 1000, kEditor, "word"));
  ASSERT_TRUE(detector.observe(2, 1300, kEditor, "word"));  // fired at 1300
  EXPECT_FALSE(detector.observe(3, 1800, kEditor, "word"));  // 500 ms later: quiet
  EXPECT_FALSE(detector.remembers());
  EXPECT_FALSE(detector.observe(4, 2199, kEditor, "word"));  // 899 ms: still quiet
  EXPECT_FALSE(detector.remembers());
  EXPECT_FALSE(detector.observe(5, 2200, kEditor, "word"));  // 900 ms: a new first copy
  EXPECT_TRUE(detector.remembers());
  EXPECT_EQ(detector.observe(6, 2500, kEditor, "word"), std::vector<std::int64_t>{5});
}

class WatchTest : public ::testing::Test, public Bubble {
 public:  // the cases' steps act on the fixture
  void SetUp() override {
    ASSERT_TRUE(desktop.shell.create_window({.label = "quimbly", .url = "x.html", .title = "q", .size = {100, 100}}));
    desktop.session.applications.launch({.pid = kEditor, .id = "org.gnome.TextEditor"});
    desktop.session.applications.launch({.pid = kBrowser, .id = "firefox"});
    desktop.session.applications.bring_forward(kEditor);
  }
  // ---- Bubble ----
  bool copy_twice_on() const override { return on; }
  void show_copy(const json::Value& payload) override { shown.push_back(payload); }
  void copy_twice_used() override { ++used; }

  void record_history() {
    auto recording = history.lock_recording();
    recording->prefs.enabled = true;
    clipboard::reset(history, *recording, true);
  }

  void copy(std::string text, std::string_view kind = type::text) {
    desktop.session.clipboard.other_program_writes({platform::BoardItem{{{std::string(kind), std::move(text)}}}});
  }

  // The watch looks, then `ms` pass.
  void look_then_wait(std::int64_t ms) {
    watch.pass();
    clock.advance(milliseconds(ms));
  }

  // The capture thread's passes until every pending copy is due and stored (two seconds).
  std::vector<std::string> stored_after_capture() {
    clipboard::CaptureLoop capture(history);
    for (int i = 0; i < 40; ++i) {
      capture.pass();
      clock.advance(milliseconds(50));
    }
    std::vector<std::string> texts;
    if (!std::filesystem::exists(dir / "clipboard.sqlite3")) return texts;
    auto db = clipboard::store::open(dir / "clipboard.sqlite3");
    EXPECT_TRUE(db);
    SQLite::Statement query(*db, "SELECT body FROM clips ORDER BY id");
    while (query.executeStep()) texts.push_back(query.getColumn(0).getString());
    return texts;
  }

  testing::TempDir dir;
  clock::TestClock clock{kUnixStart};
  platform::sim::Desktop desktop{platform::Folders{}};
  native::Bridge bridge{testing::bridge_parts(desktop.session), clock};
  clipboard::Clipboard history{dir / "clipboard.sqlite3",
                               clipboard::Parts{.bridge = bridge, .clock = clock, .pages = desktop.shell},
                               clipboard::Preferences{}, -1};
  bool on = true;
  std::vector<json::Value> shown;
  int used = 0;
  Watch watch{bridge, clock, *this};
};

TEST_F(WatchTest, TwoCopiesInARowOpenTheTranslationAndNeitherEntersTheHistory) {
  record_history();
  copy("Schadenfreude");
  look_then_wait(300);
  copy("Schadenfreude");
  look_then_wait(50);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], json::Value({{"at", kUnixStart + 300},
                                   {"generation", kUnixStart + 300},
                                   {"mode", "translate"},
                                   {"source", "Schadenfreude"},
                                   {"source_kind", "copy"},
                                   {"target", kEditor}}));
  EXPECT_EQ(used, 1);
  copy("a later copy");
  EXPECT_EQ(stored_after_capture(), std::vector<std::string>{"a later copy"});
}

TEST_F(WatchTest, EveryCountOfACopyWrittenTwiceStaysOutOfTheHistory) {
  record_history();
  copy("word");
  look_then_wait(20);
  copy("word");  // the application writes the same copy again 20 ms later
  look_then_wait(300);
  copy("word");
  look_then_wait(50);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(stored_after_capture().empty());
  EXPECT_EQ(bridge.pasteboard().suppressed(), (std::deque<std::int64_t>{1, 2, 3}));
}

TEST_F(WatchTest, ReadsTheClipboardItselfWhileTheHistoryIsOff) {
  copy("word");
  look_then_wait(300);
  copy("word");
  look_then_wait(50);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "clipboard.sqlite3"));
}

TEST_F(WatchTest, WhatKeepsTwoCopiesFromPairing) {
  struct Case {
    std::string name;
    std::function<void(WatchTest&)> between;  // after the first copy was seen
    std::function<void(WatchTest&)> second;   // makes the second copy
  };
  const auto plain_copy = [](WatchTest& t) { t.copy("word"); };
  const Case cases[] = {
      {"another application", [](WatchTest& t) { t.desktop.session.applications.bring_forward(kBrowser); }, plain_copy},
      {"a picture in between",
       [](WatchTest& t) {
         t.copy(*image::encode_png(image::Picture::blank(2, 2)), type::png);
         t.look_then_wait(50);
       },
       plain_copy},
      {"a password manager's copy in between",
       [](WatchTest& t) {
         t.desktop.session.clipboard.other_program_writes(
             {platform::BoardItem{{{std::string(type::text), "hunter2"}, {std::string(type::concealed), ""}}}});
         t.look_then_wait(50);
       },
       plain_copy},
      {"the program's own write (a translation copied)", nullptr,
       [](WatchTest& t) {
         ASSERT_TRUE(t.bridge.copy("word", native::Whose::programs));
       }},
      {"the clipboard held by a write when the copy is seen", nullptr,
       [](WatchTest& t) {
         t.copy("word");
         t.bridge.pasteboard().write([&] { t.watch.pass(); });
       }},
      {"the settings changed", [](WatchTest& t) { t.watch.reset(true); }, plain_copy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shown.clear();
    clock.advance(milliseconds(2000));
    copy("word");
    look_then_wait(100);
    if (c.between) c.between(*this);
    c.second(*this);
    look_then_wait(100);
    EXPECT_TRUE(shown.empty());
  }
}

TEST_F(WatchTest, NothingPairsWhileOffNorWithACopyMadeBeforeItWasSwitchedOn) {
  on = false;
  copy("word");
  EXPECT_FALSE(watch.pass());  // off: nothing to look at until the settings change
  copy("word");
  EXPECT_FALSE(watch.pass());
  watch.reset(true);  // switched on; the new settings are stored only after the announcement
  EXPECT_TRUE(watch.reset_pending());
  clock.advance(milliseconds(100));
  EXPECT_TRUE(watch.pass());  // starts from the clipboard as it is now
  EXPECT_FALSE(watch.reset_pending());
  clock.advance(milliseconds(200));
  copy("word");
  look_then_wait(300);
  EXPECT_TRUE(shown.empty());  // the first copy since switching on
  copy("word");
  look_then_wait(50);
  EXPECT_EQ(shown.size(), 1u);
  on = true;
  watch.reset(false);  // switched off, the settings not yet stored
  EXPECT_FALSE(watch.pass());
}

TEST_F(WatchTest, TheHistoryReadingTheSameCopyAtTheSameMomentDoesNotBreakThePair) {
  record_history();
  // The capture thread, woken by the same change, holds the clipboard to read it.
  const auto look_from_its_thread_then_wait = [&](std::int64_t ms) {
    bool read = false;
    (void)bridge.pasteboard().read_change(bridge.pasteboard().change(), [&] {
      read = true;
      std::thread([&] { watch.pass(); }).join();
      return true;
    });
    EXPECT_TRUE(read);
    clock.advance(milliseconds(ms));
  };
  copy("Zeitgeist");
  look_from_its_thread_then_wait(300);
  copy("Zeitgeist");
  look_from_its_thread_then_wait(50);
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(WatchTest, EveryChangeAndEveryResetAskForAPassAndNothingElseDoes) {
  (void)watch.take_wake();
  clock.advance(milliseconds(10'000));
  EXPECT_FALSE(watch.take_wake());  // time alone never asks
  copy("word");
  EXPECT_TRUE(watch.take_wake());
  EXPECT_FALSE(watch.take_wake());  // taken
  ASSERT_TRUE(bridge.copy("the program's own", native::Whose::programs));
  EXPECT_TRUE(watch.take_wake());  // the program's own writes too: the pass tells them apart
  watch.reset(true);
  EXPECT_TRUE(watch.take_wake());
}

}  // namespace
}  // namespace quimbly::translation::copy_twice
