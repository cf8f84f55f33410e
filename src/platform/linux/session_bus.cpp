#include "platform/linux/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"

extern char** environ;

namespace quimbly::platform::linux_ {
namespace {

constexpr char kDaemon[] = "dbus-daemon";

// The process group of the bus started here (its daemon leads it), or 0.
pid_t bus_group = 0;

// At the program's end, the bus and everything it activated (the accessibility bus and its registry,
// the keyring) are asked to end together: the parent-death signal reaches only the daemon itself, and
// the services it started do not all notice at once that it went.
void end_bus_group() {
  if (bus_group > 0) ::kill(-bus_group, SIGTERM);
}

// The daemon's path in PATH; none when it is not installed.
std::optional<std::filesystem::path> find_daemon() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    const auto end = folders.find(':');
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(0, end)) / kDaemon;
    if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
  }
  return std::nullopt;
}

// The first line the daemon writes to `reader`, read for at most `bound`; empty when none came.
std::string read_address(int reader, std::chrono::milliseconds bound) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd wait{reader, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char chunk[256];
    const ssize_t got = ::read(reader, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

Result<bool> start_session_bus_unless_named(std::chrono::milliseconds bound) {
  if (const char* named = std::getenv(kSessionBusVariable); named != nullptr && *named != '\0') return false;
  const auto daemon = find_daemon();
  if (!daemon) return fail(files::os_error(ENOENT));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(files::os_error(errno));
  // Everything the child needs is made before it exists: after fork it only makes system calls.
  const std::string print_address = "--print-address=" + std::to_string(ends[1]);
  const std::string program = daemon->string();
  std::vector<const char*> argv{program.c_str(), "--session", "--nofork", "--nopidfile", print_address.c_str(),
                                nullptr};
  const pid_t parent = ::getpid();
  // Not posix_spawn: only a child made by fork can ask to be ended with the thread that started it.
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return fail(files::os_error(error));
  }
  if (pid == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
    // A group of its own: Ctrl-C in the terminal is the program's to handle, not the bus's.
    ::setpgid(0, 0);
    // The write end stays open across exec; nothing else of the program's does: every other descriptor
    // is marked close-on-exec here too, in case a library opened one without.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, 0);
    // Its log of every service it starts is no business of the program's terminal.
    if (const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC); quiet >= 0) {
      for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(quiet, stream);
    }
    ::execve(argv[0], const_cast<char* const*>(argv.data()), environ);
    ::_exit(127);
  }
  ::close(ends[1]);
  const std::string address = read_address(ends[0], bound);
  ::close(ends[0]);
  if (address.empty()) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail("the session bus gave no address");
  }
  if (::setenv(kSessionBusVariable, address.c_str(), 1) != 0) return fail(files::os_error(errno));
  bus_group = pid;
  std::atexit(end_bus_group);
  return true;
}

}  // namespace quimbly::platform::linux_
