// The clipboard's text-recognition worker over a real `clipboard.sqlite3` and a recognizer the test
// holds back: what is stored and announced, the queue of eight behind a running recognition, the
// preference turned off while pictures wait, blank results and clips deleted or never pictures; and a
// copied picture carried from the capture thread to its stored text.
#include "clipboard/recognition/recognition.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/image.h"
#include "clipboard/recording/capture_thread.h"
#include "core/app.h"
#include "native/bridge.h"
#include "platform/sim/services.h"
#include "testing/page_events.h"
#include "testing/sim_bridge.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::clipboard::recognition {
namespace {

// A recognizer that reads a picture's text from a table by the picture's width (none there: no text)
// and, while held, keeps each caller waiting until it is let go.
class HeldEngine final : public platform::TextRecognition {
 public:
  Result<std::vector<platform::TextLine>> recognize(const image::Picture& picture) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, testing::kWaitBound, [&] { return !held_; })) return fail("never let go");
    auto found = texts_.find(picture.width);
    if (found == texts_.end()) return std::vector<platform::TextLine>{};
    return std::vector<platform::TextLine>{{found->second, 0.1, 0.1, 0.6, 0.2}};
  }

  void say(std::uint32_t width, std::string text) {
    std::lock_guard lock(mutex_);
    texts_[width] = std::move(text);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `count` recognitions have begun.
  void await_calls(int count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, testing::kWaitBound, [&] { return calls_ >= count; }))
      testing::give_up("the recognitions", testing::kWaitBound, std::source_location::current());
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint32_t, std::string> texts_;
  bool held_ = false;
  int calls_ = 0;
};

// A blank picture `width` pixels wide: each width is a picture of its own.
std::string picture(std::uint32_t width) { return *image::encode_png(image::Picture::blank(width, 8)); }

class RecognitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* label : {"quimbly", "bubble"})
      ASSERT_TRUE(desktop.shell.create_window({.label = label, .url = "x.html", .title = label, .size = {100, 100}}));
  }

  // Stores a picture clip `width` pixels wide; its id.
  std::int64_t store_picture(std::uint32_t width) {
    auto prepared = media::prepare_png(picture(width));
    EXPECT_TRUE(prepared);
    auto db = store::open(db_path);
    auto inserted = store::insert_image(*db, *prepared, "org.gnome.Loupe", clock.now_ms());
    EXPECT_TRUE(inserted);
    return inserted ? inserted->id : 0;
  }

  std::string stored_text(std::int64_t id) {
    auto db = store::open(db_path);
    SQLite::Statement query(*db, "SELECT ocr FROM clips WHERE id=?1");
    query.bind(1, id);
    return query.executeStep() ? query.getColumn(0).getString() : "(no clip)";
  }

  std::size_t updates() {
    std::size_t count = 0;
    for (const auto& sent : desktop.events.all())
      if (sent.event == kClipUpdated && sent.target == "quimbly") ++count;
    return count;
  }

  // Waits until the worker has announced `count` changes and then has nothing left to do.
  void await_idle_after(std::size_t count) {
    testing::eventually([&] { return updates() >= count; });
    ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
  }

  void set_recognition(bool on) {
    auto recording = clipboard->lock_recording();
    recording->prefs.ocrImages = on;
  }

  testing::TempDir dir;
  const std::filesystem::path db_path = dir.path() / "clipboard.sqlite3";
  clock::TestClock clock;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  native::Bridge bridge{testing::bridge_parts(desktop.session), clock};
  std::shared_ptr<Clipboard> clipboard =
      std::make_shared<Clipboard>(db_path, Parts{.bridge = bridge, .clock = clock, .pages = desktop.shell}, Preferences{}, -1);
  std::shared_ptr<HeldEngine> engine = std::make_shared<HeldEngine>();
  ocr::Recognizer recognizer{engine};
  app::App app{desktop.services(), clock, 2};  // after what its threads use: ended first
  std::shared_ptr<Worker> worker = std::make_shared<Worker>(app, recognizer, *clipboard);
};

