/*
 * Hands out lines from a fixed buffer that is refilled only once it is used up, so a long line is
 * pieced together over several passes of the loop. The skipping flag outlives a call: it makes the
 * next one drop the rest of an over-long line first.
 */
#include "base/line_reader.h"

#include <cstring>
#include <utility>

namespace quimbly::files {

LineReader::LineReader(Descriptor fd, std::size_t max_line_bytes)
    : fd_(std::move(fd)), max_line_bytes_(max_line_bytes) {}

bool LineReader::fill() {
  auto n = read_some(fd_.get(), buffer_);
  if (!n || *n == 0) return false;
  begin_ = 0;
  end_ = *n;
  return true;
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
    // With a bound of 5, "abcdefg\n" gives "abcde" and kTooLong. Skipping is needed only while the
    // newline has not been seen.
    if (line.size() + chunk > max_line_bytes_) {
      line.append(start, max_line_bytes_ - line.size());
      skipping_ = newline == nullptr;
      return Outcome::kTooLong;
    }
    line.append(start, chunk);
    if (newline) return finish();
  }
}

}  // namespace quimbly::files
