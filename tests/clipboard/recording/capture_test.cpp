// The clipboard history's capture, pass by pass on the test clock, over the in-process clipboard and a
// real `clipboard.sqlite3`: when a copy is stored, what is never recorded, the retries, the pairs copy
// twice suppressed, maintenance, and the thread itself started as the program starts it, woken by the
// clipboard's change notice.
#include "clipboard/recording/capture_thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/image.h"
#include "core/app.h"
#include "platform/sim/services.h"
#include "testing/page_events.h"
#include "testing/sim_bridge.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::clipboard {
namespace {

namespace type = platform::board_type;
using platform::BoardContent;
using platform::BoardItem;
using std::chrono::milliseconds;

constexpr platform::Pid kEditor = 501;

std::string small_png(std::uint32_t side = 4) {
  auto png = image::encode_png(image::Picture::blank(side, side));
  return png ? *png : std::string();
}

BoardContent content(std::vector<std::pair<std::string_view, std::string>> data) {
  BoardItem item;
  for (auto& [kind, bytes] : data) item.data.emplace_back(std::string(kind), std::move(bytes));
  return {std::move(item)};
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* label : {"quimbly", "bubble"})
      ASSERT_TRUE(desktop.shell.create_window({.label = label, .url = "x.html", .title = label, .size = {100, 100}}));
    desktop.session.applications.launch({.pid = kEditor, .id = "org.gnome.TextEditor"});
    desktop.session.applications.bring_forward(kEditor);
  }

  // Recording as the user turns it on: what is on the clipboard now is not recorded.
  void turn_on(Preferences prefs = {}) {
    prefs.enabled = true;
    auto recording = clipboard.lock_recording();
    recording->prefs = prefs;
    reset(clipboard, *recording, true);
  }

  void copy(BoardContent board) { desktop.session.clipboard.other_program_writes(std::move(board)); }
  void copy_text(std::string text) { copy(content({{type::text, std::move(text)}})); }

  // Runs one pass and moves the clock by the sleep it asks for.
  milliseconds pass_and_sleep() {
    const milliseconds sleep = loop.pass();
    clock.advance(sleep);
    return sleep;
  }

  // The stored clips, newest first: "<kind> <body or bytes> <source>".
  std::vector<std::string> stored() {
    std::vector<std::string> rows;
    if (!std::filesystem::exists(db_path)) return rows;
    auto db = store::open(db_path);
    EXPECT_TRUE(db);
    if (!db) return rows;
    SQLite::Statement query(*db, "SELECT kind, body, bytes, source FROM clips ORDER BY at DESC, id DESC");
    while (query.executeStep()) {
      const std::string kind = query.getColumn(0).getString();
      rows.push_back(kind + " " + (kind == "text" ? query.getColumn(1).getString() : query.getColumn(2).getString()) +
                     " " + query.getColumn(3).getString());
    }
    return rows;
  }

  std::size_t updates_to(std::string_view label) {
    std::size_t count = 0;
    for (const auto& sent : desktop.events.all())
      if (sent.event == kClipUpdated && sent.target == label) ++count;
    return count;
  }

  testing::TempDir dir;
  const std::filesystem::path db_path = dir.path() / "clipboard.sqlite3";
  clock::TestClock clock;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  native::Bridge bridge{testing::bridge_parts(desktop.session), clock};
  Clipboard clipboard{db_path, Parts{.bridge = bridge, .clock = clock, .pages = desktop.shell}, Preferences{}, -1};
  CaptureLoop loop{clipboard};
};

TEST_F(CaptureTest, ATextIsStoredOneSecondAndAHalfTenthAfterItWasNoticedAndThePagesHearOfIt) {
  turn_on();
  // The first pass: maintenance, nothing new; nothing is looked at again before a change or the next
  // maintenance.
  EXPECT_EQ(pass_and_sleep(), kMaintenanceInterval);
  (void)clipboard.take_wake();
  copy_text("hello there");
  EXPECT_TRUE(clipboard.take_wake());  // the change itself wakes the thread
  EXPECT_EQ(loop.pass(), milliseconds(1120));  // noticed (and maintained): due 1.12 s from now
  clock.advance(milliseconds(1000));
  EXPECT_EQ(pass_and_sleep(), milliseconds(120));  // 1,000 ms gone: it is due 120 ms from now
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(pass_and_sleep(), kMaintenanceInterval - milliseconds(1120));
  EXPECT_EQ(stored(), std::vector<std::string>{"text hello there org.gnome.TextEditor"});
  EXPECT_EQ(updates_to("quimbly"), 1u);
  EXPECT_EQ(updates_to("bubble"), 0u);  // only while the history panel is open

  // The same text copied again is a new copy (a new count): merged by the store, announced again.
  copy_text("hello there");
  {
    auto session = clipboard.lock_panel();
    *session = panel::Session{.id = 1};
  }
  pass_and_sleep();
  clock.advance(milliseconds(1120));
  pass_and_sleep();
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(updates_to("quimbly"), 2u);
  EXPECT_EQ(updates_to("bubble"), 1u);
}

