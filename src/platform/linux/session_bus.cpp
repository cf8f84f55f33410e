#include "platform/linux/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A value of a bus address, its %XX escapes undone (a broken escape is kept as written).
std::string unescape(std::string_view value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const int high = value[i] == '%' && i + 2 < value.size() ? hex_digit(value[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(value[i + 2]) : -1;
    if (low >= 0) {
      text += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      text += value[i];
    }
  }
  return text;
}

// Whether a listener accepts a connection on the Unix socket `name` (`abstract`: in the abstract
// namespace).
bool socket_answers(const std::string& name, bool abstract) {
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (name.empty() || name.size() + offset >= sizeof where.sun_path) return false;
  std::memcpy(where.sun_path + offset, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&where), length) == 0;
  ::close(probe);
  return answered;
}

}  // namespace

bool bus_answers(std::string_view address) {
  while (!address.empty()) {
    const auto end = address.find(';');
    std::string_view entry = address.substr(0, end);
    address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
    if (!entry.starts_with("unix:")) continue;
    entry.remove_prefix(5);
    while (!entry.empty()) {
      const auto comma = entry.find(',');
      const std::string_view pair = entry.substr(0, comma);
      entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
      for (const auto& [key, abstract] : {std::pair{std::string_view("path="), false}, std::pair{std::string_view("abstract="), true}}) {
        if (pair.starts_with(key) && socket_answers(unescape(pair.substr(key.size())), abstract)) return true;
      }
    }
  }
  return false;
}

Result<bool> start_session_bus_unless_named(std::optional<std::filesystem::path> record, std::chrono::milliseconds bound) {
  if (const char* named = std::getenv(kSessionBusVariable); named != nullptr && *named != '\0') return false;
  if (record) {
    // A short record: one address line.
    if (auto kept = files::read_bounded(*record, 4096)) {
      const std::string address = kept->substr(0, kept->find('\n'));
      if (bus_answers(address) && ::setenv(kSessionBusVariable, address.c_str(), 1) == 0) return false;
    }
  }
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
  if (record) {
    std::error_code error;
    std::filesystem::create_directories(record->parent_path(), error);
    if (!error && files::private_folder(record->parent_path())) {
      (void)files::write_atomic(*record, address + "\n", files::Permissions{.bits = 0600, .masked = false});
    }
  }
  return true;
}

}  // namespace quimbly::platform::linux_
