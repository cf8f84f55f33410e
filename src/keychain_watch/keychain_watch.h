// The keychain as the pages see it: a keychain that forwards every call to the system's and tells the
// pages while calls are open, so that a page whose action waits on the keychain (a desktop keyring
// asking the user for its password) can say so instead of only "working".
//
// Every page hears "keychain-waiting" true when a call starts while none is open, and false when the
// last open call ends; the events follow one another in that order. The pages decide how long a call
// must stay open before they mention it: most calls end at once.
//
// Threads: every method may be called from any thread; the calls themselves run concurrently, as the
// forwarded keychain allows.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/keychain.h"
#include "platform/page_channel.h"

namespace quimbly::keychain_watch {

inline constexpr std::string_view kEvent = "keychain-waiting";

class Watched final : public platform::Keychain {
 public:
  // Both must outlive this object.
  Watched(platform::Keychain& keychain, platform::PageChannel& pages) : keychain_(keychain), pages_(pages) {}

  // Each: the forwarded keychain's answer, unchanged.
  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<std::string> get_password(std::string_view service, std::string_view account) override;
  Status delete_password(std::string_view service, std::string_view account) override;

 private:
  // Counts one call as open while it lives.
  class Open;

  platform::Keychain& keychain_;
  platform::PageChannel& pages_;
  std::mutex mutex_;
  std::size_t open_ = 0;  // guarded by mutex_
};

}  // namespace quimbly::keychain_watch
