// The user of the X11 session: the screen-saver extension's idle time (none where the server lacks
// it), and the languages the source given at construction answers (the operating system's).
//
// Threads: every method may be called from any thread.
#pragma once

#include <functional>
#include <string>

#include "platform/user_info.h"

namespace quimbly::platform::x11 {

class Connection;

class X11UserInfo final : public platform::UserInfo {
 public:
  // The session's languages, most preferred first, joined by ",".
  using LanguagesSource = std::function<std::string()>;

  // `languages` answers `preferred_languages` (none: the session names no languages); `connection`
  // outlives this.
  X11UserInfo(Connection& connection, LanguagesSource languages);

  std::vector<std::string> preferred_languages() const override;
  std::optional<double> idle_seconds() const override;

 private:
  Connection& connection_;
  LanguagesSource languages_;
  bool has_screensaver_ = false;
};

}  // namespace quimbly::platform::x11
