// Positions and sizes on the desktop.
//
// Physical pixels are device pixels; logical pixels are physical pixels divided by the scale factor of
// the display the window is on. The desktop is one plane of logical points: a display's physical
// position is its logical origin times its own scale factor, and the pointer's physical position is its
// logical point times the primary display's scale factor (one scale for all displays makes both plain
// device pixels).
#pragma once

#include <cstdint>

namespace quimbly::platform {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// A window's or a display's box in physical pixels: its top-left corner and its size.
struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

}  // namespace quimbly::platform
