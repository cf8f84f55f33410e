// The user of a desktop in memory, set by tests: the preferred languages (none at first) and the idle
// time (none at first: this desktop has no idle source).
//
// Thread-safe: every method locks.
#pragma once

#include <mutex>

#include "platform/user_info.h"

namespace quimbly::platform::sim {

class UserInfo final : public platform::UserInfo {
 public:
  // ---- platform::UserInfo ----
  std::vector<std::string> preferred_languages() const override;
  std::optional<double> idle_seconds() const override;

  // ---- What tests script ----

  void set_languages(std::vector<std::string> languages);
  // The idle time to report; none: this desktop has no idle source.
  void set_idle_seconds(std::optional<double> seconds);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> languages_;
  std::optional<double> idle_;
};

}  // namespace quimbly::platform::sim
