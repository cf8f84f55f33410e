/*
 * Takes files off the disk and remembers them in memory. `trash` reads a regular file's bytes
 * before removing it, and records it only once the removal succeeded, so a failed move is never
 * listed.
 */
#include "platform/sim/trash.h"

#include <system_error>

#include "base/files.h"

namespace quimbly::platform::sim {

Status Trash::trash(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (refusal_) return fail(*refusal_);
  if (!path.has_filename()) return fail(std::string(kNotTrashable));
  std::error_code error;
  // Links are not followed: a link is removed itself, its target stays, and its bytes remain
  // empty.
  const auto status = std::filesystem::symlink_status(path, error);
  if (error) return fail(files::os_error(error));
  Trashed taken{.from = path, .bytes = {}};
  if (std::filesystem::is_regular_file(status)) {
    auto bytes = files::read(path);
    if (!bytes) return fail(std::move(bytes).error());
    taken.bytes = std::move(*bytes);
  }
  std::filesystem::remove_all(path, error);
  if (error) return fail(files::os_error(error));
  trashed_.push_back(std::move(taken));
  return ok();
}

void Trash::refuse(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(error);
}

std::vector<Trash::Trashed> Trash::trashed() const {
  std::lock_guard lock(mutex_);
  return trashed_;
}

}  // namespace quimbly::platform::sim
