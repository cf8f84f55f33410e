// The keychain: secrets kept by the system, one generic password per service and account.
//
// The program never writes a secret anywhere else. Every method may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quimbly::platform {

// The error of a read or delete when the item does not exist.
inline constexpr std::string_view kNoKeychainEntry = "No matching entry found in secure storage";

class Keychain {
 public:
  virtual ~Keychain() = default;

  // Stores `secret` for (service, account), replacing an older one. Error: the backend's text.
  virtual Status set_password(std::string_view service, std::string_view account, std::string_view secret) = 0;

  // The stored secret. Error: kNoKeychainEntry, or the backend's text.
  virtual Result<std::string> get_password(std::string_view service, std::string_view account) = 0;

  // Removes the item. Error: kNoKeychainEntry, or the backend's text.
  virtual Status delete_password(std::string_view service, std::string_view account) = 0;
};

// A keychain in memory, for tests: items live as long as the object.
class MemoryKeychain final : public Keychain {
 public:
  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<std::string> get_password(std::string_view service, std::string_view account) override;
  Status delete_password(std::string_view service, std::string_view account) override;

  // Number of items stored now.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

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

}  // namespace quimbly::platform
