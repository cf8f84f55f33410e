/*
 * Combines a trust switch and a request counter held here with the focused element stored in the
 * applications object, which is read afresh on each question.
 */
#include "platform/sim/accessibility.h"

namespace quimbly::platform::sim {

Accessibility::Accessibility(const Applications& applications) : applications_(applications) {}

bool Accessibility::accessibility_trusted() const {
  std::lock_guard lock(mutex_);
  return trusted_;
}

bool Accessibility::request_accessibility() {
  std::lock_guard lock(mutex_);
  // Counted whether or not trust is on; asking never changes the switch.
  ++access_requests_;
  return trusted_;
}

std::optional<FocusedElement> Accessibility::focused_element(Pid pid, std::chrono::milliseconds) {
  {
    // The lock ends before the applications are asked, so the two objects' mutexes are never held
    // together.
    std::lock_guard lock(mutex_);
    if (!trusted_) return std::nullopt;
  }
  auto application = applications_.find(pid);
  if (!application) return std::nullopt;
  return application->focused;
}

void Accessibility::set_trusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

int Accessibility::accessibility_requests() const {
  std::lock_guard lock(mutex_);
  return access_requests_;
}

}  // namespace quimbly::platform::sim
