/*
 * Fallbacks for a backend that does not override them: framing is built from its other calls,
 * while rounded corners and overlays only return an error.
 */
#include "platform/windows.h"

#include <cmath>

namespace quimbly::platform {

Status Windows::set_frame(std::string_view label, LogicalPosition position, LogicalSize size) {
  const double scale = QUIMBLY_TRY(scale_factor(label));
  // Rounds halves away from zero: at scale 1.5, x = -101 becomes -152.
  QUIMBLY_TRY(set_outer_position(label, PhysicalPosition{static_cast<std::int32_t>(std::lround(position.x * scale)),
                                                         static_cast<std::int32_t>(std::lround(position.y * scale))}));
  // Takes logical pixels, so no scaling; a failure here leaves the window already moved.
  return set_inner_size(label, size);
}

Status Windows::set_corner_radius(std::string_view, double) {
  return fail("rounded corners are not supported by this desktop");
}

Status Windows::set_overlay(std::string_view) { return fail("overlay windows are not supported by this desktop"); }

}  // namespace quimbly::platform
