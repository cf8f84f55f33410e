// The pointer of the desktop session: where it is, whether its left button is down, and a drag counter
// that changes whenever a drag starts anywhere on the desktop.
//
// `sim::PointerSource` (sim/pointer.h) is scripted by tests; the X11 backend (x11/pointer.h) queries
// the pointer and counts new owners of the drag-and-drop selection.
//
// Threads: every method may be called from any thread.
#pragma once

#include <cstdint>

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
};

}  // namespace quimbly::platform
