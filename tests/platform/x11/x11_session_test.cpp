// The X11 session against a real X server: each test starts its own Xvfb (on a free display it picks
// itself, -displayfd) and the helper client (helper/helper.cpp), another program with a window that has
// the keyboard focus, which also plays the window manager. Everything passes through the server: the
// CLIPBOARD selection, XFixes notices, XTest keys, the pointer, the screen-saver idle time, the root
// window's properties and client messages.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11/processes.h"
#include "platform/x11/x11_session.h"
#include "testing/wait.h"

namespace quimbly::platform::x11 {
namespace {

using namespace std::chrono_literals;
using x11_testing::Child;
using x11_testing::hex;
using x11_testing::Server;

class X11SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_.emplace(std::vector<std::string>{X11_HELPER}, std::vector<std::string>{"DISPLAY=" + server_.display()});
    ASSERT_EQ(helper_->line(), "ready");
    auto opened = X11Session::open(server_.display());
    ASSERT_TRUE(opened) << opened.error();
    session_ = std::move(*opened);
  }
  void TearDown() override {
    session_.reset();
    helper_.reset();
  }

  Server server_;
  std::optional<Child> helper_;
  std::unique_ptr<X11Session> session_;
};

TEST_F(X11SessionTest, ReadsEveryTypeAnotherProgramOffersAndCountsItsOwnerChanges) {
  const std::int64_t before = session_->board_count();
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
  ASSERT_EQ(helper_->ask("own text/plain;charset=utf-8 " + hex("héllo") + " image/png " + hex(png) +
                         " x-kde-passwordManagerHint " + hex("secret")),
            "owned");
  testing::eventually([&] { return session_->board_count() > before; });
  const std::int64_t first = session_->board_count();

  EXPECT_EQ(session_->board_types(),
            (std::vector<std::string>{"text/plain;charset=utf-8", "image/png", "x-kde-passwordManagerHint"}));
  EXPECT_EQ(session_->board_data(board_type::text), "héllo");
  EXPECT_EQ(session_->board_data(board_type::png), png);
  EXPECT_EQ(session_->board_data(board_type::password_manager_hint), "secret");
  EXPECT_EQ(session_->board_data(board_type::file_list), std::nullopt);

  // The same content again is still a new owner: counted.
  ASSERT_EQ(helper_->ask("own text/plain;charset=utf-8 " + hex("héllo")), "owned");
  testing::eventually([&] { return session_->board_count() > first; });
}

TEST_F(X11SessionTest, ATextOfferedOnlyAsUtf8StringIsPlainText) {
  ASSERT_EQ(helper_->ask("own UTF8_STRING " + hex("old-style")), "owned");
  testing::eventually([&] { return !session_->board_types().empty(); });
  EXPECT_EQ(session_->board_types(), std::vector<std::string>{std::string(board_type::text)});
  EXPECT_EQ(session_->board_data(board_type::text), "old-style");
}

TEST_F(X11SessionTest, WritesReachOtherProgramsAndCountBeforeReturning) {
  const std::int64_t before = session_->board_count();
  const BoardContent content = {{{{std::string(board_type::text), "from quimbly"},
                                  {std::string(board_type::file_list), "file:///tmp/a\r\n"}}}};
  ASSERT_TRUE(session_->write_board(content));
  // The count a write leaves is its own, so a caller can tell its own writes from other programs'.
  const std::int64_t after = session_->board_count();
  EXPECT_GT(after, before);

  EXPECT_EQ(helper_->ask("read text/plain;charset=utf-8"), "data " + hex("from quimbly"));
  EXPECT_EQ(helper_->ask("read UTF8_STRING"), "data " + hex("from quimbly"));
  EXPECT_EQ(helper_->ask("read text/uri-list"), "data " + hex("file:///tmp/a\r\n"));
  EXPECT_EQ(helper_->ask("read image/png"), "none");
  EXPECT_EQ(session_->board_count(), after);

  // Clearing owns an empty clipboard: no types, the count grows.
  ASSERT_TRUE(session_->write_board({}));
  EXPECT_GT(session_->board_count(), after);
  EXPECT_TRUE(session_->board_types().empty());
  EXPECT_EQ(helper_->ask("read text/plain;charset=utf-8"), "none");
}

