// The user's X11 session, every part of it on one X connection with an event thread of its own (it
// needs no toolkit main loop): the applications (applications.h), accessibility through AT-SPI
// (accessibility.h), the clipboard (clipboard.h), synthetic keys (synthetic_keys.h), the pointer
// (pointer.h) and the user's languages and idle time (user_info.h). `main` opens it and hands each
// part to what uses it.
//
// Threads: every part may be used from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/x11/accessibility.h"
#include "platform/x11/applications.h"
#include "platform/x11/clipboard.h"
#include "platform/x11/pointer.h"
#include "platform/x11/synthetic_keys.h"
#include "platform/x11/user_info.h"

namespace quimbly::platform::x11 {

class Connection;

class X11Session {
 public:
  using LanguagesSource = X11UserInfo::LanguagesSource;

  // Opens the display `display_name` (empty: $DISPLAY) and starts the event thread; `languages` answers
  // `preferred_languages` (none: the session names no languages). Fails with the reason when the
  // display cannot be opened or lacks the XFixes extension.
  static Result<std::unique_ptr<X11Session>> open(const std::string& display_name = "",
                                                  LanguagesSource languages = {});
  // Stops the event thread, then closes the connection.
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

 private:
  explicit X11Session(std::unique_ptr<Connection> connection, LanguagesSource languages);

  // First made, last gone: the parts use it.
  std::unique_ptr<Connection> connection_;

 public:
  X11Applications applications;
  AtSpiAccessibility accessibility;
  X11Clipboard clipboard;
  X11SyntheticKeys synthetic_keys;
  X11Pointer pointer;
  X11UserInfo user_info;
};

}  // namespace quimbly::platform::x11
