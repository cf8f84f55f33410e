// The pointer of a desktop in memory, set by tests; a test starts a drag to make the drag counter grow.
//
// Thread-safe: every method locks.
#pragma once

#include <functional>
#include <mutex>

#include "platform/pointer.h"

namespace quimbly::platform::sim {

class PointerSource final : public platform::PointerSource {
 public:
  // ---- platform::PointerSource ----
  Pointer pointer() const override;
  // Answers false (the caller polls) unless a test has called `hear_activity`.
  bool notify_next_activity(std::function<void()> moved) override;

  // ---- What tests script ----

  // From now on the pointer's movements are heard: `set_pointer` calls the armed `moved`.
  void hear_activity();
  // True while a `moved` is armed.
  bool armed() const;
  // Moves the pointer and sets its button; the drag sequence is kept.
  void set_pointer(Pointer pointer);
  // A drag starts somewhere: the drag sequence grows.
  void start_drag();

 private:
  mutable std::mutex mutex_;
  Pointer pointer_;
  bool heard_ = false;
  std::function<void()> moved_;
};

}  // namespace quimbly::platform::sim
