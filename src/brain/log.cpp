#include "brain/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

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
  if (!error && size >= kLogRotateBytes) std::filesystem::rename(current, dir / "brain.1.log", error);

  int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::int64_t now = clock.now_ms();
  const std::string line = fmt::format("{} {}\n", now < 0 ? 0 : now, message);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

std::string_view error_output_category(std::string_view line) {
  if (line.find("out of memory") != std::string_view::npos) return "runtime: out of memory";
  if (line.find("panic") != std::string_view::npos) return "runtime: panic";
  if (line.find("error") != std::string_view::npos || line.find("Error") != std::string_view::npos) {
    return "runtime: error";
  }
  return "runtime: diagnostic";
}

}  // namespace quimbly::brain
