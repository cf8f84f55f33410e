// A keychain in memory, for tests and the headless program: items live as long as the object.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/keychain.h"

namespace quimbly::platform::sim {

class Keychain final : public platform::Keychain {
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

}  // namespace quimbly::platform::sim
