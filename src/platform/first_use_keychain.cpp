/*
 * Forwards keychain calls to the one that choose_ answers at the first call, keeping only its
 * address.
 */
#include "platform/first_use_keychain.h"

namespace quimbly::platform {

FirstUseKeychain::FirstUseKeychain(std::function<Keychain&()> choose) : choose_(std::move(choose)) {}

Keychain& FirstUseKeychain::chosen() {
  // If choose_ throws, the flag stays unset and the next call tries again; otherwise later callers
  // find the pointer set.
  std::call_once(once_, [this] { chosen_ = &choose_(); });
  return *chosen_;
}

Status FirstUseKeychain::set_password(std::string_view service, std::string_view account, std::string_view secret) {
  return chosen().set_password(service, account, secret);
}

Result<std::string> FirstUseKeychain::get_password(std::string_view service, std::string_view account) {
  return chosen().get_password(service, account);
}

Status FirstUseKeychain::delete_password(std::string_view service, std::string_view account) {
  return chosen().delete_password(service, account);
}

}  // namespace quimbly::platform
