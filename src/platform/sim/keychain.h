// A keychain in memory, for tests and the headless program: items live as long as the object.
//
// Tests can make one kind of operation fail (`fail`), to see what the callers leave behind when the
// keychain goes wrong half way through their work.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/keychain.h"

namespace quimbly::platform::sim {

class Keychain final : public platform::Keychain {
 public:
  enum class Operation { set, get, remove };

  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override;
  Result<std::string> get_password(std::string_view service, std::string_view account) override;
  Status delete_password(std::string_view service, std::string_view account) override;

  // From now on every `operation` fails with `error` (kKeychainUnavailable, or any other text) and
  // changes nothing; none: it works again.
  void fail(Operation operation, std::optional<std::string> error);

  // Number of items stored now.
  std::size_t size() const;

  // The accounts of `service` that hold an item, in ascending byte order.
  std::vector<std::string> accounts(std::string_view service) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::map<Operation, std::string> failures_;
};

}  // namespace quimbly::platform::sim
