/*
 * Places the bubble window against the pet and tells its page the outcome. `place` gets the
 * rectangle to stand against from `anchor`, picks the pet's display, and hands physical sizes to
 * the pure `bubble_anchor`, which chooses the side and the corner. A bubble too tall for that side
 * is then shrunk and its top edge worked out again before the move. Nothing is kept between calls,
 * so a change of the pet's or the bubble's size takes effect only when `place` runs again.
 */
#include "chat/bubble_position.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "platform/window_labels.h"

namespace quimbly::chat::bubble_position {
namespace layout {

// Example: an anchor of 128 × 128 at (1700, 800), a bubble of 320 × 140, minimum room 340 and a
// work area of 1920 × 1040 at the origin. The room above, 800, covers the needed 340, so y = 800 −
// 140 = 660. The centre is 1764, which gives x = 1604, clamped to 1920 − 320 = 1600, and offset
// 164.
Placement bubble_anchor(std::int32_t anchor_x, std::int32_t anchor_y, std::uint32_t anchor_width,
                        std::uint32_t anchor_height, std::uint32_t bubble_width, std::uint32_t bubble_height,
                        std::uint32_t minimum_room, const Rect& work) {
  // 64-bit throughout: sums of 32-bit positions and sizes do not overflow.
  const std::int64_t ax = anchor_x, ay = anchor_y, aw = anchor_width, ah = anchor_height;
  const std::int64_t bw = bubble_width, bh = bubble_height;
  const std::int64_t wx = work.x, wy = work.y, ww = work.width, wh = work.height;

  // Up to `minimum_room` the bubble's height has no say in the side, so a short answer that grows
  // does not jump across the pet.
  const std::int64_t need = std::max<std::int64_t>(bh, minimum_room);
  const std::int64_t room_above = std::clamp<std::int64_t>(ay - wy, 0, wh);
  bool above = room_above >= need;
  if (!above) {
    const std::int64_t room_below = std::clamp<std::int64_t>((wy + wh) - (ay + ah), 0, wh);
    // When neither side has enough, the larger wins: 250 above against 222 below, with 340 needed,
    // goes above.
    above = room_below >= need ? false : room_above >= room_below;
  }
  // The inner `max` keeps the upper bound from falling under the lower one when the bubble is
  // taller than the work area; `std::clamp` is undefined for such bounds.
  const std::int64_t y = above ? std::max(wy, ay - bh) : std::clamp(ay + ah, wy, std::max(wy, wy + wh - bh));

  const double centre = static_cast<double>(ax) + static_cast<double>(aw) / 2.0;
  const auto rounded = static_cast<std::int64_t>(std::round(centre - static_cast<double>(bw) / 2.0));  // halves away from 0
  const std::int64_t x = std::clamp(rounded, wx, std::max(wx, wx + ww - bw));
  // Measured from the clamped x, so it still marks the anchor's centre when a screen edge has
  // pushed the bubble sideways.
  return {.x = static_cast<std::int32_t>(x), .y = static_cast<std::int32_t>(y), .above = above,
          .offset = centre - static_cast<double>(x)};
}

}  // namespace layout

namespace {

using platform::Display;
using platform::PhysicalPosition;
using platform::PhysicalSize;

std::optional<layout::Rect> window_rect(const platform::Windows& windows, std::string_view label) {
  auto position = windows.outer_position(label);
  // The pet, the clock and the bubble are frameless: their outer size is their inner size.
  auto size = windows.inner_size(label);
  if (!position || !size) return std::nullopt;
  return layout::Rect{position->x, position->y, size->width, size->height};
}

// The sums are taken in 64 bits because x + width can pass the 32-bit range. Spans 100..228 and
// 240..330 give left 100 and width 230.
layout::Rect bounding_box(const layout::Rect& a, const layout::Rect& b) {
  const std::int64_t left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  const std::int64_t right = std::max<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
  const std::int64_t bottom = std::max<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
  return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::uint32_t>(right - left),
          static_cast<std::uint32_t>(bottom - top)};
}

// The floor at 0 comes before the cast, since converting a negative double to an unsigned type is
// undefined. 448 at scale 1.25 gives 560.
std::uint32_t physical(double logical, double scale) {
  return static_cast<std::uint32_t>(std::max(0.0, std::round(logical * scale)));
}

}  // namespace

