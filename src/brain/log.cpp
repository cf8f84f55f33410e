/*
 * Appends timestamped lines to a log file, moving a full one aside first, and sorts lines of error
 * output into fixed categories. The size check, the rename and the append share one mutex.
 */
#include "brain/log.h"

#include <fcntl.h>

#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"

namespace quimbly::brain {
namespace {

std::mutex& log_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void log(const std::filesystem::path& dir, std::string_view message, const clock::Clock& clock) {
  if (dir.empty()) return;
  std::lock_guard guard(log_lock());
  std::error_code error;
  std::filesystem::create_directories(dir, error);  // 0777 less the process's mask
  if (error || !std::filesystem::is_directory(dir, error)) return;

  const auto current = dir / "brain.log";
  auto size = std::filesystem::file_size(current, error);
  // A missing file sets `error` in the size query, so the first entry skips the rename. A file of
  // 262143 bytes still takes another line; one of 262144 is moved first.
  if (!error && size >= kLogRotateBytes) std::filesystem::rename(current, dir / "brain.1.log", error);

  files::Descriptor file(::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file.is_open()) return;
  const std::int64_t now = clock.now_ms();
  (void)files::write_all(file.get(), fmt::format("{} {}\n", now < 0 ? 0 : now, message));
}

std::string_view error_output_category(std::string_view line) {
  // The order decides when several words occur: "panic: out of memory" counts as out of memory.
  if (line.find("out of memory") != std::string_view::npos) return "runtime: out of memory";
  if (line.find("panic") != std::string_view::npos) return "runtime: panic";
  if (line.find("error") != std::string_view::npos || line.find("Error") != std::string_view::npos) {
    return "runtime: error";
  }
  return "runtime: diagnostic";
}

}  // namespace quimbly::brain
