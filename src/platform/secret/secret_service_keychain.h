// The desktop's keychain over the freedesktop Secret Service (GNOME Keyring, KeePassXC, KWallet's
// bridge), through libsecret. Items are stored in the default collection, which the desktop keeps on
// disk and unlocks at login, so they survive a restart of the machine.
//
// Each item carries two attributes, "service" and "account", under the schema
// "app.quimbly.desktop.Keychain"; its secret is the text as given (content type text/plain).
#pragma once

#include <mutex>

#include "platform/keychain.h"

namespace quimbly::platform::secret {

class SecretServiceKeychain final : public Keychain {
 public:
  // Whether a Secret Service answers on the session bus now (starting one by D-Bus activation where
  // the session offers it). Blocks for at most the bus's call timeout.
  static bool answers();

  // Errors: kKeychainUnavailable when no Secret Service can be reached or it refuses a session;
  // kNoKeychainEntry for a missing item (get, delete); kNoDefaultCollection for a store that failed
  // while the service has no default collection (creating one takes the desktop's prompt, which the
  // service could not show or the user dismissed); otherwise the service's own text.
  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<std::string> get_password(std::string_view service, std::string_view account) override;
  Status delete_password(std::string_view service, std::string_view account) override;

 private:
  // libsecret's synchronous calls run a main loop of their own; one at a time keeps them apart.
  std::mutex mutex_;
};

}  // namespace quimbly::platform::secret
