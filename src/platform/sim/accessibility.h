// Accessibility over the applications in memory (sim/applications.h): the focused element a test gave
// each application. It starts trusted.
//
// Thread-safe: every method locks.
#pragma once

#include <mutex>

#include "platform/accessibility.h"
#include "platform/sim/applications.h"

namespace quimbly::platform::sim {

class Accessibility final : public platform::Accessibility {
 public:
  // `applications` outlives this.
  explicit Accessibility(const Applications& applications);

  // ---- platform::Accessibility ----
  bool accessibility_trusted() const override;
  bool request_accessibility() override;
  std::optional<FocusedElement> focused_element(Pid pid, std::chrono::milliseconds timeout) override;

  // ---- What tests script ----

  // Whether accessibility is on for this program; `request_accessibility` counts the requests.
  void set_trusted(bool trusted);
  int accessibility_requests() const;

 private:
  const Applications& applications_;
  mutable std::mutex mutex_;
  bool trusted_ = true;
  int access_requests_ = 0;
};

}  // namespace quimbly::platform::sim
