// The X11 session against a real X server: each test starts its own Xvfb (on a free display it picks
// itself, -displayfd) and the helper client (helper/helper.cpp), another program with a window that has
// the keyboard focus, which also plays the window manager. Everything passes through the server: the
// CLIPBOARD selection, XFixes notices, XTest keys, the pointer, the screen-saver idle time, the root
// window's properties and client messages.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11/x11_session.h"
#include "testing/wait.h"

namespace quimbly::platform {
namespace {

using namespace std::chrono_literals;

extern "C" char** environ;

// A child process with its standard input and output on pipes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_environment, int keep_fd = -1) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> environment = extra_environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      // Ends with the test, even when the test ends without its destructors.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~Child() {
    ::close(in_);
    ::close(out_);
    ::kill(pid_, SIGTERM);
    testing::wait_child(pid_);
  }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line it writes; the test fails when none comes within the bound.
  std::string line(std::source_location where = std::source_location::current()) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kWaitBound;
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) testing::give_up("a line from " + std::to_string(pid_), testing::kWaitBound, where);
      pollfd descriptor{.fd = out_, .events = POLLIN, .revents = 0};
      if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) testing::give_up("a line from " + std::to_string(pid_) + " (it ended)", testing::kWaitBound, where);
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  std::string ask(const std::string& command, std::source_location where = std::source_location::current()) {
    send(command);
    return line(where);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

// An X server of the test's own; `extra` are further server arguments.
class Server {
 public:
  explicit Server(const std::vector<std::string>& extra = {}) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(ready[1]), "-nolisten", "tcp",
                                     "-screen", "0", "640x480x24"};
    args.insert(args.end(), extra.begin(), extra.end());
    ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ready[1], F_SETFD, FD_CLOEXEC);
    xvfb_.emplace(args, std::vector<std::string>{}, ready[1]);
    ::close(ready[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + testing::kWaitBound;
    while (number.empty() || number.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) testing::give_up("Xvfb's display number", testing::kWaitBound, std::source_location::current());
      pollfd descriptor{.fd = ready[0], .events = POLLIN, .revents = 0};
      if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[32];
      const ssize_t got = ::read(ready[0], chunk, sizeof chunk);
      if (got <= 0) testing::give_up("Xvfb's display number (it ended)", testing::kWaitBound, std::source_location::current());
      number.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(ready[0]);
    number.pop_back();
    display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  std::optional<Child> xvfb_;
  std::string display_;
};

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

TEST(X11SessionLanguages, FollowTheSessionsLocaleSettings) {
  ::setenv("LANGUAGE", "zh_TW:en", 1);
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "", 1);
  ::setenv("LANG", "zh_TW.UTF-8", 1);
  Server server;
  auto session = X11Session::open(server.display());
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)->preferred_languages(), (std::vector<std::string>{"zh_TW", "en", "zh_TW.UTF-8"}));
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
}  // namespace quimbly::platform