TEST_F(X11SessionTest, SnapshotRestoresEveryTypeTheOwnerOffered) {
  const std::string png("\x89PNG\0\1\2", 7);
  ASSERT_EQ(helper_->ask("own text/plain;charset=utf-8 " + hex("keep me") + " image/png " + hex(png) +
                         " application/x-custom " + hex("custom")),
            "owned");
  testing::eventually([&] { return session_->board_types().size() == 3; });
  auto snapshot = session_->board_snapshot();
  ASSERT_TRUE(snapshot);
  const BoardContent expected = {{{{"text/plain;charset=utf-8", "keep me"}, {"image/png", png},
                                   {"application/x-custom", "custom"}}}};
  EXPECT_EQ(*snapshot, expected);

  ASSERT_TRUE(session_->write_board({{{{std::string(board_type::text), "temporary"}}}}));
  ASSERT_TRUE(session_->write_board(*snapshot));
  EXPECT_EQ(helper_->ask("read image/png"), "data " + hex(png));
  EXPECT_EQ(helper_->ask("read application/x-custom"), "data " + hex("custom"));
  EXPECT_EQ(helper_->ask("read text/plain;charset=utf-8"), "data " + hex("keep me"));
  // Read back through the selection, the restored content is the snapshot (the text's UTF8_STRING
  // twin added for older programs).
  auto again = session_->board_snapshot();
  ASSERT_TRUE(again);
  BoardContent with_twin = expected;
  with_twin[0].data.emplace_back("UTF8_STRING", "keep me");
  EXPECT_EQ(*again, with_twin);
}

// Bytes of every value, larger than four requests of a server without big requests (256 KiB each), so
// they pass in several chunks and a last, shorter one.
std::string large_payload() {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  std::uint32_t state = 12345;
  while (bytes.size() < 1024 * 1024 + 77) {
    state = state * 1664525u + 1013904223u;
    bytes += static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST_F(X11SessionTest, LargeDataFromAnotherProgramArrivesInChunks) {
  const std::string png = large_payload();
  ASSERT_EQ(helper_->ask("own image/png " + hex(png) + " text/plain;charset=utf-8 " + hex("small")), "owned");
  testing::eventually([&] { return session_->board_types().size() == 2; });
  auto data = session_->board_data(board_type::png);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), png.size());
  EXPECT_TRUE(*data == png);
  // The small type next to it still comes whole, on the same window.
  EXPECT_EQ(session_->board_data(board_type::text), "small");

  auto snapshot = session_->board_snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->size(), 1u);
  ASSERT_EQ((*snapshot)[0].data.size(), 2u);
  EXPECT_EQ((*snapshot)[0].data[0].second.size(), png.size()) << (*snapshot)[0].data[0].first;
  EXPECT_TRUE((*snapshot)[0].data[0].second == png);
}

TEST_F(X11SessionTest, LargeDataThisProgramOwnsIsServedInChunksAndRestored) {
  const std::string png = large_payload();
  ASSERT_TRUE(session_->write_board({{{{std::string(board_type::png), png}}}}));
  EXPECT_TRUE(helper_->ask("read image/png") == "data " + hex(png));
  // A second reader after the first: each transfer is served from the start.
  EXPECT_TRUE(helper_->ask("read image/png") == "data " + hex(png));
  // This program reads its own large content back the same way.
  EXPECT_EQ(session_->board_data(board_type::png).value_or("none").size(), png.size());
  EXPECT_TRUE(session_->board_data(board_type::png) == png);

  // Another program's large content, snapshotted, replaced and restored, reaches readers whole.
  const std::string other = png.substr(3) + "tail";
  ASSERT_EQ(helper_->ask("own image/png " + hex(other)), "owned");
  testing::eventually([&] { return session_->board_data(board_type::png).value_or("").size() == other.size(); });
  auto snapshot = session_->board_snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(session_->write_board({{{{std::string(board_type::text), "temporary"}}}}));
  ASSERT_TRUE(session_->write_board(*snapshot));
  EXPECT_TRUE(helper_->ask("read image/png") == "data " + hex(other));
}

TEST_F(X11SessionTest, AnOwnerThatStopsSendingChunksGivesNoData) {
  ASSERT_EQ(helper_->ask("stall"), "stalling");
  testing::eventually([&] { return !session_->board_types().empty(); });
  EXPECT_EQ(session_->board_data(board_type::png), std::nullopt);
  // The session is not left waiting: the next owner is read at once.
  ASSERT_EQ(helper_->ask("own text/plain;charset=utf-8 " + hex("after")), "owned");
  testing::eventually([&] { return session_->board_data(board_type::text) == "after"; });
}

TEST_F(X11SessionTest, AnEmptyClipboardSnapshotsAsNoItems) {
  EXPECT_EQ(session_->board_snapshot(), BoardContent{});
  EXPECT_TRUE(session_->board_types().empty());
  EXPECT_EQ(session_->board_data(board_type::text), std::nullopt);
}

