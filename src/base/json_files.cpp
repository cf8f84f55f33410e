#include "base/json_files.h"

#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"

namespace quimbly::json_files {

namespace {

namespace fs = std::filesystem;

// The one lock of every JSON file write. Guards no data; `broken` once a write faulted while holding it.
struct JsonWriteLock {
  std::mutex mutex;
  std::atomic<bool> broken{false};
};

// The process's one JSON write lock.
JsonWriteLock& json_writes() {
  static JsonWriteLock lock;
  return lock;
}

Result<fs::path> parent_of(const fs::path& target) {
  fs::path parent = target.parent_path();
  // "/" and "" have no parent to hold a sibling; a bare file name means the working folder.
  if (target.empty() || !target.has_filename()) return fail("文件位置无效");
  if (parent.empty()) parent = ".";
  return parent;
}

// The texts these writers have always given: the temporary path for creating and writing, the bare
// system text for the flushes, and (for the JSON writers) a prefix for the rename.
std::string describe(const files::WriteFailure& failure, std::string_view rename_prefix) {
  switch (failure.step) {
    case files::WriteStep::create:
    case files::WriteStep::write:
      return fmt::format("{} at path \"{}\"", failure.text(), failure.temporary.string());
    case files::WriteStep::rename:
      return fmt::format("{}{}", rename_prefix, failure.text());
    case files::WriteStep::flush:
    case files::WriteStep::flush_folder:
      break;
  }
  return failure.text();
}

Status write_owner_only(const fs::path& target, std::string_view bytes, std::string_view rename_prefix) {
  auto written = files::write_atomic(target, bytes, files::Permissions{.bits = 0600, .masked = false});
  if (!written) return fail(describe(written.error(), rename_prefix));
  return ok();
}

template <class J>
Status write_json_locked(const fs::path& target, const J& value) {
  JsonWriteLock& writes = json_writes();
  std::unique_lock lock(writes.mutex);
  if (writes.broken.load()) return fail("文件写入锁不可用");
  try {
    QUIMBLY_TRY(parent_of(target));
    return write_owner_only(target, json::pretty(value), "failed to persist temporary file: ");
  } catch (const std::exception& fault) {
    // A fault inside the procedure (memory exhausted mid-serialization, say) leaves the lock broken
    // for the rest of the process, so later writes fail loudly instead of racing a half-done one.
    writes.broken.store(true);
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
  return write_owner_only(target, bytes, "");
}

fs::path kept_aside_name(const fs::path& path) {
  fs::path name = path;
  name += ".bad";
  return name;
}

void keep_aside(const fs::path& path) {
  std::error_code ignored;
  fs::rename(path, kept_aside_name(path), ignored);
}

bool present(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  return !error && status.type() != fs::file_type::not_found;
}

}  // namespace quimbly::json_files
