// Child programs with piped standard input, output and error, as the brain link runs them.
//
// The child runs in a process group of its own, so that killing it kills every program it started
// too. It inherits our working directory and environment but none of our other file handles, and it
// starts with default signal actions and no blocked signals, whatever ours are. Writing to a child that
// has gone away gives an error, never SIGPIPE: the first spawn sets SIGPIPE to be ignored in this
// process.
//
// Threading: a ChildProcess is owned by one thread at a time. Its output handles are handed to reader
// threads with `take_output` / `take_error_output`; `kill_process_group` may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"

namespace quimbly::platform::linux_ {

class ChildProcess {
 public:
  // Starts `program` with `args` (not including the program name). Error: the system's text for the
  // start failure, as "No such file or directory (os error 2)".
  static Result<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Kills the child's whole process group and reaps the child; errors are ignored.
  ~ChildProcess();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // Writes all of `bytes` to the child's standard input. Error: the system's text (a closed pipe
  // gives "Broken pipe (os error 32)").
  Status write(std::string_view bytes);

  // The reading ends of standard output and error. Each can be taken once; empty when already taken.
  files::Descriptor take_output();
  files::Descriptor take_error_output();

 private:
  ChildProcess(int pid, files::Descriptor input, files::Descriptor output, files::Descriptor error_output)
      : pid_(pid), input_(std::move(input)), output_(std::move(output)), error_output_(std::move(error_output)) {}
  void release();

  int pid_ = -1;
  files::Descriptor input_;
  files::Descriptor output_;
  files::Descriptor error_output_;
};

// Kills every process of the group `group` (a child's pid); nothing when `group` is 0.
void kill_process_group(std::uint32_t group);

}  // namespace quimbly::platform::linux_
