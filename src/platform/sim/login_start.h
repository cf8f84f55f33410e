// Stand-in of the login start: keeps whether it is on and with which arguments, and can be made to
// fail. Thread-safe.
#pragma once

#include <mutex>
#include <optional>

#include "platform/login_start.h"

namespace quimbly::platform::sim {

class LoginStart final : public platform::LoginStart {
 public:
  Status enable(const std::vector<std::string>& arguments) override;
  Status disable() override;
  Result<bool> is_enabled() override;

  // The arguments of the current login start, none when off.
  std::optional<std::vector<std::string>> arguments() const;
  // From now on every call fails with `text`; std::nullopt lets them succeed again.
  void refuse(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> arguments_;
  std::optional<std::string> refusal_;
};

}  // namespace quimbly::platform::sim
