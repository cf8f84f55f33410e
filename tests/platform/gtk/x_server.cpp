#include "platform/gtk/x_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "testing/processes.h"
#include "testing/wait.h"

extern char** environ;

namespace quimbly::testing {

pid_t spawn_with(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                 int out_fd) {
  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  env_text.push_back(run_mark());
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "cannot start " << argv[0];
  return spawned == 0 ? pid : -1;
}

XServer::XServer() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  // The write end goes to Xvfb as descriptor 3 (dup2 clears close-on-exec).
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  // Nothing of the test's output is held by the server, which a client may keep up for a moment after
  // the test has gone.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-terminate"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The run's mark: the keeper ends the server with the test, whatever client still holds it up.
  std::vector<char*> env;
  for (char** item = environ; *item != nullptr; ++item) env.push_back(*item);
  std::string mark = run_mark();
  env.push_back(mark.data());
  env.push_back(nullptr);
  int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    pid_ = -1;
    ADD_FAILURE() << "cannot start Xvfb";
    return;
  }
  // Xvfb writes its display number once it accepts clients: a process's start.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{pipe_fds[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&fd, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) break;
    char buffer[32];
    ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(pipe_fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  // No test goes on without its server.
  if (number.empty()) give_up("Xvfb's display number", kStartBound, std::source_location::current());
  // The server listens before it names its display: the connection is taken at once, and kept.
  held_ = xcb_connect((":" + number).c_str(), nullptr);
  if (xcb_connection_has_error(held_) != 0) {
    ADD_FAILURE() << "Xvfb named its display :" << number << " but refused a connection to it";
    return;
  }
  display_ = ":" + number;
}

XServer::~XServer() {
  // Disconnecting never ends this process, not even from a server that is gone already.
  if (held_ != nullptr) xcb_disconnect(held_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_child(pid_);
}

std::map<std::string, std::string> webkit_in_x_server_environment() {
  return {
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
  };
}

}  // namespace quimbly::testing
