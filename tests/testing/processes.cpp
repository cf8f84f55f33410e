#include "testing/processes.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace quimbly::testing {
namespace {

// The field `name` of /proc/<pid>/status; none when the process is gone.
std::optional<std::string> status_field(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      const auto value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return std::nullopt;
}

// The keeper's script ($1: the mark): it reads its standard input until the test's end closes it, then
// ends whatever carries the mark, scanning again until a scan finds none (a process may start another
// while it is being ended). One grep reads every process's environment: a grep for each took seconds
// on a loaded machine, while the test's output stayed open in a child not yet ended.
constexpr char kKeeperScript[] = R"(cat >/dev/null
i=0
while [ "$i" -lt 100 ]; do
  left=
  for f in $(grep -lszxF -- "$1" /proc/[0-9]*/environ); do
    p=${f%/environ}; kill -9 "${p#/proc/}" 2>/dev/null && left=1
  done
  [ -z "$left" ] && exit 0
  i=$((i + 1))
done)";

}  // namespace

std::vector<pid_t> carrying(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code error;
  const pid_t self = ::getpid();
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self || !running(pid)) continue;
    std::ifstream file(process.path() / "environ", std::ios::binary);
    std::string item;
    while (std::getline(file, item, '\0')) {
      if (item == entry) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

void end_carrying(const std::string& entry, std::chrono::milliseconds bound, std::source_location where) {
  eventually(
      [&] {
        const std::vector<pid_t> left = carrying(entry);
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        // Children of this process are reaped; others go to their own parents.
        for (pid_t pid : left) (void)::waitpid(pid, nullptr, WNOHANG);
        return left.empty();
      },
      bound, where);
}

int start_keeper(const std::string& entry) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  // `setsid -f` starts the keeper in a session of its own and returns at once: the keeper's parent is
  // then not this process, and nothing that ends this process's tree reaches it.
  ChildSetup setup{.argv = {"setsid", "-f", "sh", "-c", kKeeperScript, "keeper", entry}};
  for (char** item = environ; *item != nullptr; ++item) {
    if (std::string_view(*item) != entry) setup.environment.emplace_back(*item);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
  std::vector<char*> argv, envp;
  for (auto& word : setup.argv) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& item : setup.environment) envp.push_back(item.data());
  envp.push_back(nullptr);
  pid_t starter = -1;
  const int spawned = posix_spawnp(&starter, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[0]);
  if (spawned != 0) {
    ::close(ends[1]);
    return -1;
  }
  (void)wait_child(starter);
  return ends[1];
}

bool running(pid_t pid) {
  auto state = status_field(pid, "State");
  return state && !state->starts_with("Z") && !state->starts_with("X");
}

const std::string& run_mark() {
  static const std::string mark = [] {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::string entry = "QUIMBLY_TEST_RUN=" + std::to_string(::getpid()) + "-" +
                        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // The keeper's end stays open for the life of this process: its close is the keeper's signal.
    const int keeper = start_keeper(entry);
    EXPECT_GE(keeper, 0) << "no keeper for the test's children";
    return entry;
  }();
  return mark;
}

pid_t spawn_child(const ChildSetup& setup) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.out_fd, STDOUT_FILENO);
  if (setup.err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, setup.err_fd, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t mask, defaults;
  sigemptyset(&mask);
  if (setup.sigterm_blocked) sigaddset(&mask, SIGTERM);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> words = setup.argv, env = setup.environment;
  if (std::ranges::find(env, run_mark()) == env.end()) env.push_back(run_mark());
  std::vector<char*> argv, envp;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  EXPECT_EQ(spawned, 0) << "cannot start " << setup.argv.front();
  return spawned == 0 ? pid : -1;
}

std::string read_line(int fd, std::chrono::milliseconds bound, std::source_location where) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string line;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) give_up("a line of output", bound, where);
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    // A byte at a time: what follows the line stays in the pipe for the next call.
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) give_up("a line of output (the writer closed)", bound, where);
    if (byte == '\n') return line;
    line += byte;
  }
}

std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto parent = status_field(pid, "PPid")) children.emplace(static_cast<pid_t>(std::stol(*parent)), pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    const pid_t parent = next.back();
    next.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      found.push_back(it->second);
      next.push_back(it->second);
    }
  }
  return found;
}

std::string command_of(pid_t pid) { return status_field(pid, "Name").value_or(""); }

std::optional<std::uint64_t> blocked_signals(pid_t pid) {
  auto field = status_field(pid, "SigBlk");
  if (!field) return std::nullopt;
  return std::stoull(*field, nullptr, 16);
}

void wait_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds bound, std::source_location where) {
  eventually(
      [&] {
        bool any = false;
        for (pid_t pid : pids) {
          (void)::waitpid(pid, nullptr, WNOHANG);
          any = any || running(pid);
        }
        return !any;
      },
      bound, where);
}

}  // namespace quimbly::testing
