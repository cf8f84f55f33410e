/*
 * Starts and drops the single reminder clock under a lock, moving a stopped clock out first so
 * that its destructor runs after the lock is released.
 */
#include "reminders/switch.h"

namespace quimbly::reminders {

Status Switch::set(bool turn_on) {
  on.store(turn_on, std::memory_order_release);
  std::unique_ptr<Clock> stopped;
  {
    std::lock_guard guard(mutex_);
    if (!turn_on) {
      stopped = std::move(running_);
    } else {
      QUIMBLY_TRY(recipient_->ready());
      if (!running_ && clock_) {
        running_ = QUIMBLY_TRY(Clock::start(
            {.clock = *clock_, .companion_dir = companion_dir_, .recipient = *recipient_, .tasks = tasks_.get()}, alarm));
      }
    }
  }
  // Dropped outside the lock: the drop waits for a pass under way.
  stopped.reset();
  return ok();
}

void Switch::stop() {
  // Declared before the guard, so it is destroyed after it: the lock is already free when the
  // clock is dropped.
  std::unique_ptr<Clock> stopped;
  {
    std::lock_guard guard(mutex_);
    stopped = std::move(running_);
  }
}

}  // namespace quimbly::reminders
