// The pointer of the desktop session: where it is, whether its left button is down, and a drag counter
// that changes whenever a drag starts anywhere on the desktop.
//
// `sim::PointerSource` (sim/pointer.h) is scripted by tests; the X11 backend (x11/pointer.h) queries
// the pointer, counts new owners of the drag-and-drop selection and hears the pointer's raw movements,
// so that a caller at rest need not poll a still pointer.
//
// Threads: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>

namespace quimbly::platform {

struct Pointer {
  double x = 0;  // logical pixels from the left of the desktop
  double y = 0;  // logical pixels down from the top of the first display
  bool left_pressed = false;
  // Changes whenever a drag starts anywhere on the desktop.
  std::int64_t drag_sequence = 0;
  bool operator==(const Pointer&) const = default;
};

class PointerSource {
 public:
  virtual ~PointerSource() = default;

  virtual Pointer pointer() const = 0;

  // Arms `moved` to be called once, on some other thread, at the pointer's next movement or button
  // change, and answers true; false where this source cannot tell (the caller polls). A later call
  // replaces the armed one; an empty `moved` disarms it, and once that call returns no earlier `moved`
  // runs any more.
  virtual bool notify_next_activity(std::function<void()> moved) {
    (void)moved;
    return false;
  }
};

}  // namespace quimbly::platform
