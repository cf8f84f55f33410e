/*
 * Emulates a credential store with two maps: one from (service, account) to secret, one from
 * operation to scripted error text. Setting, reading and deleting each look in the error map first
 * and return its text before touching the items. A single mutex covers both maps, so a scripted
 * failure starts or ends between two operations and not inside one.
 */
#include "platform/sim/keychain.h"

namespace quimbly::platform::sim {

Status Keychain::set_password(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard guard(mutex_);
  // The namespace is spelled out because the member `fail` hides the free function of that name
  // inside this class.
  if (auto failure = failures_.find(Operation::set); failure != failures_.end()) return quimbly::fail(failure->second);
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return ok();
}

Result<std::string> Keychain::get_password(std::string_view service, std::string_view account) {
  std::lock_guard guard(mutex_);
  if (auto failure = failures_.find(Operation::get); failure != failures_.end()) return quimbly::fail(failure->second);
  auto found = items_.find({std::string(service), std::string(account)});
  if (found == items_.end()) return quimbly::fail(std::string(kNoKeychainEntry));
  return found->second;
}

Status Keychain::delete_password(std::string_view service, std::string_view account) {
  std::lock_guard guard(mutex_);
  if (auto failure = failures_.find(Operation::remove); failure != failures_.end()) {
    return quimbly::fail(failure->second);
  }
  // `erase` returns how many items it removed, 0 or 1 here, so deleting the same item twice
  // reports a missing entry the second time.
  if (items_.erase({std::string(service), std::string(account)}) == 0) {
    return quimbly::fail(std::string(kNoKeychainEntry));
  }
  return ok();
}

void Keychain::fail(Operation operation, std::optional<std::string> error) {
  std::lock_guard guard(mutex_);
  if (error) {
    failures_[operation] = std::move(*error);
  } else {
    failures_.erase(operation);
  }
}

std::size_t Keychain::size() const {
  std::lock_guard guard(mutex_);
  return items_.size();
}

std::vector<std::string> Keychain::accounts(std::string_view service) const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> out;
  // The map sorts by service, then account, so filtering keeps the accounts sorted without a
  // further step.
  for (const auto& [key, secret] : items_) {
    if (key.first == service) out.push_back(key.second);
  }
  return out;
}

}  // namespace quimbly::platform::sim
