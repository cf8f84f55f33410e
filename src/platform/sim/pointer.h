// The pointer of a desktop in memory, set by tests; a test starts a drag to make the drag counter grow.
//
// Thread-safe: every method locks.
#pragma once

#include <mutex>

#include "platform/pointer.h"

namespace quimbly::platform::sim {

class PointerSource final : public platform::PointerSource {
 public:
  // ---- platform::PointerSource ----
  Pointer pointer() const override;

  // ---- What tests script ----

  // Moves the pointer and sets its button; the drag sequence is kept.
  void set_pointer(Pointer pointer);
  // A drag starts somewhere: the drag sequence grows.
  void start_drag();

 private:
  mutable std::mutex mutex_;
  Pointer pointer_;
};

}  // namespace quimbly::platform::sim
