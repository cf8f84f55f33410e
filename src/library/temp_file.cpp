/*
 * Calls run in the order `create`, `write_all`, `flush`, `persist`, and `persist` gives up the
 * descriptor, so nothing can be written after it. An `fd_` of -1 and an empty `path_` tell the
 * destructor that there is nothing left to close or unlink.
 */
#include "library/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/random.h"

namespace quimbly::library {

Result<TempFile> TempFile::create(const std::filesystem::path& folder, unsigned mode) {
  // A clash with an existing name is retried with a fresh one; many clashes in a row mean something
  // else is wrong.
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = folder / (".tmp" + random::alphanumeric(6));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile(std::move(path), fd);
    // Attempts count from 0, so the seventeenth clash in a row gives up; an error other than
    // EEXIST fails at once.
    if (errno != EEXIST || attempt >= 16) return fail(files::os_error(errno));
  }
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status TempFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::os_error(errno));
    }
    // `write` may take only part: if 4 of 10 bytes went out, the loop continues with the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Status TempFile::flush() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return fail(files::os_error(errno));
  }
  return ok();
}

Status TempFile::persist(const std::filesystem::path& target) {
  if (::close(fd_) != 0) {
    // Cleared even when `close` fails, so the destructor cannot close a number that another thread
    // has been given since.
    fd_ = -1;
    return fail(files::os_error(errno));
  }
  fd_ = -1;
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail(files::os_error(errno));
  // Emptied only after the rename; a failed one leaves the path set, and the destructor removes
  // the file.
  path_.clear();
  return ok();
}

}  // namespace quimbly::library
