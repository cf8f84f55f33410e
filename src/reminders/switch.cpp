#include "reminders/switch.h"

namespace quimbly::reminders {

Status Switch::set(bool turn_on) {
  on.store(turn_on, std::memory_order_release);
  std::unique_ptr<Clock> stopped;
  {
    std::lock_guard guard(mutex_);
    if (!turn_on) {
      stopped = std::move(clock_);
    } else {
      if (ready_) QUIMBLY_TRY(ready_());
      if (!clock_ && clock_plugs_) clock_ = QUIMBLY_TRY(Clock::start(clock_plugs_(), alarm));
    }
  }
  // Dropped outside the lock: the drop waits for a pass under way.
  stopped.reset();
  return ok();
}

void Switch::stop() {
  std::unique_ptr<Clock> stopped;
  {
    std::lock_guard guard(mutex_);
    stopped = std::move(clock_);
  }
}

}  // namespace quimbly::reminders