std::optional<layout::Rect> anchor(const platform::Windows& windows, const Neighbours& neighbours) {
  auto pet = window_rect(windows, window_labels::kPet);
  if (!pet) return std::nullopt;
  // The cell replaces the whole window, so a window grown for files does not push the bubble away
  // from the pet itself.
  if (auto cell = neighbours.held_pet()) pet = cell;
  auto visible = windows.is_visible(window_labels::kClock);
  if (!visible || !*visible) return pet;
  auto clock = window_rect(windows, window_labels::kClock);
  if (!clock) return pet;
  if (auto face = neighbours.clock_face()) {
    // Both shifts need the window's old size, so they come before width and height are
    // overwritten. The casts to signed let a face larger than the window give a negative shift
    // instead of wrapping. A face 120 wide in a window of 200 moves x by 40.
    clock->x += (static_cast<std::int32_t>(clock->width) - static_cast<std::int32_t>(face->width)) / 2;
    clock->y += (static_cast<std::int32_t>(clock->height) - static_cast<std::int32_t>(face->height)) / 2;
    clock->width = face->width;
    clock->height = face->height;
  }
  return bounding_box(*pet, *clock);
}

Status place(platform::WindowsDisplaysAndPages desk, const Neighbours& neighbours) {
  const bool panel = neighbours.panel_active();
  if (panel && neighbours.panel_centered()) return ok();
  if (!desk.windows->has_window(window_labels::kPet) || !desk.windows->has_window(window_labels::kBubble)) return ok();
  const auto pet = window_rect(*desk.windows, window_labels::kPet);
  if (!pet) return ok();
  const layout::Rect around = anchor(*desk.windows, neighbours).value_or(*pet);
  // Chosen by the pet window alone, not by `around`: a clock reaching onto a neighbouring display
  // does not take the bubble there.
  const auto display = platform::display_under(desk.displays->displays(), {pet->x, pet->y}, {pet->width, pet->height});
  if (!display) return ok();

  const double scale = QUIMBLY_TRY(desk.windows->scale_factor(window_labels::kBubble));
  PhysicalSize bubble{physical(kPanelSize.width, display->scale_factor),
                      physical(kPanelSize.height, display->scale_factor)};
  // An open panel counts with its own fixed size, whatever the window measures now.
  if (!panel) bubble = QUIMBLY_TRY(desk.windows->inner_size(window_labels::kBubble));
  const auto minimum_room = static_cast<std::uint32_t>(std::max(0.0, std::trunc(kMinimumRoom * scale)));
  const layout::Rect work{display->work_position.x, display->work_position.y, display->work_size.width,
                          display->work_size.height};
  layout::Placement placed = layout::bubble_anchor(around.x, around.y, around.width, around.height, bubble.width,
                                                   bubble.height, minimum_room, work);
  // Unlike the room in `bubble_anchor` this is not clamped and may be negative, when the anchor
  // sticks out of the work area; the next clamp raises it to `kMinHeight`.
  const std::int64_t room = placed.above
                                ? std::int64_t{around.y} - work.y
                                : std::int64_t{work.y} + work.height - around.y - std::int64_t{around.height};
  // Room 700 at scale 1.25 gives 560; room 900 would give 720 and is held at 650.
  const double max_height = std::clamp(std::floor(static_cast<double>(room) / scale), kMinHeight, kMaxHeight);
  // A bubble taller than the room on its side (a long answer) is cut to that room, beside the pet, and
  // its page scrolls what does not fit: it never covers the pet nor leaves the work area.
  const auto allowed = static_cast<std::uint32_t>(std::max(0.0, std::round(max_height * scale)));
  if (!panel && bubble.height > allowed) {
    // `set_inner_size` takes logical pixels, hence the division; the width stays as it was.
    QUIMBLY_TRY(desk.windows->set_inner_size(window_labels::kBubble, {bubble.width / scale, max_height}));
    // The first y was worked out for the uncut height. With a work area 1000 high, an anchor from
    // 200 to 700 and a bubble of 400, it was pulled up to 600, over the anchor; cut to 300, the
    // bubble starts at 700.
    placed.y = placed.above ? static_cast<std::int32_t>(std::int64_t{around.y} - allowed)
                            : static_cast<std::int32_t>(std::int64_t{around.y} + around.height);
  }
  QUIMBLY_TRY(desk.windows->set_outer_position(window_labels::kBubble, PhysicalPosition{placed.x, placed.y}));

  json::Record payload = json::Record::object();
  // The page works in logical pixels, so x is divided by the scale too: an offset of 164 at 1.25
  // is sent as 131.2.
  payload["maxHeight"] = static_cast<std::int64_t>(max_height);
  payload["side"] = placed.above ? "above" : "below";
  payload["x"] = placed.offset / scale;
  return desk.pages->emit_to(window_labels::kBubble, kAnchorEvent, payload);
}

}  // namespace quimbly::chat::bubble_position
