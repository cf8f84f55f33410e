// A keychain chosen when it is first used rather than when the program starts. Finding out which
// keychain the desktop offers asks the session bus for a Secret Service (a round trip at least, and
// the start of the service where the bus starts it on demand); the pet's first frame does not wait
// for that, and the self-check asks it on its own thread, within its time limit.
//
// Threads: every method may be called from any thread; the first callers wait for one of them to
// choose, and the choice is made once.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/keychain.h"

namespace quimbly::platform {

class FirstUseKeychain final : public Keychain {
 public:
  // `choose` answers the keychain to use, which outlives this object; it is called at the first call.
  explicit FirstUseKeychain(std::function<Keychain&()> choose);

  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<std::string> get_password(std::string_view service, std::string_view account) override;
  Status delete_password(std::string_view service, std::string_view account) override;

 private:
  Keychain& chosen();

  std::function<Keychain&()> choose_;
  std::once_flag once_;
  Keychain* chosen_ = nullptr;
};

}  // namespace quimbly::platform
