// Accessibility: reading the focused element of another application and its selected text.
//
// `sim::Accessibility` (sim/accessibility.h) answers from the applications in memory that tests script;
// the Linux backend (x11/accessibility.h) asks AT-SPI.
//
// Threads: every method may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/pid.h"

namespace quimbly::platform {

// The focused element of an application, as accessibility reports it.
struct FocusedElement {
  bool is_password = false;               // a password field: its text is never handed out
  std::optional<std::string> selected_text;  // none when the element exposes no selection
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // Whether the desktop lets this program read other applications' elements.
  virtual bool accessibility_trusted() const = 0;
  // The same, asking the desktop to offer the user the switch where it can.
  virtual bool request_accessibility() = 0;
  // The focused element of application `pid`, or none when it has none, the application does not
  // answer within `timeout`, or accessibility is off.
  virtual std::optional<FocusedElement> focused_element(Pid pid, std::chrono::milliseconds timeout) = 0;
};

}  // namespace quimbly::platform
