#include "platform/sim/pointer.h"

namespace quimbly::platform::sim {

Pointer PointerSource::pointer() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

void PointerSource::set_pointer(Pointer pointer) {
  std::lock_guard lock(mutex_);
  const std::int64_t drags = pointer_.drag_sequence;
  pointer_ = pointer;
  pointer_.drag_sequence = drags;
}

void PointerSource::start_drag() {
  std::lock_guard lock(mutex_);
  ++pointer_.drag_sequence;
}

}  // namespace quimbly::platform::sim
