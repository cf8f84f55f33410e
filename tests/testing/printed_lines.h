// The lines another program prints on a pipe, read on a thread as they come; the reader ends when the
// program's end closes the pipe, and the pipe's end is closed after it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/wait.h"

namespace quimbly::testing {

class PrintedLines {
 public:
  explicit PrintedLines(int fd) : fd_(fd), reader_([this] { read_all(); }) {}
  ~PrintedLines() {
    reader_.join();
    ::close(fd_);
  }
  PrintedLines(const PrintedLines&) = delete;
  PrintedLines& operator=(const PrintedLines&) = delete;

  // How many lines read so far are exactly `line`.
  std::size_t count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  bool has(std::string_view line) const { return count(line) > 0; }
  // The lines read so far that begin with `prefix`, in order.
  std::vector<std::string> starting(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& each : lines_) {
      if (each.starts_with(prefix)) out.push_back(each);
    }
    return out;
  }

 private:
  void read_all() {
    std::string pending;
    char buffer[512];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(got));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  }

  int fd_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  Thread reader_;
};

}  // namespace quimbly::testing
