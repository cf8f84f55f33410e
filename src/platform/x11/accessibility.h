// The focused element of another application through AT-SPI, for `X11Session`.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/session.h"

namespace quimbly::platform {

class Accessibility {
 public:
  // Whether the accessibility bus answers: the session bus knows its address (org.a11y.Bus, started on
  // demand where the desktop installs it). No session bus, or no answer within a second: no.
  bool available() const;
  // The focused element of the application of process `pid`: the element in its tree that has the
  // focused state, with its first selected range of text. A password field gives no text. None when
  // the bus is not there, the application is not on it or has no focused element, or it does not
  // answer within `timeout` (each call to it is bounded by `timeout`).
  std::optional<FocusedElement> focused_element(Pid pid, std::chrono::milliseconds timeout);

 private:
  // AT-SPI's library keeps one connection for the process and is not thread-safe.
  std::mutex mutex_;
  bool initialized_ = false;
};

}  // namespace quimbly::platform