TEST_F(X11SessionTest, CopyAndPasteKeysReachTheFocusedProgram) {
  const Pid helper = helper_->pid();
  ASSERT_EQ(helper_->ask("select " + hex("the selected words")), "selected");
  const std::int64_t before = session_->board_count();
  ASSERT_TRUE(session_->send_key(helper, SyntheticKey::copy));
  EXPECT_EQ(helper_->line(), "copied");
  testing::eventually([&] { return session_->board_count() > before; });
  EXPECT_EQ(session_->board_data(board_type::text), "the selected words");

  ASSERT_TRUE(session_->write_board({{{{std::string(board_type::text), "pasted in"}}}}));
  ASSERT_TRUE(session_->send_key(helper, SyntheticKey::paste));
  EXPECT_EQ(helper_->line(), "pasted " + hex("pasted in"));

  // Keys go only to the program in front.
  EXPECT_FALSE(session_->send_key(helper + 100000, SyntheticKey::copy));
  ASSERT_EQ(helper_->ask("back"), "back");
  EXPECT_FALSE(session_->send_key(helper, SyntheticKey::copy));
}

TEST_F(X11SessionTest, IdleTimeGrowsWithoutInputAndResetsAfterAKey) {
  auto start = session_->idle_seconds();
  ASSERT_TRUE(start);
  testing::eventually([&] { return session_->idle_seconds().value_or(0) > *start + 0.2; });
  const double idle = *session_->idle_seconds();
  ASSERT_TRUE(session_->send_key(helper_->pid(), SyntheticKey::copy));
  EXPECT_LT(*session_->idle_seconds(), idle);
}

TEST(X11SessionWithoutScreenSaver, HasNoIdleTime) {
  Server server({"-extension", "MIT-SCREEN-SAVER"});
  auto session = X11Session::open(server.display());
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->idle_seconds(), std::nullopt);
}

TEST_F(X11SessionTest, PointerAndDrags) {
  ASSERT_EQ(helper_->ask("warp 123 45"), "warped");
  Pointer pointer = session_->pointer();
  EXPECT_EQ(pointer.x, 123);
  EXPECT_EQ(pointer.y, 45);
  EXPECT_FALSE(pointer.left_pressed);
  ASSERT_EQ(helper_->ask("drag"), "dragging");
  testing::eventually([&] { return session_->pointer().drag_sequence > pointer.drag_sequence; });
}

TEST_F(X11SessionTest, TheProgramInFrontItsActivationAndNotices) {
  const Pid helper = helper_->pid();
  const Application expected{.pid = helper, .id = "QuimblyHelper"};
  EXPECT_EQ(session_->frontmost(), expected);
  EXPECT_TRUE(session_->is_running(helper));
  EXPECT_TRUE(session_->is_running(session_->own_pid()));
  EXPECT_FALSE(session_->is_running(helper + 100000));
  EXPECT_FALSE(session_->request_activation(helper + 100000));

  ASSERT_EQ(helper_->ask("back"), "back");
  EXPECT_EQ(session_->frontmost(), std::nullopt);
  // A write passes through the event thread after every event the server sent before it, so the
  // session has taken in that nothing is in front: the helper's coming back is a change it notices.
  ASSERT_TRUE(session_->write_board({}));
  std::promise<Application> noticed;
  session_->watch_activations([&](const Application& application) { noticed.set_value(application); });
  ASSERT_TRUE(session_->request_activation(helper));
  EXPECT_EQ(helper_->line(), "activated");
  EXPECT_EQ(testing::get(noticed.get_future()), expected);
  EXPECT_EQ(session_->frontmost(), expected);
  session_->watch_activations({});
}

// The languages come from the source `open` is given (the operating system's reading of the locale
// settings, platform/linux/languages.h); the session lists them in order.
TEST(X11SessionLanguages, AreTheSourcesListInOrder) {
  struct Case {
    const char* name;
    X11Session::LanguagesSource source;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the session's list", [] { return std::string("zh_TW,en,zh_TW.UTF-8"); }, {"zh_TW", "en", "zh_TW.UTF-8"}},
      {"empty entries left out", [] { return std::string(",en,,de,"); }, {"en", "de"}},
      {"none named", [] { return std::string(); }, {}},
      {"no source", {}, {}},
  };
  // One session after another: without -noreset the server resets as each one closes, and a
  // connection made during the reset is refused.
  Server server({"-noreset"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = X11Session::open(server.display(), c.source);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ((*session)->preferred_languages(), c.expected);
  }
}

TEST(X11SessionAccessibility, IsDeniedWithoutAnAccessibilityBus) {
  // No session bus to ask for the accessibility bus (and no display to start one for).
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("DISPLAY");
  Server server;
  auto session = X11Session::open(server.display());
  ASSERT_TRUE(session) << session.error();
  EXPECT_FALSE((*session)->accessibility_trusted());
  EXPECT_FALSE((*session)->request_accessibility());
  EXPECT_EQ((*session)->focused_element((*session)->own_pid(), 500ms), std::nullopt);
}

TEST(X11SessionOpen, FailsWithTheReasonWhenTheDisplayCannotBeOpened) {
  auto session = X11Session::open(":987654");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "cannot open the X display :987654");
}

}  // namespace
}  // namespace quimbly::platform::x11
