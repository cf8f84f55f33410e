// The keychain: secrets kept by the system, one generic password per service and account.
//
// The program never writes a secret anywhere else. Every method may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quimbly::platform {

// The error of a read or delete when the item does not exist.
inline constexpr std::string_view kNoKeychainEntry = "No matching entry found in secure storage";

// The error of any operation when the keychain itself cannot be reached (no keychain service answers,
// or it refuses to open a session), as opposed to a failure of the one operation.
inline constexpr std::string_view kKeychainUnavailable = "The secure storage is not available";

// The error of a store when the keychain has no default collection to put items in (a desktop keyring
// with no login keyring yet) and none could be made, as where no prompt can be shown to create it.
inline constexpr std::string_view kNoDefaultCollection = "The secure storage has no login keyring";

class Keychain {
 public:
  virtual ~Keychain() = default;

  // Stores `secret` for (service, account), replacing an older one. Error: kKeychainUnavailable,
  // kNoDefaultCollection, or the backend's text.
  virtual Status set_password(std::string_view service, std::string_view account, std::string_view secret) = 0;

  // The stored secret. Error: kNoKeychainEntry, kKeychainUnavailable, or the backend's text.
  virtual Result<std::string> get_password(std::string_view service, std::string_view account) = 0;

  // Removes the item. Error: kNoKeychainEntry, kKeychainUnavailable, or the backend's text.
  virtual Status delete_password(std::string_view service, std::string_view account) = 0;
};

}  // namespace quimbly::platform