TEST_F(RecognitionTest, TheTrimmedTextIsStoredCutOnACharacterAndAnnounced) {
  struct Case {
    std::string recognised;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"  Invoice 2024 \n", "Invoice 2024"},
      {std::string(16'385, 'a'), std::string(16'384, 'a')},
      {[] { std::string s; for (int i = 0; i < 10'000; ++i) s += "é"; return s; }(),  // 20,000 bytes
       [] { std::string s; for (int i = 0; i < 8'192; ++i) s += "é"; return s; }()},
      {[] { std::string s; for (int i = 0; i < 6'667; ++i) s += "中"; return s; }(),  // 20,001 bytes
       [] { std::string s; for (int i = 0; i < 5'461; ++i) s += "中"; return s; }()},  // 16,383 bytes
  };
  std::vector<std::int64_t> ids;
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    engine->say(10 + i, cases[i].recognised);
    ids.push_back(store_picture(10 + i));
    EXPECT_TRUE(worker->offer(ids.back(), picture(10 + i)));
  }
  await_idle_after(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(stored_text(ids[i]), cases[i].stored) << i;
  EXPECT_EQ(updates(), cases.size());

  // A search finds the picture by a word of its text.
  auto db = store::open(db_path);
  auto found = store::search(*db, clipboard->media_folder(), "invoice", "image", 0, clock.now_ms(), nullptr);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, ids[0]);
}

TEST_F(RecognitionTest, BehindARecognitionThatTakesLongEightWaitAndTheNinthIsDropped) {
  engine->hold();
  std::vector<std::int64_t> ids;
  for (std::uint32_t i = 0; i < 10; ++i) {
    engine->say(10 + i, "text " + std::to_string(i));
    ids.push_back(store_picture(10 + i));
  }
  EXPECT_TRUE(worker->offer(ids[0], picture(10)));
  engine->await_calls(1);  // the first is being read: it no longer waits
  for (std::uint32_t i = 1; i <= 8; ++i) EXPECT_TRUE(worker->offer(ids[i], picture(10 + i))) << i;
  EXPECT_FALSE(worker->offer(ids[9], picture(19)));
  engine->let_go();

  await_idle_after(9);
  for (std::uint32_t i = 0; i <= 8; ++i) EXPECT_EQ(stored_text(ids[i]), "text " + std::to_string(i));
  EXPECT_EQ(stored_text(ids[9]), "");
  EXPECT_EQ(engine->calls(), 9);
  EXPECT_EQ(updates(), 9u);

  // Once the queue has room again, the picture copied anew is read.
  EXPECT_TRUE(worker->offer(ids[9], picture(19)));
  await_idle_after(10);
  EXPECT_EQ(stored_text(ids[9]), "text 9");
}

TEST_F(RecognitionTest, TurningRecognitionOffDropsThePicturesStillWaiting) {
  engine->hold();
  engine->say(10, "first");
  engine->say(11, "second");
  const std::int64_t first = store_picture(10);
  const std::int64_t second = store_picture(11);
  EXPECT_TRUE(worker->offer(first, picture(10)));
  engine->await_calls(1);
  EXPECT_TRUE(worker->offer(second, picture(11)));
  set_recognition(false);
  engine->let_go();

  await_idle_after(1);  // the one already being read is stored
  EXPECT_EQ(stored_text(first), "first");
  EXPECT_EQ(stored_text(second), "");
  EXPECT_EQ(engine->calls(), 1);
  EXPECT_EQ(updates(), 1u);
}

TEST_F(RecognitionTest, NothingStoredNorAnnouncedForABlankResultAClipDeletedOrNoPicture) {
  engine->hold();
  engine->say(10, "deleted meanwhile");
  engine->say(12, "a text clip's id");
  engine->say(13, "last");
  const std::int64_t deleted = store_picture(10);
  const std::int64_t blank = store_picture(11);
  const std::int64_t last = store_picture(13);
  std::int64_t text_clip = 0;
  {
    auto db = store::open(db_path);
    ASSERT_TRUE(store::insert(*db, "copied words", "org.gnome.TextEditor", clock.now_ms()));
    text_clip = db->getLastInsertRowid();
  }
  EXPECT_TRUE(worker->offer(deleted, picture(10)));
  engine->await_calls(1);
  {
    auto db = store::open(db_path);
    ASSERT_TRUE(store::delete_many(*db, {deleted}));
  }
  EXPECT_TRUE(worker->offer(blank, picture(11)));
  EXPECT_TRUE(worker->offer(text_clip, picture(12)));
  EXPECT_TRUE(worker->offer(last, picture(13)));
  engine->let_go();

  await_idle_after(1);
  EXPECT_EQ(stored_text(deleted), "(no clip)");
  EXPECT_EQ(stored_text(blank), "");
  EXPECT_EQ(stored_text(text_clip), "");
  EXPECT_EQ(stored_text(last), "last");
  EXPECT_EQ(updates(), 1u);
  EXPECT_EQ(engine->calls(), 5);  // the blank picture was read twice: a first attempt finding nothing is retried
}

TEST(RecognitionSetupTest, ACopiedPictureGetsItsTextAfterItIsStored) {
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
  ASSERT_TRUE(desktop.shell.create_window({.label = "quimbly", .url = "x.html", .title = "q", .size = {100, 100}}));
  desktop.session.applications.launch({.pid = 501, .id = "org.gnome.Loupe"});
  desktop.session.applications.bring_forward(501);
  auto engine = std::make_shared<HeldEngine>();
  engine->say(24, "receipt total 12.50");
  native::Bridge bridge{testing::bridge_parts(desktop.session), clock};
  const ocr::Recognizer recognizer(engine);
  app::App app(desktop.services(), clock, 2);
  auto clipboard = quimbly::clipboard::open(app, app.shell(), bridge, dir.path());
  offer_to(*clipboard, std::make_shared<Worker>(app, recognizer, *clipboard));
  ASSERT_TRUE(quimbly::clipboard::start(app, clipboard));
  app.manage(clipboard);

  auto updates = [&] {
    std::size_t count = 0;
    for (const auto& sent : desktop.events.all()) count += sent.event == kClipUpdated;
    return count;
  };
  ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
  platform::BoardItem item;
  item.data.emplace_back(std::string(platform::board_type::png), picture(24));
  desktop.session.clipboard.other_program_writes({std::move(item)});
  clipboard->wake();
  // Stored (one announcement), then its text (a second).
  testing::eventually([&] {
    clock.advance(std::chrono::milliseconds(100));
    return updates() >= 2;
  });
  auto db = store::open(dir.path() / "clipboard.sqlite3");
  auto found = store::search(*db, clipboard->media_folder(), "receipt", std::nullopt, 0, clock.now_ms(), nullptr);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().kind, "image");
}

TEST(RecognitionCut, WholeCharactersOnly) {
  EXPECT_EQ(cut("abc", 3), "abc");
  EXPECT_EQ(cut("abc", 2), "ab");
  EXPECT_EQ(cut("a中", 3), "a");
  EXPECT_EQ(cut("a中", 4), "a中");
  EXPECT_EQ(cut("😀", 3), "");
  EXPECT_EQ(cut("", 0), "");
}

}  // namespace
}  // namespace quimbly::clipboard::recognition
