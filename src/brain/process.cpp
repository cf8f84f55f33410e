/*
 * Starts a child with its standard streams on pipes, writes to its input, ends it, and splits a
 * descriptor's bytes into lines. `Process` owns the child's id and the parent's pipe ends until it
 * is destroyed or assigned over, when the child is killed and reaped. The two output ends can be
 * taken out for a reader such as `LineReader`, which closes the descriptor it holds.
 */
#include "brain/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/files.h"

extern char** environ;

namespace quimbly::brain {
namespace {

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  // Marks the descriptor as gone, so a second call can't close an unrelated file that got the same
  // number.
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

// Closes whichever ends it still holds, so an early return from `spawn` leaks none; -1 means
// handed over or never opened.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_quietly(read);
    close_quietly(write);
  }
};

// Frees posix_spawn's attribute and file-action objects however spawn() returns.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

Result<Process> Process::spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ignore_broken_pipes();

  // Every end is close-on-exec; the child's ends are duplicated onto 0, 1 and 2, which clears the flag.
  Pipe input, output, error_output;
  for (Pipe* pipe : {&input, &output, &error_output}) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(files::os_error(errno));
    pipe->read = ends[0];
    pipe->write = ends[1];
  }

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, input.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, output.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, error_output.write, STDERR_FILENO);
  // Handles opened elsewhere in the program without close-on-exec must not leak into the brain.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // Own process group (killed as one); default signal actions and an empty mask, whatever ours are.
  sigset_t defaults, empty;
  // Ignored signals stay ignored across exec, so without this reset the child would inherit the
  // SIGPIPE setting made above. SIGKILL and SIGSTOP can't be changed and are left out.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Zero makes the group id equal the child's process id, which is why `release` can signal the
  // group as `-pid_`.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);

  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program.string());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into `words`, which must not grow from here on: a reallocation would move
  // the strings.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The error number is the return value here, not `errno`.
  int error = ::posix_spawn(&pid, words.front().c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) return fail(files::os_error(error));

  Process process(pid, input.write, output.read, error_output.read);
  // `process` owns these ends now. The child's ends stay in the pipes and are closed on return; a
  // write end kept open here would stop readers from ever seeing end of file.
  input.write = output.read = error_output.read = -1;
  return process;
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), input_(other.input_), output_(other.output_), error_output_(other.error_output_) {
  other.pid_ = -1;
  other.input_ = other.output_ = other.error_output_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Ends the current child first, so the swaps leave `other` empty.
    release();
    std::swap(pid_, other.pid_);
    std::swap(input_, other.input_);
    std::swap(output_, other.output_);
    std::swap(error_output_, other.error_output_);
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  close_quietly(input_);
  close_quietly(output_);
  close_quietly(error_output_);
  // An empty object must signal nobody: `kill` with 0 would reach this program's own group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // the group: programs the brain started go with it
  ::kill(pid_, SIGKILL);   // in case the child left its group
  // Reaping leaves no zombie; the wait is repeated when a signal interrupts it.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Status Process::write(std::string_view bytes) {
  if (input_ < 0) return fail(files::os_error(EBADF));
  while (!bytes.empty()) {
    ssize_t written = ::write(input_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(files::os_error(errno));
    }
    // A pipe may accept only part: if 4 of 10 bytes are written, the loop goes on with the other
    // 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

// Ownership passes to the caller, who must close the descriptor; a second call returns -1.
int Process::take_output() { return std::exchange(output_, -1); }

int Process::take_error_output() { return std::exchange(error_output_, -1); }

LineReader::LineReader(int fd, std::size_t max_line_bytes) : fd_(fd), max_line_bytes_(max_line_bytes) {}

LineReader::~LineReader() { close_quietly(fd_); }

bool LineReader::fill() {
  while (true) {
    ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0 && errno == EINTR) continue;
    // End of file and read errors both end the input.
    if (n <= 0) return false;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

LineReader::Outcome LineReader::next(std::string& line) {
  line.clear();
  auto finish = [&line] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Outcome::kLine;
  };
  while (true) {
    if (begin_ == end_) {
      if (at_end_ || !fill()) {
        at_end_ = true;
        // Text after the last newline still counts as a line; the following call then returns
        // `kEnd`.
        if (!line.empty() && !skipping_) return finish();
        return Outcome::kEnd;
      }
    }
    const char* start = buffer_ + begin_;
    const std::size_t available = end_ - begin_;
    const void* newline = std::memchr(start, '\n', available);
    const std::size_t chunk = newline ? static_cast<const char*>(newline) - start : available;
    begin_ += newline ? chunk + 1 : chunk;

    if (skipping_) {
      if (newline) skipping_ = false;
      continue;
    }
    // With a limit of 8, "abcdefghij" yields "abcdefgh" and `kTooLong`. If its newline isn't in
    // the buffer yet, later calls drop the rest up to it. A trailing '\r' counts towards the
    // limit.
    if (line.size() + chunk > max_line_bytes_) {
      line.append(start, max_line_bytes_ - line.size());
      skipping_ = newline == nullptr;
      return Outcome::kTooLong;
    }
    line.append(start, chunk);
    if (newline) return finish();
  }
}

}  // namespace quimbly::brain
