/*
 * Records program starts, opened folders and opened links in three independent classes of the same
 * shape. Each has its own mutex, list and optional refusal text, so refusing one kind of request
 * leaves the other two working. A request is appended only when no refusal is set, which keeps
 * refused ones out of the lists.
 */
#include "platform/sim/programs.h"

namespace quimbly::platform::sim {

Status Programs::start(const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  // The refusal is copied and not consumed, so it holds for later calls until `refuse` is given
  // std::nullopt.
  if (refusal_) return fail(*refusal_);
  started_.push_back({program, args});
  return ok();
}

std::vector<Started> Programs::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void Programs::refuse(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(text);
}

Status FileManager::open_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  if (refusal_) return fail(*refusal_);
  opened_.push_back(folder);
  return ok();
}

std::vector<std::filesystem::path> FileManager::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void FileManager::refuse(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(text);
}

Status Browser::open_link(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (refusal_) return fail(*refusal_);
  opened_.push_back(url);
  return ok();
}

std::vector<std::string> Browser::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void Browser::refuse(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(text);
}

}  // namespace quimbly::platform::sim
