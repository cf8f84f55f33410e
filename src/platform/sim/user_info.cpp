/*
 * Holds the user's languages and idle time for tests: each getter returns a copy of what its
 * setter last stored, under one shared mutex.
 */
#include "platform/sim/user_info.h"

namespace quimbly::platform::sim {

std::vector<std::string> UserInfo::preferred_languages() const {
  std::lock_guard lock(mutex_);
  return languages_;
}

std::optional<double> UserInfo::idle_seconds() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void UserInfo::set_languages(std::vector<std::string> languages) {
  std::lock_guard lock(mutex_);
  languages_ = std::move(languages);
}

void UserInfo::set_idle_seconds(std::optional<double> seconds) {
  std::lock_guard lock(mutex_);
  idle_ = seconds;
}

}  // namespace quimbly::platform::sim
