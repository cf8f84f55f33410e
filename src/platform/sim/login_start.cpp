/*
 * Models the login setting as one optional argument list: a held list means on, even if it is
 * empty, and no list means off. Enabling, disabling and querying first check for a scripted
 * refusal and leave the state alone when there is one.
 */
#include "platform/sim/login_start.h"

namespace quimbly::platform::sim {

Status LoginStart::enable(const std::vector<std::string>& arguments) {
  std::lock_guard lock(mutex_);
  if (refusal_) return fail(*refusal_);
  arguments_ = arguments;
  return ok();
}

Status LoginStart::disable() {
  std::lock_guard lock(mutex_);
  if (refusal_) return fail(*refusal_);
  arguments_.reset();
  return ok();
}

Result<bool> LoginStart::is_enabled() {
  std::lock_guard lock(mutex_);
  if (refusal_) return fail(*refusal_);
  return arguments_.has_value();
}

// Ignores the refusal, so a test can check that a refused call changed nothing.
std::optional<std::vector<std::string>> LoginStart::arguments() const {
  std::lock_guard lock(mutex_);
  return arguments_;
}

void LoginStart::refuse(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(text);
}

}  // namespace quimbly::platform::sim
