#include "platform/sim/keychain.h"

namespace quimbly::platform::sim {


Status Keychain::set_password(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard guard(mutex_);
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return ok();
}

Result<std::string> Keychain::get_password(std::string_view service, std::string_view account) {
  std::lock_guard guard(mutex_);
  auto found = items_.find({std::string(service), std::string(account)});
  if (found == items_.end()) return fail(std::string(kNoKeychainEntry));
  return found->second;
}

Status Keychain::delete_password(std::string_view service, std::string_view account) {
  std::lock_guard guard(mutex_);
  if (items_.erase({std::string(service), std::string(account)}) == 0) return fail(std::string(kNoKeychainEntry));
  return ok();
}

std::size_t Keychain::size() const {
  std::lock_guard guard(mutex_);
  return items_.size();
}

}  // namespace quimbly::platform::sim