TEST_F(CaptureTest, APictureIsStoredAfterATenthAndAHalfWithItsFiles) {
  turn_on();
  pass_and_sleep();
  const std::string png = small_png();
  copy(content({{type::png, png}}));
  EXPECT_EQ(pass_and_sleep(), milliseconds(200));
  EXPECT_EQ(pass_and_sleep(), kMaintenanceInterval - milliseconds(200));
  EXPECT_EQ(stored(), std::vector<std::string>{"image " + std::to_string(png.size()) + " org.gnome.TextEditor"});
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "clipboard-media")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);  // the picture and its thumbnail
  EXPECT_EQ(std::filesystem::status(dir.path() / "clipboard-media").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// A copied text is kept whole, whatever bytes it holds: a NUL inside it ends nothing, in the row, its
// size, the search and the detail the panel shows.
TEST_F(CaptureTest, ATextHoldingANulIsStoredWhole) {
  turn_on();
  pass_and_sleep();
  const std::string text("before\0after", 12);
  copy_text(text);
  pass_and_sleep();
  clock.advance(milliseconds(1120));
  pass_and_sleep();
  EXPECT_EQ(stored(), std::vector<std::string>{"text " + text + " org.gnome.TextEditor"});

  auto db = store::open(db_path);
  ASSERT_TRUE(db);
  SQLite::Statement size(*db, "SELECT bytes FROM clips");
  ASSERT_TRUE(size.executeStep());
  EXPECT_EQ(size.getColumn(0).getInt64(), 12);
  auto found = store::search(*db, dir.path() / "clipboard-media", "after", "text", 0, clock.now_ms(), {});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].preview, text);
  auto detail = store::get_detail(*db, dir.path() / "clipboard-media", (*found)[0].id, clock.now_ms(), {});
  ASSERT_TRUE(detail && *detail) << (detail ? "no row" : detail.error());
  EXPECT_EQ((*detail)->text, text);
}

