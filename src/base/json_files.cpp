#include "base/json_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/files.h"
#include "base/random.h"

namespace quimbly::json_files {

JsonWriteLock JSON_WRITES;

namespace {

namespace fs = std::filesystem;

std::function<void(const fs::path&)>& before_rename_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

std::string at_path(int error_number, const fs::path& path) {
  return fmt::format("{} at path \"{}\"", files::os_error(error_number), path.string());
}

// An open temporary sibling; removed on destruction unless released by a successful rename.
class TempFile {
 public:
  static Result<TempFile> create(const fs::path& folder) {
    // A clash with an existing name is retried with a fresh one; 62^6 names make many clashes a sign of
    // something else, so give up after a few.
    for (int attempt = 0;; ++attempt) {
      fs::path path = folder / (".tmp" + random::alphanumeric(6));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::fchmod(fd, 0600);  // whatever the process's creation mask
        return TempFile(std::move(path), fd);
      }
      if (errno != EEXIST || attempt >= 16) return fail(at_path(errno, path));
    }
  }

  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(at_path(errno, path_));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }

  Status flush() {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return fail(files::os_error(errno));
    }
    return ok();
  }

  // Renames over `target`; on success the file is no longer ours to remove.
  Result<void> persist(const fs::path& target) {
    if (auto& hook = before_rename_hook()) hook(path_);
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(files::os_error(errno));
    path_.clear();
    ::close(fd_);
    fd_ = -1;
    return ok();
  }

 private:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_;
};

Result<fs::path> parent_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  // "/" and "" have no parent to hold a sibling; a bare file name means the working folder.
  if (target.empty() || !target.has_filename()) return fail("文件位置无效");
  if (parent.empty()) parent = ".";
  return parent;
}

template <class J>
Status write_json_locked(const fs::path& target, const J& value) {
  std::unique_lock lock(JSON_WRITES.mutex);
  if (JSON_WRITES.broken.load()) return fail("文件写入锁不可用");
  try {
    fs::path folder = QUIMBLY_TRY(parent_of(target));
    TempFile temp = QUIMBLY_TRY(TempFile::create(folder));
    std::string text = json::pretty(value);
    QUIMBLY_TRY(temp.write_all(text));
    QUIMBLY_TRY(temp.flush());
    auto persisted = temp.persist(target);
    if (!persisted) return fail("failed to persist temporary file: {}", persisted.error());
    return ok();
  } catch (const std::exception& fault) {
    // A fault inside the procedure (memory exhausted mid-serialization, say) leaves the lock broken
    // for the rest of the process, so later writes fail loudly instead of racing a half-done one.
    JSON_WRITES.broken.store(true);
    return fail(std::string(fault.what()));
  }
}

}  // namespace

Status write_json(const fs::path& target, const json::Record& value) { return write_json_locked(target, value); }
Status write_json(const fs::path& target, const json::Value& value) { return write_json_locked(target, value); }
Status publish_json(const fs::path& target, const json::Record& value) { return write_json_locked(target, value); }
Status publish_json(const fs::path& target, const json::Value& value) { return write_json_locked(target, value); }

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  fs::path folder = QUIMBLY_TRY(parent_of(target));
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(files::os_error(error));
  TempFile temp = QUIMBLY_TRY(TempFile::create(folder));
  QUIMBLY_TRY(temp.write_all(bytes));
  QUIMBLY_TRY(temp.flush());
  return temp.persist(target);
}

namespace detail {
void set_before_rename_hook(std::function<void(const fs::path&)> hook) { before_rename_hook() = std::move(hook); }
}  // namespace detail

}  // namespace quimbly::json_files
