// Reading lines from a file handle (a pipe, say) without ever holding more than a bound of one line.
//
// Threading: a LineReader is used by one thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/files.h"

namespace quimbly::files {

// Reads lines through an 8192-byte buffer. A line is what comes before "\n"; a trailing "\r" is
// removed. A line longer than `max_line_bytes` is never held in memory.
class LineReader {
 public:
  enum class Outcome { kLine, kEnd, kTooLong };

  // Reads from `fd` and closes it when destroyed.
  LineReader(Descriptor fd, std::size_t max_line_bytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // kLine: `line` holds the next line. kEnd: end of stream or a read error; a last line without "\n"
  // is still delivered first. kTooLong: the line passed `max_line_bytes`; `line` holds its first
  // `max_line_bytes` bytes, and the next call continues after the rest of that line.
  Outcome next(std::string& line);

 private:
  bool fill();

  Descriptor fd_;
  std::size_t max_line_bytes_;
  char buffer_[8192];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool skipping_ = false;
};

}  // namespace quimbly::files
