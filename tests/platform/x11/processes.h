// The other processes of the X11 tests: children talking over pipes, and an X server of the test's own.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/wait.h"

extern "C" char** environ;

namespace quimbly::platform::x11_testing {

// A child process with its standard input and output on pipes. `environment_changes` are "NAME=value"
// (set) or "NAME" (removed) over this process's environment. With `own_group` the child leads a
// process group of its own, and everything it starts stays in it: the end of the child ends the whole
// group (daemons it started included), and this process reaps them all.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& environment_changes, int keep_fd = -1,
        bool own_group = false)
      : own_group_(own_group) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> environment;
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (const auto& change : environment_changes) {
      if (change.find('=') != std::string::npos) environment.push_back(change);
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string name = name_of(*entry);
      bool changed = false;
      for (const auto& change : environment_changes) changed = changed || name_of(change) == name;
      if (!changed) environment.emplace_back(*entry);
    }
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // Processes of the group whose parent ends come to this process, which reaps them.
    if (own_group_) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (own_group) ::setpgid(0, 0);
      ::dup2(input[0], 0);
      ::dup2(output[1], 1);
      // Ends with the test, even when the test ends without its destructors.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (own_group_) ::setpgid(pid_, pid_);
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~Child() {
    ::close(in_);
    ::close(out_);
    if (!own_group_) {
      ::kill(pid_, SIGTERM);
      testing::wait_child(pid_);
      return;
    }
    ::kill(-pid_, SIGTERM);
    testing::wait_child(pid_);
    // The rest of the group: each one that ends is this process's to reap (its parent, or this
    // process as the subreaper once the parent is gone). No child of the group left: all ended.
    testing::eventually([&] {
      int status = 0;
      const pid_t reaped = ::waitpid(-pid_, &status, WNOHANG);
      return reaped < 0 && errno == ECHILD;
    });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line it writes; the test fails when none comes within the bound or the child ends first.
  // The bound is a process's start (testing::kStartBound): the first line comes once the child has
  // started, and each one after it once the X server has done what the child asked of it.
  std::string line(std::source_location where = std::source_location::current()) {
    auto next = next_line(where);
    if (!next) testing::give_up("a line from " + std::to_string(pid_) + " (it ended)", testing::kStartBound, where);
    return *next;
  }
  // The next line it writes, none when it ends first; the test fails when neither comes within the bound.
  std::optional<std::string> next_line(std::source_location where = std::source_location::current()) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kStartBound;
    std::size_t searched = 0;
    while (true) {
      if (auto end = buffer_.find('\n', searched); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      searched = buffer_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) testing::give_up("a line from " + std::to_string(pid_), testing::kStartBound, where);
      pollfd descriptor{.fd = out_, .events = POLLIN, .revents = 0};
      if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  std::string ask(const std::string& command, std::source_location where = std::source_location::current()) {
    send(command);
    return line(where);
  }
  // Whether it has ended (reaped then); its wait status in `status`.
  bool ended(int& status) { return ::waitpid(pid_, &status, WNOHANG) == pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool own_group_ = false;
  std::string buffer_;
};

// Whether `program` is an executable file in a folder of the PATH.
inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "";
  std::size_t start = 0;
  while (start <= directories.size()) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    if (::access((directories.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The system's launcher of the accessibility bus.
inline constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";

// A D-Bus session with the accessibility bus launcher in it, started in a session of its own with
// `environment_changes` (see Child). The launcher starts the accessibility bus at once (with the
// display it also publishes the bus on the root window); once it holds its name (so that no second
// launcher is started on demand by the test's first question) the script prints the session's address,
// or an empty line when it never does. When the test's end of the standard input closes (the suite
// ends, or the test program dies without its destructors), the script ends its whole group: nothing of
// it outlives the tests, and nothing keeps the tests' output open.
struct AccessibilitySession {
  Child* bus = nullptr;  // the test's to delete
  std::string address;   // empty: the session did not come up
};
inline AccessibilitySession start_accessibility_session(const std::vector<std::string>& environment_changes) {
  auto* bus = new Child(std::vector<std::string>{"dbus-run-session", "--", "sh", "-c",
                                                 "\"$0\" --launch-immediately & "
                                                 "if gdbus wait --session --timeout 10 org.a11y.Bus; "
                                                 "then echo \"$DBUS_SESSION_BUS_ADDRESS\"; else echo; fi; "
                                                 "read -r _; kill 0",
                                                 kBusLauncher},
                        environment_changes, -1, true);
  auto address = bus->next_line();
  return {bus, address ? *address : std::string()};
}

inline std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

// An X server of the test's own, on a free display it picks itself (-displayfd); `extra` are further
// server arguments.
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
    // The server names its display once it takes clients: a process's start.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + testing::kStartBound;
    while (number.empty() || number.back() != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) testing::give_up("Xvfb's display number", testing::kStartBound, std::source_location::current());
      pollfd descriptor{.fd = ready[0], .events = POLLIN, .revents = 0};
      if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[32];
      const ssize_t got = ::read(ready[0], chunk, sizeof chunk);
      if (got <= 0) testing::give_up("Xvfb's display number (it ended)", testing::kStartBound, std::source_location::current());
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

}  // namespace quimbly::platform::x11_testing
