#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quimbly::files {

std::string os_error(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string os_error(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return os_error(error.value());
  }
  return error.message();
}

Result<std::string> read_bounded(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                 const std::string& too_big) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    return fail(os_error(error));
  }
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    ::close(fd);
    return fail(too_big);
  }
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return fail(os_error(error));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // The file may have grown since fstat; the bound still holds.
    if (out.size() > max_bytes) {
      ::close(fd);
      return fail(too_big);
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> read(const std::filesystem::path& path) {
  return read_bounded(path, std::numeric_limits<std::uintmax_t>::max(), "");
}

}  // namespace quimbly::files
