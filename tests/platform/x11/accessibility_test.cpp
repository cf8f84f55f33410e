// The focused element of a real GTK program read through AT-SPI: each test starts its own X server,
// its own D-Bus session (dbus-run-session) with at-spi2-core's accessibility bus launcher in it, and a
// GTK program with a plain and a password entry (entry_helper/). The launcher, its bus and the
// registry it starts are one process group, ended and reaped with the test. Where the launcher or
// dbus-run-session is missing, or the session cannot be started, the tests are skipped with the reason.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11/accessibility.h"
#include "platform/x11/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::platform::x11 {
namespace {

using namespace std::chrono_literals;
using x11_testing::Child;
using x11_testing::hex;
using x11_testing::kBusLauncher;
using x11_testing::on_path;
using x11_testing::Server;

constexpr std::chrono::milliseconds kAnswerBound = 2s;

// The processes of group `group` (with their parents) whose command line starts with `program`.
std::vector<std::pair<pid_t, pid_t>> group_members(pid_t group, const std::string& program) {
  std::vector<std::pair<pid_t, pid_t>> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || ::getpgid(pid) != group) continue;
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string command_line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!command_line.starts_with(program)) continue;
    // "pid (name) state ppid ...": the parent follows the name's closing parenthesis.
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    found.emplace_back(pid, parent);
  }
  ::closedir(proc);
  return found;
}

// The accessibility bus's daemon in group `group`: the launcher's child (the daemon's own forks that
// start services on demand carry the same command line).
std::optional<pid_t> accessibility_bus_daemon(pid_t group) {
  const auto launchers = group_members(group, kBusLauncher);
  if (launchers.size() != 1) return std::nullopt;
  for (const auto& [pid, parent] : group_members(group, "/usr/bin/dbus-daemon")) {
    if (parent == launchers[0].first) return pid;
  }
  return std::nullopt;
}

class AccessibilityTest : public ::testing::Test {
 protected:
  // One X server and one D-Bus session with its accessibility bus for all the tests of the suite:
  // AT-SPI's library joins one accessibility bus for the life of the process.
  static void SetUpTestSuite() {
    if (::access(kBusLauncher, X_OK) != 0) {
      skip_reason_ = std::string("no accessibility bus launcher at ") + kBusLauncher;
      return;
    }
    for (const char* program : {"dbus-run-session", "gdbus"}) {
      if (!on_path(program)) {
        skip_reason_ = std::string("no ") + program + " on the PATH";
        return;
      }
    }
    if (std::string(ENTRY_HELPER).empty()) {
      skip_reason_ = "the GTK entry helper is not built (no GTK 3)";
      return;
    }
    runtime_ = new testing::TempDir();
    // Without a reset when the last client leaves, the bus the launcher publishes on the root window
    // stays, and the display stays open between the tests.
    server_ = new Server({"-noreset"});
    auto session = platform::x11_testing::start_accessibility_session(environment({"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS"}));
    bus_ = session.bus;
    if (session.address.empty()) {
      skip_reason_ = "no session bus with the accessibility bus launcher in it could be started";
      return;
    }
    address_ = session.address;
    // This process asks the same session for the accessibility bus, through the same display.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    accessibility_ = new AtSpiAccessibility();
    int status = 0;
    bool ended = false;
    testing::eventually([&] { return accessibility_->accessibility_trusted() || (ended = bus_->ended(status)); }, testing::kStartBound);
    if (ended) skip_reason_ = "the accessibility bus launcher ended (wait status " + std::to_string(status) + ")";
  }
  static void TearDownTestSuite() {
    delete accessibility_;
    accessibility_ = nullptr;
    delete bus_;
    delete server_;
    delete runtime_;
    bus_ = nullptr;
    server_ = nullptr;
    runtime_ = nullptr;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
  }

