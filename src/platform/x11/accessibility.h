// Accessibility on a Linux desktop through AT-SPI: trusted when the accessibility bus answers on the
// session bus; the focused element is searched in the application's tree, a password field's text is
// never read. It needs no X connection.
#pragma once

#include <chrono>
#include <optional>

#include "platform/accessibility.h"

namespace quimbly::platform::x11 {

class AtSpiAccessibility final : public platform::Accessibility {
 public:
  // Whether the accessibility bus answers: the session bus knows its address (org.a11y.Bus, started on
  // demand where the desktop installs it). No session bus, or no answer within a second: no.
  bool accessibility_trusted() const override;
  // The same: the desktop has no switch to offer.
  bool request_accessibility() override;
  // The focused element of the application of process `pid`: the element in its tree that has the
  // focused state, with its first selected range of text. A password field gives no text. None when
  // the bus is not there, the application is not on it or has no focused element, or the answer does
  // not come within `timeout`.
  //
  // AT-SPI's library keeps one connection for the process, is not thread-safe and makes some calls of
  // its own without a time limit (finding the bus, joining it, asking a connection's process). So every
  // call runs on one thread of the process kept for AT-SPI alone, and the caller waits for it at most
  // `timeout`, counting the wait for another caller's turn (each call inside is bounded by it too): a
  // bus that stops answering costs each caller its bound, never more.
  std::optional<FocusedElement> focused_element(Pid pid, std::chrono::milliseconds timeout) override;
};

}  // namespace quimbly::platform::x11
