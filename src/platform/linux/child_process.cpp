/*
 * Runs a child program over three pipes and ends it together with the object that owns it. `spawn`
 * keeps the parent's pipe ends and the child's pid in a `ChildProcess`; bytes go in through
 * `write`, and each reading end can be moved out to another owner. `release`, shared by the
 * destructor and move assignment, closes what is left, kills the group and reaps the child. A pid
 * of -1 marks an object that owns no child.
 */
#include "platform/linux/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/files.h"
#include "platform/linux/spawn.h"

namespace quimbly::platform::linux_ {
namespace {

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

struct Pipe {
  files::Descriptor read;
  files::Descriptor write;
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ignore_broken_pipes();

  // Every end is close-on-exec; the child's ends are duplicated onto 0, 1 and 2, which clears the flag.
  Pipe input, output, error_output;
  for (Pipe* pipe : {&input, &output, &error_output}) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(files::os_error(errno));
    pipe->read = files::Descriptor(ends[0]);
    pipe->write = files::Descriptor(ends[1]);
  }

  const pid_t pid = QUIMBLY_TRY(linux_::spawn({
      .program = program.string(),
      .args = args,
      .own_group = true,
      .standard_streams = std::array<int, 3>{input.read.get(), output.write.get(), error_output.write.get()},
  }));

  // The child's ends stay behind in the local pipes: a writing end kept open here would stop
  // readers from ever seeing end of file.
  return ChildProcess(pid, std::move(input.write), std::move(output.read), std::move(error_output.read));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_output_(std::move(other.error_output_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Must come before the pid is overwritten, or the old child would be neither killed nor
    // reaped.
    release();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_output_ = std::move(other.error_output_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  input_.reset();
  output_.reset();
  error_output_.reset();
  // With -1, the second kill below would signal every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // the group: programs the brain started go with it
  ::kill(pid_, SIGKILL);   // in case the child left its group
  // Reaping frees the pid for reuse, so it follows both kills.
  reap(pid_);
  pid_ = -1;
}

Status ChildProcess::write(std::string_view bytes) {
  if (!input_.is_open()) return fail(files::os_error(EBADF));
  return files::write_all(input_.get(), bytes);
}

files::Descriptor ChildProcess::take_output() { return std::move(output_); }

files::Descriptor ChildProcess::take_error_output() { return std::move(error_output_); }

void kill_process_group(std::uint32_t group) {
  // Group 0 would mean the caller's own group.
  if (group > 0) ::kill(-static_cast<pid_t>(group), SIGKILL);
}

}  // namespace quimbly::platform::linux_
