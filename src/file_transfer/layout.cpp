/*
 * Turns the holding area's document and the pet's body fractions into positions and rectangles in
 * points. The document is read through one lookup that tolerates missing levels, and the piles'
 * positions come from one formula that the side choice, the position table and the group's bounds
 * share, so the three agree. The side is picked first and then passed in, because positions and
 * bounds depend on it. Nothing is kept between calls.
 */
#include "file_transfer/layout.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "pet/pet_position.h"

namespace quimbly::file_transfer::layout {

// Works on edges, since widths can't be merged directly. An empty rectangle still counts as a
// place: {0, 0, 10, 10} with {20, 5, 0, 0} gives a width of 20.
Rect Rect::united(const Rect& other) const {
  const double left = std::min(x, other.x);
  const double top = std::min(y, other.y);
  const double right = std::max(x + width, other.x + other.width);
  const double bottom = std::max(y + height, other.y + other.height);
  return {left, top, right - left, bottom - top};
}

json::Record to_json(const Rect& rect) {
  json::Record out = json::Record::object();
  out["x"] = rect.x;
  out["y"] = rect.y;
  out["width"] = rect.width;
  out["height"] = rect.height;
  return out;
}

namespace {

Result<double> number(const json::Value& value, std::string_view key) {
  if (!value.is_number()) return fail("invalid type: {}, expected a number for `{}`", value.type_name(), key);
  return value.get<double>();
}

}  // namespace

Result<Rect> rect_from(const json::Value& value) {
  if (value.is_array()) {
    if (value.size() != 4) return fail("expected a rectangle");
    const double x = QUIMBLY_TRY(number(value[0], "x"));
    const double y = QUIMBLY_TRY(number(value[1], "y"));
    const double width = QUIMBLY_TRY(number(value[2], "width"));
    const double height = QUIMBLY_TRY(number(value[3], "height"));
    return Rect{x, y, width, height};
  }
  if (!value.is_object()) return fail("expected a rectangle");
  Rect rect;
  // The order of this list decides which error is reported when several keys are bad: an object
  // holding only "y" fails on "x".
  for (auto [key, field] : {std::pair{"x", &rect.x}, {"y", &rect.y}, {"width", &rect.width}, {"height", &rect.height}}) {
    auto it = value.find(key);
    if (it == value.end()) return fail("missing field `{}`", key);
    const double read = QUIMBLY_TRY(number(*it, key));
    *field = read;
  }
  return rect;
}

// A NaN fails its comparison, so it is rejected without a separate test.
bool valid_fraction(const Rect& r) {
  return r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 && r.x + r.width <= 1.01 && r.y + r.height <= 1.01;
}

double cell_height(std::uint32_t size) { return static_cast<double>(size) * 208.0 / 192.0; }

std::string_view side_name(Side side) { return side == Side::left ? "left" : "right"; }

Side side_from(const json::Value& value) {
  // The type test has to come first, so that a value of another type is never read as a string.
  return value.is_string() && value.get<std::string>() == "left" ? Side::left : Side::right;
}

namespace {

// The result points into `document`, so it is usable only while that document lives unchanged.
// Null stands for a missing or wrongly typed level.
const json::Value* items_of(const json::Value& document) {
  if (!document.is_object()) return nullptr;
  auto state = document.find("state");
  if (state == document.end() || !state->is_object()) return nullptr;
  auto items = state->find("items");
  if (items == state->end() || !items->is_array()) return nullptr;
  return &*items;
}

// How far out (x) and down (y) from the first the pile at index i hangs.
std::pair<double, double> offset(std::size_t i) {
  const double spread = static_cast<double>(std::min(i, kSpreadPiles - 1));
  // The comparison keeps the unsigned subtraction from wrapping for the first piles. Index 2 gives
  // (168, 0), index 3 gives (172, 4).
  const double stacked = static_cast<double>(i >= kSpreadPiles ? i - (kSpreadPiles - 1) : 0);
  return {kPileStep * spread + 4.0 * stacked, 4.0 * stacked};
}

// The hanging point of the pile at index i, cell-local.
std::pair<double, double> hang(std::size_t i, const Rect& body, std::uint32_t size, Side side) {
  // With size 192 and a body from 0.25 to 0.75 across, the first pile hangs at x = 120 on the
  // right and 8 on the left. Less the card's 8 points, the cards span 112 to 192 and 0 to 80, each
  // overlapping the body (48 to 144) by 32.
  const double s = size;
  const auto [out, down] = offset(i);
  const double y = cell_height(size) * body.y + down;
  if (side == Side::left) return {s * body.x - 40 - out, y};
  return {s * (body.x + body.width) - 24 + out, y};
}

}  // namespace

std::size_t pile_count(const json::Value& document) {
  const json::Value* items = items_of(document);
  return items ? items->size() : 0;
}

Side side_for(std::size_t count, const Rect& body, std::uint32_t size, double anchor_x, const Rect& area) {
  // Also keeps `count - 1` below from wrapping.
  if (count == 0) return Side::right;
  const double s = size;
  // The last pile hangs furthest out, so if its card fits, the nearer ones do too.
  const double right_x = hang(count - 1, body, size, Side::right).first;
  const double left_x = hang(count - 1, body, size, Side::left).first;
  const double area_right = area.x + area.width;
  if (anchor_x + right_x - 8 + kCardWidth <= area_right) return Side::right;
  if (anchor_x + left_x - 8 >= area.x) return Side::left;
  const double room_right = area_right - (anchor_x + s * (body.x + body.width));
  const double room_left = anchor_x + s * body.x - area.x;
  return room_left > room_right ? Side::left : Side::right;
}

json::Value attachments(const json::Value& document, const Rect& body, std::uint32_t size, Side side) {
  json::Value out = json::Value::object();
  const json::Value* items = items_of(document);
  if (items == nullptr) return out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const json::Value& item = (*items)[i];
    // A skipped item still uses up its index, so later piles keep their places and match
    // `pile_count`.
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) continue;
    const auto [x, y] = hang(i, body, size, side);
    out[id->get<std::string>()] = {{"x", x}, {"y", y}};
  }
  return out;
}

