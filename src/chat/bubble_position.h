// Where the speech bubble stands: beside the pet, above it when there is room, else below it,
// centred on the pet and kept inside the work area of the pet's display, never over the focus clock
// that may hang beside the pet. After each move the bubble page is told on which side it is, where the
// pet's centre lies from the bubble's left edge and how tall it may grow ("bubble-anchor").
//
// All geometry is physical pixels unless called logical. `layout::bubble_anchor` is the pure
// geometry; `place` reads the windows and the displays and moves the bubble.
//
// Threads: `place` runs on any thread; it holds no lock of its own. Window queries and the move go
// through the shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/geometry.h"
#include "platform/shell_parts.h"

namespace quimbly::chat::bubble_position {

// The bubble page's event after each placement: {"maxHeight", "side": "above" | "below", "x"}, `x`
// and `maxHeight` in logical pixels.
inline constexpr std::string_view kAnchorEvent = "bubble-anchor";
// Room the bubble wants on its side at least, in logical pixels, whatever its present height.
inline constexpr double kMinimumRoom = 340;
// The bubble's height limits, logical pixels: `maxHeight` stays within them.
inline constexpr double kMinHeight = 40;
inline constexpr double kMaxHeight = 650;
// The size the clipboard history panel gives the bubble while it is open in it, logical pixels.
inline constexpr platform::LogicalSize kPanelSize{448, 340};

namespace layout {

using Rect = platform::PhysicalRect;

struct Placement {
  std::int32_t x = 0;  // the bubble's top-left corner
  std::int32_t y = 0;
  bool above = true;
  double offset = 0;  // the anchor's horizontal centre from the bubble's left edge
  bool operator==(const Placement&) const = default;
};

// The bubble of `bubble_width` × `bubble_height` beside `anchor` inside `work`:
//   need = max(bubble height, minimum room); room above = anchor top − work top, clamped to 0..work
//   height; above when that is ≥ need, else below when the room below (work bottom − anchor bottom,
//   clamped the same way) is ≥ need, else the side with more room (above on a tie).
//   Above: y = max(work top, anchor top − bubble height). Below: y = anchor bottom, clamped to
//   work top .. max(work top, work bottom − bubble height).
//   x = anchor centre − bubble width / 2, rounded half away from zero, clamped to work left ..
//   max(work left, work right − bubble width); offset = anchor centre − x.
Placement bubble_anchor(std::int32_t anchor_x, std::int32_t anchor_y, std::uint32_t anchor_width,
                        std::uint32_t anchor_height, std::uint32_t bubble_width, std::uint32_t bubble_height,
                        std::uint32_t minimum_room, const Rect& work);

}  // namespace layout

// What placement asks of the pet's neighbours. Each answer as given here is a neighbour that is not
// there: no clipboard panel open, no full clock face, no held files; the program's side overrides what
// it has.
class Neighbours {
 public:
  virtual ~Neighbours() = default;
  // The clipboard history panel is open in the bubble; and open centred on the screen.
  virtual bool panel_active() const { return false; }
  virtual bool panel_centered() const { return false; }
  // The focus clock's full face, centred in the clock window; none: the whole clock window.
  virtual std::optional<platform::PhysicalSize> clock_face() const { return std::nullopt; }
  // The pet's own cell inside a pet window grown to show held files; none: the whole pet window.
  virtual std::optional<platform::PhysicalRect> held_pet() const { return std::nullopt; }
};

// The rectangle the bubble stands against: the pet (its cell when the window holds files, else its
// window), with the clock window when it is visible (its face only when `neighbours` gives one). None when there is no pet window. Any failure to read
// the clock leaves the pet alone.
std::optional<layout::Rect> anchor(const platform::Windows& windows, const Neighbours& neighbours);

// Moves the bubble beside the pet and sends "bubble-anchor" to it:
//   nothing while the clipboard panel is open centred; nothing without a pet window, a bubble window
//   or a display holding the pet (the display under the pet window's centre, else the one it overlaps
//   most); else the bubble's size (its window's, or the panel's while it is open, at the display's
//   scale rounded), minimum room trunc(340 × the bubble's scale), `layout::bubble_anchor` on the
//   display's work area; a bubble taller than maxHeight = floor(room on the chosen side / scale) within
//   40..650 is cut to it and stands against the pet (or its clock) on that side; the move, and the
//   event with x = offset / scale and maxHeight.
// Errors: the shell's texts of the bubble's scale, size and move and of the emit; the event is sent
// only after the move.
Status place(platform::WindowsDisplaysAndPages desk, const Neighbours& neighbours = Neighbours());

}  // namespace quimbly::chat::bubble_position
