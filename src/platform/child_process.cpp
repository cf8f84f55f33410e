/*
 * Ties a child program to one movable object that holds its pid and the parent's ends of three
 * pipes. `spawn` makes the pipes, starts the child in a process group of its own and hands those
 * ends over; `write` then feeds its input, while either output can be taken out by a reader.
 * Destroying the object, or assigning over it, closes what it still holds and kills the group.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/files.h"
#include "platform/spawn.h"

namespace quimbly::platform {
namespace {

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write to a dead child must come back as EPIPE instead of ending the whole program.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

// Owns both ends, -1 meaning none, so an early return from `spawn` closes whatever was opened by
// then.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_quietly(read);
    close_quietly(write);
  }
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ignore_broken_pipes();

  // Every end is close-on-exec; the child's ends are duplicated onto 0, 1 and 2, which clears the flag.
  Pipe input, output, error_output;
  for (Pipe* pipe : {&input, &output, &error_output}) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(files::os_error(errno));
    pipe->read = ends[0];
    pipe->write = ends[1];
  }

  const pid_t pid = QUIMBLY_TRY(platform::spawn({
      .program = program.string(),
      .args = args,
      .own_group = true,
      .standard_streams = std::array<int, 3>{input.read, output.write, error_output.write},
  }));

  ChildProcess process(pid, input.write, output.read, error_output.read);
  // The object owns these now. The Pipe destructors close only the child's ends, without which the
  // outputs would never reach end of file.
  input.write = output.read = error_output.read = -1;
  return process;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), input_(other.input_), output_(other.output_), error_output_(other.error_output_) {
  other.pid_ = -1;
  other.input_ = other.output_ = other.error_output_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    std::swap(pid_, other.pid_);
    std::swap(input_, other.input_);
    std::swap(output_, other.output_);
    std::swap(error_output_, other.error_output_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_quietly(input_);
  close_quietly(output_);
  close_quietly(error_output_);
  // A moved-from object holds -1, and kill(-1) would signal every process it may.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // the group: programs the brain started go with it
  ::kill(pid_, SIGKILL);   // in case the child left its group
  // Reaping comes after the signals: until then the pid cannot be reused by another process.
  reap(pid_);
  pid_ = -1;
}

Status ChildProcess::write(std::string_view bytes) {
  if (input_ < 0) return fail(files::os_error(EBADF));
  while (!bytes.empty()) {
    ssize_t written = ::write(input_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(files::os_error(errno));
    }
    // A pipe may take only part: with 4 of 10 bytes written, the next round sends 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

int ChildProcess::take_output() { return std::exchange(output_, -1); }

int ChildProcess::take_error_output() { return std::exchange(error_output_, -1); }

void kill_process_group(std::uint32_t group) {
  // Group 0 would mean the caller's own group.
  if (group > 0) ::kill(-static_cast<pid_t>(group), SIGKILL);
}

}  // namespace quimbly::platform
