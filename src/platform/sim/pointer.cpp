/*
 * Keeps one pointer state and at most one armed callback behind a mutex. Arming works only after
 * activity has been declared audible; a later change of position or button then fires the callback
 * once and disarms it.
 */
#include "platform/sim/pointer.h"

#include <utility>

namespace quimbly::platform::sim {

Pointer PointerSource::pointer() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

bool PointerSource::notify_next_activity(std::function<void()> moved) {
  std::lock_guard lock(mutex_);
  if (!heard_) return false;
  moved_ = std::move(moved);
  return true;
}

void PointerSource::hear_activity() {
  std::lock_guard lock(mutex_);
  heard_ = true;
}

bool PointerSource::armed() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(moved_);
}

void PointerSource::set_pointer(Pointer pointer) {
  std::lock_guard lock(mutex_);
  const std::int64_t drags = pointer_.drag_sequence;
  // The drag sequence is left out of the comparison, so a differing counter alone fires nothing.
  const bool changed = !(pointer.x == pointer_.x && pointer.y == pointer_.y && pointer.left_pressed == pointer_.left_pressed);
  pointer_ = pointer;
  pointer_.drag_sequence = drags;
  // Called under the lock, as the X11 backend does, so that disarming waits for a call under way.
  if (changed && moved_) std::exchange(moved_, nullptr)();
}

void PointerSource::start_drag() {
  std::lock_guard lock(mutex_);
  ++pointer_.drag_sequence;
}

}  // namespace quimbly::platform::sim
