/*
 * Wraps each keychain call in a scope object that counts it as open, so the pages are told only
 * when the count leaves zero and when it returns there. The mutex covers just the count and the
 * sending; the forwarded call runs without it.
 */
#include "keychain_watch/keychain_watch.h"

namespace quimbly::keychain_watch {

class Watched::Open {
 public:
  explicit Open(Watched& watched) : watched_(watched) {
    std::lock_guard guard(watched_.mutex_);
    // Sent under the lock, so that the pages hear the starts and ends in the order they happened.
    if (watched_.open_++ == 0) (void)watched_.pages_.emit_all(kEvent, json::Record(true));
  }
  ~Open() {
    std::lock_guard guard(watched_.mutex_);
    // Runs once the call's result is ready, or when it throws. Two overlapping calls take the
    // count through 1, 2, 1, 0, and only the last step sends false.
    if (--watched_.open_ == 0) (void)watched_.pages_.emit_all(kEvent, json::Record(false));
  }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;

 private:
  Watched& watched_;
};

Status Watched::set_password(std::string_view service, std::string_view account, std::string_view secret) {
  Open open(*this);
  return keychain_.set_password(service, account, secret);
}

Result<std::string> Watched::get_password(std::string_view service, std::string_view account) {
  Open open(*this);
  return keychain_.get_password(service, account);
}

Status Watched::delete_password(std::string_view service, std::string_view account) {
  Open open(*this);
  return keychain_.delete_password(service, account);
}

}  // namespace quimbly::keychain_watch
