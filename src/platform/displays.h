// The displays (monitors) of the desktop and the pointer on them.
//
// Threads: every method may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace quimbly::platform {

// One display of the desktop, in physical pixels.
struct Display {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;  // the area left free by panels and docks
  PhysicalSize work_size;
  double scale_factor = 1.0;
  bool is_primary = false;
  bool operator==(const Display&) const = default;
};

class Displays {
 public:
  virtual ~Displays() = default;

  // The displays, the primary one first.
  virtual std::vector<Display> displays() const = 0;
  // The pointer, in physical pixels of the desktop.
  virtual PhysicalPosition pointer_position() const = 0;
};

// The display that a window at `position` of `size` overlaps most; none when it overlaps none. Of
// displays it overlaps equally, the first.
std::optional<Display> most_overlapped(const std::vector<Display>& displays, PhysicalPosition position, PhysicalSize size);

// The display a window at `position` of `size` is on: the one under its centre, else the one it
// overlaps most.
std::optional<Display> display_under(const std::vector<Display>& displays, PhysicalPosition position, PhysicalSize size);

}  // namespace quimbly::platform
