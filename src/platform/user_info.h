// What the desktop session tells about its user: the languages they prefer and how long since their
// last input.
//
// `sim::UserInfo` (sim/user_info.h) is scripted by tests; the X11 backend (x11/user_info.h) asks the
// screen-saver extension for the idle time and the operating system for the languages.
//
// Threads: every method may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quimbly::platform {

class UserInfo {
 public:
  virtual ~UserInfo() = default;

  // The user's preferred languages, most preferred first ("zh_CN", "en").
  virtual std::vector<std::string> preferred_languages() const = 0;
  // Seconds since the last keyboard or pointer input, or none when this desktop cannot tell.
  virtual std::optional<double> idle_seconds() const = 0;
};

}  // namespace quimbly::platform
