// A child program with piped standard input, output and error, as the brain link runs it.
//
// The child runs in a process group of its own, so that killing it kills every program it started
// too. It inherits our working directory and environment but none of our other file handles. Writing
// to a child that has gone away gives an error, never SIGPIPE: the first spawn sets SIGPIPE to be
// ignored in this process (the child gets the default action back).
//
// Threading: a Process is owned by one thread at a time. Its output handles are handed to reader
// threads with `take_output` / `take_error_output`; a LineReader is used by one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quimbly::brain {

class Process {
 public:
  // Starts `program` with `args` (not including the program name). Error: the system's text for the
  // start failure, as "No such file or directory (os error 2)".
  static Result<Process> spawn(const std::filesystem::path& program, const std::vector<std::string>& args);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Kills the child's whole process group and reaps the child; errors are ignored.
  ~Process();

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // Writes all of `bytes` to the child's standard input. Error: the system's text (a closed pipe
  // gives "Broken pipe (os error 32)").
  Status write(std::string_view bytes);

  // The reading ends of standard output and error. Each can be taken once; the caller closes it.
  // -1 when already taken.
  int take_output();
  int take_error_output();

 private:
  Process(pid_t pid, int input, int output, int error_output)
      : pid_(pid), input_(input), output_(output), error_output_(error_output) {}
  void release();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_output_ = -1;
};

// Reads lines from a file handle through an 8192-byte buffer. A line is what comes before "\n"; a
// trailing "\r" is removed. A line longer than `max_line_bytes` is never held in memory.
class LineReader {
 public:
  enum class Outcome { kLine, kEnd, kTooLong };

  // Takes ownership of `fd` and closes it when destroyed.
  LineReader(int fd, std::size_t max_line_bytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // kLine: `line` holds the next line. kEnd: end of stream or a read error; a last line without "\n"
  // is still delivered first. kTooLong: the line passed `max_line_bytes`; `line` holds its first
  // `max_line_bytes` bytes, and the next call continues after the rest of that line.
  Outcome next(std::string& line);

 private:
  bool fill();

  int fd_;
  std::size_t max_line_bytes_;
  char buffer_[8192];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool skipping_ = false;
};

}  // namespace quimbly::brain