TEST_F(CaptureTest, WhatIsNeverRecorded) {
  const std::string png = small_png();
  struct Case {
    const char* what;
    BoardContent board;
    Preferences prefs;
    const char* recorded;  // "" for nothing
  };
  Preferences no_images;
  no_images.saveImages = false;
  Preferences excluding;
  excluding.excluded = "\n  Some.Thing  \r\n  TEXTEDITOR \n";
  const Case cases[] = {
      {"a password manager's copy, in any case", content({{type::text, "pw"}, {type::source, "com.BitWarden.desktop"}}),
       {}, ""},
      {"an excluded application, trimmed and in any case", content({{type::text, "x"}}), excluding, ""},
      {"text marked concealed", content({{type::text, "x"}, {type::concealed, ""}}), {}, ""},
      {"white space only", content({{type::text, " \n\t "}}), {}, ""},
      {"a picture while pictures are not kept", content({{type::png, png}}), no_images, ""},
      {"a text over 64 KiB with a picture beside it: the picture",
       content({{type::text, std::string(65'537, 'a')}, {type::png, png}}), {}, "image"},
      {"a text of exactly 64 KiB", content({{type::text, std::string(65'536, 'b')}}), {}, "text"},
      {"the content's own source wins over the front application",
       content({{type::text, "y"}, {type::source, "org.example.Notes"}}), {}, "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    turn_on(c.prefs);
    pass_and_sleep();
    copy(c.board);
    for (int pass = 0; pass < 6; ++pass) pass_and_sleep();  // past every retry and delay
    const auto rows = stored();
    if (std::string(c.recorded).empty()) {
      EXPECT_TRUE(rows.empty()) << rows.front();
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_TRUE(rows.front().starts_with(c.recorded)) << rows.front();
    }
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
  }
}

TEST_F(CaptureTest, AChangeThatGivesNothingIsTriedTwiceMoreThirtyFiveMillisecondsApartThenLeft) {
  turn_on();
  pass_and_sleep();
  // Another program writes while the first copy is read: that read gives nothing; the new content,
  // read 35 ms later, is recorded.
  bool written = false;
  desktop.session.clipboard.on_board_read([&](std::string_view) {
    if (!std::exchange(written, true)) desktop.session.clipboard.other_program_writes(content({{type::text, "newer"}}));
  });
  copy_text("first");
  EXPECT_EQ(pass_and_sleep(), milliseconds(35));
  EXPECT_EQ(pass_and_sleep(), milliseconds(1120));
  clock.advance(milliseconds(1200));
  pass_and_sleep();
  EXPECT_EQ(stored(), std::vector<std::string>{"text newer org.gnome.TextEditor"});

  // A change that stays unreadable: two retries, then its count is handled and never looked at again.
  desktop.session.clipboard.on_board_read({});
  desktop.session.clipboard.set_board_unreadable(true);
  copy_text("unreadable");
  EXPECT_EQ(pass_and_sleep(), milliseconds(35));
  EXPECT_EQ(pass_and_sleep(), milliseconds(35));
  EXPECT_GT(pass_and_sleep(), milliseconds(1120));  // left: no retry, nothing due, until the next change
  desktop.session.clipboard.set_board_unreadable(false);
  for (int pass = 0; pass < 4; ++pass) pass_and_sleep();
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(CaptureTest, WhileAWriteHoldsTheClipboardTheThreadLooksAgainWithoutSpendingRetries) {
  turn_on();
  pass_and_sleep();
  copy_text("after the write");
  clipboard.pasteboard().write([&] {
    // From another thread's point of view the clipboard is held; the loop never waits for it.
    std::thread([&] {
      for (int pass = 0; pass < 5; ++pass) EXPECT_EQ(loop.pass(), milliseconds(35));
    }).join();
  });
  EXPECT_EQ(pass_and_sleep(), milliseconds(1120));
  clock.advance(milliseconds(1120));
  pass_and_sleep();
  EXPECT_EQ(stored(), std::vector<std::string>{"text after the write org.gnome.TextEditor"});
}

TEST_F(CaptureTest, AChangeOvertakenBeforeThePollIsNeverSeen) {
  turn_on();
  pass_and_sleep();
  copy_text("overtaken");
  copy_text("kept");
  pass_and_sleep();
  clock.advance(milliseconds(1120));
  pass_and_sleep();
  EXPECT_EQ(stored(), std::vector<std::string>{"text kept org.gnome.TextEditor"});
}

TEST_F(CaptureTest, TheProgramsOwnWritesOfClipsAreNeverRecordedButACopiedTranslationIs) {
  turn_on();
  pass_and_sleep();
  ASSERT_TRUE(bridge.copy("from the panel", native::Whose::history));
  ASSERT_TRUE(bridge.copy_png(small_png(), native::Whose::history));
  for (int pass = 0; pass < 6; ++pass) pass_and_sleep();
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(std::filesystem::exists(db_path));

  ASSERT_TRUE(bridge.copy("a translation", native::Whose::programs));
  for (int pass = 0; pass < 4; ++pass) pass_and_sleep();
  EXPECT_EQ(stored(), std::vector<std::string>{"text a translation org.gnome.TextEditor"});
}

TEST_F(CaptureTest, APairCopyTwiceSuppressedOnThePasteboardIsNeverStoredNowOrLater) {
  turn_on();
  pass_and_sleep();
  copy_text("word");
  const std::int64_t first = bridge.pasteboard().change();
  EXPECT_EQ(loop.pass(), milliseconds(1120));  // pending for the history
  clock.advance(milliseconds(300));
  copy_text("word");
  const std::int64_t second = bridge.pasteboard().change();
  bridge.pasteboard().suppress(first, second);  // copy twice took the two for a pair
  for (int pass = 0; pass < 6; ++pass) pass_and_sleep();
  EXPECT_TRUE(stored().empty());
  {
    // A later look at either count is refused by the queue.
    auto recording = clipboard.lock_recording();
    EXPECT_FALSE(recording->pending.add({.source = "x", .content = std::string("w"), .change = first},
                                                 clipboard.pasteboard()));
  }
}

TEST_F(CaptureTest, TheSuppressedCountsKeepTheSixteenNewest) {
  Pending pending;
  pasteboard::Pasteboard& board = bridge.pasteboard();
  for (std::int64_t n = 1; n <= 17; n += 2) board.suppress(n, n + 1);  // 18 counts
  EXPECT_EQ(board.suppressed().size(), 16u);
  EXPECT_TRUE(pending.add({.source = "s", .content = std::string("a"), .change = 1}, board));
  EXPECT_TRUE(pending.add({.source = "s", .content = std::string("b"), .change = 2}, board));
  EXPECT_FALSE(pending.add({.source = "s", .content = std::string("c"), .change = 3}, board));
  EXPECT_FALSE(pending.add({.source = "s", .content = std::string("d"), .change = 2}, board));  // already pending
}

TEST_F(CaptureTest, WhileRecordingIsOffNothingIsReadStoredOrCreated) {
  copy_text("before");
  // The first pass maintains: without a database, none is made for it; then only maintenance wakes it.
  EXPECT_EQ(loop.pass(), kMaintenanceInterval);
  EXPECT_FALSE(std::filesystem::exists(db_path));
  EXPECT_TRUE(clipboard.lock_recording()->pending.samples().empty());
  clock.advance(kMaintenanceInterval);
  loop.pass();
  EXPECT_FALSE(std::filesystem::exists(db_path));

  // Turned on while "before" is on the clipboard: it is not recorded; the next copy is.
  turn_on();
  for (int pass = 0; pass < 4; ++pass) pass_and_sleep();
  EXPECT_TRUE(stored().empty());
  copy_text("after");
  for (int pass = 0; pass < 4; ++pass) pass_and_sleep();
  EXPECT_EQ(stored(), std::vector<std::string>{"text after org.gnome.TextEditor"});
}

TEST_F(CaptureTest, MaintenancePrunesExpiredClipsHourlyAndSweepsStrayFiles) {
  turn_on();
  copy_text("old");
  for (int pass = 0; pass < 4; ++pass) pass_and_sleep();
  ASSERT_EQ(stored().size(), 1u);
  std::filesystem::create_directories(dir.path() / "clipboard-media");
  const std::filesystem::path stray = dir.path() / "clipboard-media" / "stray.tmp";
  std::ofstream(stray) << "left by a failed write";
  // Written an hour before the test clock's now.
  std::filesystem::last_write_time(
      stray, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(milliseconds(clock.now_ms())) -
                                               std::chrono::hours(1)));

  clock.advance(milliseconds(8 * store::kMsPerDay));  // past the 7 days kept; the hour is long gone
  loop.pass();
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(std::filesystem::exists(stray));
}

TEST_F(CaptureTest, TheHistorysLocksAreTakenInTheirOneOrderOrTheProgramEnds) {
  // The order: configuration, recording, panel; each may be taken again once let go.
  {
    auto configuration = clipboard.lock_configuration();
    auto recording = clipboard.lock_recording();
    auto session = clipboard.lock_panel();
  }
  { auto session = clipboard.lock_panel(); }
  { auto recording = clipboard.lock_recording(); }
  // Out of order, or the same lock twice on one thread: the first such call ends the program.
  EXPECT_DEATH(
      {
        auto session = clipboard.lock_panel();
        auto recording = clipboard.lock_recording();
      },
      "the recording lock taken while holding the panel lock");
  EXPECT_DEATH(
      {
        auto recording = clipboard.lock_recording();
        auto configuration = clipboard.lock_configuration();
      },
      "the configuration lock taken while holding the recording lock");
  EXPECT_DEATH(
      {
        auto session = clipboard.lock_panel();
        EXPECT_TRUE(clipboard.panel_open());
      },
      "the panel lock taken while holding the panel lock");
}

TEST(CaptureSetupTest, TheThreadStartsWithTheStoredPreferencesAndStoresACopyOnTheClock) {
  testing::TempDir dir;
  {
    auto db = store::open(dir.path() / "clipboard.sqlite3");
    ASSERT_TRUE(db);
    Preferences on;
    on.enabled = true;
    ASSERT_TRUE(store::configure(*db, on));
  }
  clock::TestClock clock;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  desktop.session.applications.launch({.pid = kEditor, .id = "org.gnome.TextEditor"});
  desktop.session.applications.bring_forward(kEditor);
  desktop.session.clipboard.other_program_writes(content({{type::text, "there before the start"}}));
  {
    native::Bridge bridge{testing::bridge_parts(desktop.session), clock};
    app::App app(desktop.services(), clock, 2);
    auto clipboard = setup(app, desktop.shell, bridge, dir.path());
    ASSERT_TRUE(clipboard);
    EXPECT_TRUE(enabled(**clipboard));

    auto rows = [&] {
      auto db = store::open(dir.path() / "clipboard.sqlite3");
      SQLite::Statement query(*db, "SELECT body FROM clips");
      std::vector<std::string> bodies;
      while (query.executeStep()) bodies.push_back(query.getColumn(0).getString());
      return bodies;
    };
    ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
    // The copy's change notice starts a pass at once (nothing else would before the next maintenance);
    // the clock then moves past the delay.
    desktop.session.clipboard.other_program_writes(content({{type::text, "copied while running"}}));
    testing::eventually([&] {
      clock.advance(milliseconds(100));
      return rows() == std::vector<std::string>{"copied while running"};
    });
  }
}

}  // namespace
}  // namespace quimbly::clipboard
