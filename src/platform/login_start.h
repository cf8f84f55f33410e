// Starting the program when the user logs in.
//
// `main` picks the desktop's way (platform/linux/xdg_autostart.h: an XDG autostart entry); tests use
// sim::LoginStart.
//
// Threads: every method may be called from any thread; concurrent changes end with one of them in
// place, never a mix.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace quimbly::platform {

class LoginStart {
 public:
  virtual ~LoginStart() = default;

  // From the next login on, the desktop starts the program with `arguments` after its own path. An
  // earlier setting is replaced, also one the user switched off elsewhere. Error: the system's text.
  virtual Status enable(const std::vector<std::string>& arguments) = 0;

  // The desktop no longer starts the program at login; when it did not, nothing happens. Error: the
  // system's text.
  virtual Status disable() = 0;

  // Whether the desktop starts the program at the next login. Error: the system's text when that cannot
  // be told.
  virtual Result<bool> is_enabled() = 0;
};

}  // namespace quimbly::platform
