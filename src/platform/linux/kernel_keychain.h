#pragma once

#include "platform/keychain.h"

namespace quimbly::platform::linux_ {

// Linux's kernel key retention service: each item is a "user" key described "<service>:<account>" in
// the user's keyring, readable by this user's processes only. Items stay in kernel memory until they
// are deleted or the user's last session ends; they do not survive a restart of the machine. Errors
// are the system's texts ("Operation not permitted (os error 1)").
class KernelKeychain final : public Keychain {
 public:
  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<std::string> get_password(std::string_view service, std::string_view account) override;
  Status delete_password(std::string_view service, std::string_view account) override;
};

// The keychain of this machine (the kernel's).
Keychain& system_keychain();

}  // namespace quimbly::platform::linux_