Rect group_bounds(const json::Value& document, const Rect& body, std::uint32_t size, Side side) {
  const double s = size;
  const double h = cell_height(size);
  // Starting from the body means a document without piles gives the body alone.
  Rect bounds{s * body.x, h * body.y, s * body.width, h * body.height};
  const json::Value positions = attachments(document, body, size, side);
  for (const auto& [id, at] : positions.items()) {
    const double x = at["x"].get<double>();
    const double y = at["y"].get<double>();
    bounds = bounds.united({x - 8, y - 4, kCardWidth, kCardHeight});
  }
  return bounds;
}

namespace {

// Screen points beyond this are no place on any desktop (positions are 32-bit pixels); keeping every
// value within it keeps every sum and difference below finite.
constexpr double kFarthest = 4294967296.0;

bool finite(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// `value` within ±kFarthest; NaN is `otherwise`.
double bounded(double value, double otherwise) {
  // NaN needs its own test because `std::clamp` would hand it back unchanged.
  return std::isnan(value) ? otherwise : std::clamp(value, -kFarthest, kFarthest);
}

}  // namespace

Rect viewport(std::span<const Rect> regions, const Rect& all, double anchor_x, double anchor_y, std::uint32_t size) {
  // The whole cell is the starting point, so the pet is covered even with no regions.
  Rect rect{0, 0, static_cast<double>(size), cell_height(size)};
  for (const Rect& r : regions) {
    if (!finite(r)) continue;
    const bool large = r.width >= 160 && r.height >= 70;
    const double left = large ? 24 : 12, top = large ? 22 : 12, right = large ? 24 : 12, bottom = large ? 28 : 12;
    // Width and height take both paddings because the corner has already moved out by one: a 100 ×
    // 50 region at (10, 10) becomes {-2, -2, 124, 74}.
    rect = rect.united({bounded(r.x, 0) - left, bounded(r.y, 0) - top, bounded(r.width, 0) + left + right,
                        bounded(r.height, 0) + top + bottom});
  }
  // The union's edges, each kept finite (a union without a finite edge is taken as the origin).
  const double area_left = bounded(all.x, 0);
  const double area_top = bounded(all.y, 0);
  // Never left of `area_left`, so the limits used below can't be inverted.
  const double area_right = std::max(bounded(all.x + all.width, area_left), area_left);
  const double area_bottom = std::max(bounded(all.y + all.height, area_top), area_top);
  // An anchor that is not a number is taken at the union's top-left corner.
  const double ax = bounded(anchor_x, area_left);
  const double ay = bounded(anchor_y, area_top);
  double left = ax + rect.x;
  double top = ay + rect.y;
  double right = ax + rect.x + rect.width;
  double bottom = ay + rect.y + rect.height;
  // Left and top must be settled first, as right and bottom are measured from them. In a union
  // from 0 to 1920, a span of 2000 to 2192 ends as 1919 to 1920, and one of -500 to -308 as 0 to
  // 1.
  left = std::min(std::max(left, area_left), area_right - 1);
  top = std::min(std::max(top, area_top), area_bottom - 1);
  right = std::max(std::min(right, area_right), left + 1);
  bottom = std::max(std::min(bottom, area_bottom), top + 1);
  const double x = std::floor(left);
  const double y = std::floor(top);
  // Rounding outward cuts off no fraction: edges 10.4 and 20.2 give x = 10 and width 11.
  return {x, y, std::max(std::ceil(right) - x, 1.0), std::max(std::ceil(bottom) - y, 1.0)};
}

Point fit_group(Point position, const Area& area, const Rect& group, double scale) {
  auto fitted = pet_position::fit_group({position.x, position.y}, {area.x, area.y, area.width, area.height},
                                        {group.x, group.y, group.width, group.height}, scale);
  return {fitted.x, fitted.y};
}

std::optional<Areas> choose_area(std::span<const Rect> areas, double x, double y) {
  if (areas.empty()) return std::nullopt;
  std::optional<Rect> chosen;
  for (const Rect& area : areas) {
    // Edges count as inside, so a point on the border of two areas goes to the one listed first.
    if (area.contains(x, y)) {
      chosen = area;
      break;
    }
  }
  if (!chosen) {
    double best = 0;
    for (const Rect& area : areas) {
      // The difference is 0 while x lies within the area's span. Widths and heights must not be
      // negative, as `std::clamp` needs ordered limits.
      const double dx = x - std::clamp(x, area.x, area.x + area.width);
      const double dy = y - std::clamp(y, area.y, area.y + area.height);
      const double distance = dx * dx + dy * dy;
      // Squared distances rank the same as real ones, and the strict comparison keeps the earlier
      // area on a tie.
      if (!chosen || distance < best) {
        chosen = area;
        best = distance;
      }
    }
  }
  Rect all = areas.front();
  // The bounding rectangle also takes in gaps between areas, so a point inside it may lie in none
  // of them.
  for (const Rect& area : areas) all = all.united(area);
  return Areas{*chosen, all};
}

}  // namespace quimbly::file_transfer::layout