  // This process's environment with the display and the runtime folder of the suite, and `changes`.
  static std::vector<std::string> environment(std::vector<std::string> changes) {
    changes.push_back("DISPLAY=" + server_->display());
    changes.push_back("XDG_RUNTIME_DIR=" + runtime_->path().string());
    return changes;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    // Nothing that would keep GTK off the accessibility bus reaches the program.
    helper_.emplace(std::vector<std::string>{ENTRY_HELPER},
                    environment({"DBUS_SESSION_BUS_ADDRESS=" + address_, "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE",
                                 "GTK_MODULES", "GTK_A11Y"}));
    ASSERT_EQ(helper_->line(), "ready");
  }
  void TearDown() override { helper_.reset(); }

  // The focused element of the helper, once the helper is on the accessibility bus; the test fails
  // when it never is within the bound.
  FocusedElement focused() {
    std::optional<FocusedElement> element;
    testing::eventually(
        [&] { return (element = accessibility_->focused_element(helper_->pid(), kAnswerBound)).has_value(); });
    return *element;
  }

  static inline std::string skip_reason_;
  static inline testing::TempDir* runtime_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline Child* bus_ = nullptr;
  static inline std::string address_;
  static inline AtSpiAccessibility* accessibility_ = nullptr;
  std::optional<Child> helper_;
};

TEST_F(AccessibilityTest, ReadsTheSelectedTextOfTheFocusedEntry) {
  // Characters, not bytes: "é" is two bytes.
  ASSERT_EQ(helper_->ask("plain " + hex("pick thé words here") + " 5 13"), "focused");
  const FocusedElement element = focused();
  EXPECT_FALSE(element.is_password);
  EXPECT_EQ(element.selected_text, "thé word");

  // Another program is not this one: none.
  EXPECT_EQ(accessibility_->focused_element(helper_->pid() + 100000, kAnswerBound), std::nullopt);
}

TEST_F(AccessibilityTest, APasswordEntryIsReportedButNeverRead) {
  ASSERT_EQ(helper_->ask("password " + hex("hunter2")), "focused");
  const FocusedElement element = focused();
  EXPECT_TRUE(element.is_password);
  EXPECT_EQ(element.selected_text, std::nullopt);
}

TEST_F(AccessibilityTest, ABusThatStopsAnsweringCostsTheCallerItsBoundOnly) {
  ASSERT_EQ(helper_->ask("plain " + hex("still here") + " 0 5"), "focused");
  // The accessibility bus's own daemon stops: every call on that bus goes unanswered, among them the
  // library's own joining of the bus, which has no limit of ours (this is the process's first call
  // to the library when the test runs alone).
  const auto daemon = accessibility_bus_daemon(bus_->pid());
  ASSERT_TRUE(daemon);
  ASSERT_EQ(::kill(*daemon, SIGSTOP), 0);
  auto stuck = std::async(std::launch::async, [&] { return accessibility_->focused_element(helper_->pid(), 300ms); });
  EXPECT_EQ(testing::get(std::move(stuck)), std::nullopt);
  // Another caller meanwhile waits its own bound, not for the stuck one.
  auto waiting = std::async(std::launch::async, [&] { return accessibility_->focused_element(helper_->pid(), 300ms); });
  EXPECT_EQ(testing::get(std::move(waiting)), std::nullopt);
  // Once the bus answers again, so does the search.
  ASSERT_EQ(::kill(*daemon, SIGCONT), 0);
  EXPECT_EQ(focused().selected_text, "still");
}

TEST(AtSpiAccessibilityWithoutBus, IsDenied) {
  // No session bus to ask for the accessibility bus (and no display to start one for).
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("DISPLAY");
  AtSpiAccessibility accessibility;
  EXPECT_FALSE(accessibility.accessibility_trusted());
  EXPECT_FALSE(accessibility.request_accessibility());
  EXPECT_EQ(accessibility.focused_element(::getpid(), 500ms), std::nullopt);
}

}  // namespace
}  // namespace quimbly::platform::x11
