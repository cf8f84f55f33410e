// The holding area's geometry as plain numbers: rectangles, where each held item's pile hangs, the
// rectangle of the pet with its piles, the window rectangle that shows the pet and the page's open
// regions, and the clamp that keeps a group inside a work area.
//
// Units. Lengths are logical points. The pet cell is the pet's sprite on screen: `size` points wide and
// size × 208 / 192 high (unrounded); its top-left corner is the pet anchor. Cell-local coordinates are
// relative to the anchor; fractions are of the pet cell (0 the left or top edge, 1 the right or bottom).
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quimbly::file_transfer::layout {

// A pile is drawn as a card of this size around its hanging point, (x − 8, y − 4) being its corner.
inline constexpr double kCardWidth = 80;
inline constexpr double kCardHeight = 86;

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // Edges included.
  bool contains(double px, double py) const { return x <= px && px <= x + width && y <= py && py <= y + height; }
  // The bounding rectangle of both.
  Rect united(const Rect& other) const;
  bool operator==(const Rect&) const = default;
};

// {"x", "y", "width", "height"}, in that order, as floating-point numbers.
json::Record to_json(const Rect& rect);
// An object with the four keys (numbers; other keys ignored) or an array of exactly four numbers.
// Errors: "missing field `<key>`", "invalid type: <what>, expected a number", "expected a rectangle".
Result<Rect> rect_from(const json::Value& value);

// A rectangle of fractions of the pet cell that may stand for the pet's body: width and height above 0,
// x and y at least 0, right and bottom at most 1.01 (a little slack for rounding in the page).
bool valid_fraction(const Rect& rect);
inline constexpr Rect kWholeCell{0, 0, 1, 1};

// The pet cell's height for size `size`.
double cell_height(std::uint32_t size);

// Which side of the pet the piles hang on: its right, unless the work area lacks room there.
enum class Side { right, left };
std::string_view side_name(Side side);  // "right", "left"
// "left" is Side::left; anything else Side::right.
Side side_from(const json::Value& value);

// Piles stand apart, a card's width and 4 points from each other, outward from the pet, so that each
// shows whole; from the fourth on each further one lies 4 points further out and down on the one before.
inline constexpr std::size_t kSpreadPiles = 3;
inline constexpr double kPileStep = kCardWidth + 4;

// The number of piles `document` hangs: the length of document["state"]["items"] (counting every
// element), 0 without one.
std::size_t pile_count(const json::Value& document);

// The side for `count` piles of a pet anchored at `anchor_x` (screen points) in `area`, its display's
// work area: the right while every card fits inside the area there, else the left while they fit there,
// else the side with more room between the pet's body and the area's edge (the right when equal).
Side side_for(std::size_t count, const Rect& body, std::uint32_t size, double anchor_x, const Rect& area);

// Where each held item's pile hangs, cell-local: for the item at index i of document["state"]["items"]
// (counting every element), when its "id" is a string, id → {"x", "y"}. With s the size, h the cell
// height, o = kPileStep × min(i, 2) + 4 × max(i − 2, 0) and d = 4 × max(i − 2, 0): on the right
// {"x": s × (body right) − 24 + o, "y": h × body top + d}; on the left the mirror image,
// {"x": s × (body left) − 40 − o, "y": h × body top + d}, so that each card overlaps the body as much
// on either side. A later item with the same id replaces the earlier. A document without an items array
// gives an empty object.
json::Value attachments(const json::Value& document, const Rect& body, std::uint32_t size, Side side = Side::right);

// The pet body in points together with every pile's card, cell-local.
Rect group_bounds(const json::Value& document, const Rect& body, std::uint32_t size, Side side = Side::right);

// The window rectangle (screen points, whole numbers) that shows the pet cell at `anchor` and every
// region (cell-local) with its padding, kept inside `all_areas` (the union of the displays' work areas):
// never narrower or lower than 1 point, its left and top edges at least 1 point inside the union's
// right and bottom edges. A region of at least 160 × 70 (an open panel) is padded 24 left, 22 top, 24
// right, 28 bottom; a smaller one 12 on every side. Always finite, whatever the inputs: a region with a
// value that is not finite is left out, an anchor that is not a number stands at the union's top-left
// corner, and values beyond 2^32 points (infinities too) count as 2^32.
Rect viewport(std::span<const Rect> regions, const Rect& all_areas, double anchor_x, double anchor_y,
              std::uint32_t size);

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// A work area in whole units (points or physical pixels).
struct Area {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Area&) const = default;
};

// `position` (of the pet anchor) moved just enough for `group` (cell-local, in points; `scale` turns it
// into the area's units) to lie inside `area`; a group larger than the area is put on its left or top
// edge. Rounded half away from zero.
Point fit_group(Point position, const Area& area, const Rect& group, double scale);

// The work area a point belongs to: the first containing it, else the nearest (the earlier of equally
// near ones); and the union of all. Nothing when `areas` is empty.
struct Areas {
  Rect area;
  Rect all;
};
std::optional<Areas> choose_area(std::span<const Rect> areas, double x, double y);

}  // namespace quimbly::file_transfer::layout
