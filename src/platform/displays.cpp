/*
 * Picks the display a window belongs to by comparing rectangles in 64-bit arithmetic, first by the
 * window's centre, then by shared area.
 */
#include "platform/displays.h"

#include <algorithm>
#include <cstdint>

namespace quimbly::platform {
namespace {

// The length two spans share along one axis.
std::int64_t overlap(std::int64_t a, std::int64_t a_size, std::int64_t b, std::int64_t b_size) {
  // Spans 0 to 100 and 80 to 180 share 100 - 80 = 20. Spans apart come out negative and are raised
  // to 0, else two negatives would multiply to a positive area.
  return std::max<std::int64_t>(0, std::min(a + a_size, b + b_size) - std::max(a, b));
}

}  // namespace

std::optional<Display> most_overlapped(const std::vector<Display>& displays, PhysicalPosition position, PhysicalSize size) {
  std::optional<Display> best;
  std::int64_t best_area = 0;
  for (const auto& display : displays) {
    const std::int64_t area = overlap(position.x, size.width, display.position.x, display.size.width) *
                              overlap(position.y, size.height, display.position.y, display.size.height);
    if (area > best_area) {
      best_area = area;
      best = display;
    }
  }
  return best;
}

std::optional<Display> display_under(const std::vector<Display>& displays, PhysicalPosition position, PhysicalSize size) {
  const std::int64_t cx = std::int64_t{position.x} + size.width / 2, cy = std::int64_t{position.y} + size.height / 2;
  for (const auto& display : displays) {
    // Right and bottom edges are exclusive: x = 1920 is outside a display 1920 wide at 0.
    if (cx >= display.position.x && cx < std::int64_t{display.position.x} + display.size.width &&
        cy >= display.position.y && cy < std::int64_t{display.position.y} + display.size.height) {
      return display;
    }
  }
  return most_overlapped(displays, position, size);
}

}  // namespace quimbly::platform
