/*
 * Turns the pet's anchor on screen into a window rectangle and keeps pet and piles on a display.
 * The anchor, in screen points, is what counts; the window's corner only follows from it. The
 * functions that change position, size or side store the change in the Lab first and then call
 * sync, which reads it back, sizes and moves the window and sends the page its geometry. Windows
 * and displays report pixels, so their values are divided by the scale on the way in, and
 * positions are multiplied by it again on the way out.
 */
#include "file_transfer/scene.h"

#include <cmath>
#include <limits>

#include "core/settings.h"

namespace quimbly::file_transfer::scene {
namespace {

// Clamps before the cast, because casting a double outside the target's range is undefined. Halves
// go away from zero, so -2.5 becomes -3; NaN becomes 0.
std::int32_t round_i32(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

// As round_i32, but with negative values giving 0, since these results are widths and heights.
std::uint32_t round_u32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  const double rounded = std::round(value);
  if (rounded >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

struct Frame {
  platform::PhysicalPosition outer;
  double scale = 1;
};

// Gives nothing unless both the corner and a positive scale can be read, so callers may divide by
// the scale unchecked.
std::optional<Frame> frame_of(const platform::Windows& windows) {
  auto outer = windows.outer_position(kPetLabel);
  auto scale = windows.scale_factor(kPetLabel);
  if (!outer || !scale || !(*scale > 0)) return std::nullopt;
  return Frame{*outer, *scale};
}

// The centre of the pet body on screen.
state::Anchor body_centre(const state::Lab& lab, state::Anchor anchor) {
  // The body is given in fractions of the cell, whose width is the pet size and whose height comes
  // from cell_height. With x 0.25, width 0.5 and size 100, an anchor at 400 gives a centre at 450.
  const layout::Rect body = lab.pet_body();
  const std::uint32_t size = lab.pet_size.load();
  return {anchor.x + (body.x + body.width * 0.5) * size, anchor.y + (body.y + body.height * 0.5) * layout::cell_height(size)};
}

// The display is chosen by the body's centre, not the anchor, so a pet whose cell straddles two
// displays belongs to the one its body is on.
std::optional<layout::Areas> areas_at_body(const state::Lab& lab, const platform::Displays& displays, state::Anchor anchor) {
  const state::Anchor centre = body_centre(lab, anchor);
  return work_areas(displays, centre.x, centre.y);
}

// Hangs the piles on the side the pet's work area has room on for the pet at `at`; the document is saved
// again when the side changed (its positions follow). With nothing held the side stays: "Undo" shows
// where the last pile was. Whether it changed.
bool choose_side(state::Lab& lab, state::Anchor at, const layout::Rect& area) {
  const std::size_t count = layout::pile_count(lab.document());
  if (count == 0) return false;
  const layout::Side side = layout::side_for(count, lab.pet_body(), lab.pet_size.load(), at.x, area);
  // The exchange stores the new side and returns the old one in a single step, so of two threads
  // choosing the same side only one sees a change and saves.
  if (lab.piles_side.exchange(side) == side) return false;
  (void)lab.save(lab.document());
  return true;
}

}  // namespace

std::optional<state::Anchor> anchor(const state::Lab& lab, const platform::Windows& windows) {
  // The placed position goes first because the window's corner can lie left of or above the pet
  // once the window has grown around its piles.
  if (auto placed = lab.pet_position()) return placed;
  auto frame = frame_of(windows);
  if (!frame) return std::nullopt;
  return state::Anchor{frame->outer.x / frame->scale, frame->outer.y / frame->scale};
}

std::optional<layout::Areas> work_areas(const platform::Displays& displays, double x, double y) {
  std::vector<layout::Rect> areas;
  for (const platform::Display& display : displays.displays()) {
    // Each display is converted with its own scale, and one that reports no positive scale counts
    // as 1.
    const double k = display.scale_factor > 0 ? display.scale_factor : 1.0;
    areas.push_back({display.work_position.x / k, display.work_position.y / k, display.work_size.width / k,
                     display.work_size.height / k});
  }
  return layout::choose_area(areas, x, y);
}

std::vector<layout::Rect> shown_regions(const state::Lab& lab) {
  std::vector<layout::Rect> regions = lab.reported_regions();
  const json::Value positions =
      layout::attachments(lab.document(), lab.pet_body(), lab.pet_size.load(), lab.piles_side.load());
  for (const auto& [id, at] : positions.items()) {
    // The card starts 8 points left of and 4 above the pile's point, so a pile at (120, 40) needs
    // a region from (112, 36).
    regions.push_back({at["x"].get<double>() - 8, at["y"].get<double>() - 4, layout::kCardWidth, layout::kCardHeight});
  }
  return regions;
}

// Takes the size from the caller, so that the group can be asked for at a size the Lab does not
// have yet.
layout::Rect bounds(const state::Lab& lab, std::uint32_t size) { return lab.group_bounds_now(size); }

std::optional<json::Record> geometry_in(const state::Lab& lab, platform::WindowsAndDisplays desk, double origin_x,
                                        double origin_y) {
  if (!desk.windows->has_window(kPetLabel)) return std::nullopt;
  auto at = anchor(lab, *desk.windows);
  if (!at) return std::nullopt;
  auto areas = areas_at_body(lab, *desk.displays, *at);
  if (!areas) return std::nullopt;
  const std::uint32_t size = lab.pet_size.load();
  const layout::Rect body = lab.pet_body();
  json::Record out = json::Record::object();
  json::Record origin = json::Record::object();
  // Screen points become window-local by subtracting the window's corner: an anchor at 500 in a
  // window starting at 420 is sent as 80. Only the origin and the work area's corner need this;
  // the pile positions are local to the cell.
  origin["x"] = at->x - origin_x;
  origin["y"] = at->y - origin_y;
  out["origin"] = std::move(origin);
  json::Record pet = json::Record::object();
  pet["body"] = layout::to_json(body);
  pet["height"] = layout::cell_height(size);
  pet["width"] = static_cast<double>(size);
  out["pet"] = std::move(pet);
  // Loaded once, so that the positions and the side's name in one document agree.
  const layout::Side side = lab.piles_side.load();
  out["positions"] = layout::attachments(lab.document(), body, size, side);
  out["side"] = std::string(layout::side_name(side));
  json::Record work = json::Record::object();
  work["x"] = areas->area.x - origin_x;
  work["y"] = areas->area.y - origin_y;
  work["width"] = areas->area.width;
  work["height"] = areas->area.height;
  out["work"] = std::move(work);
  return out;
}

void sync(platform::WindowsDisplaysAndPages desk, state::Lab* lab) {
  if (lab == nullptr || !desk.windows->has_window(kPetLabel)) return;
  auto frame = frame_of(*desk.windows);
  if (!frame) return;
  auto at = anchor(*lab, *desk.windows);
  if (!at) return;
  auto areas = areas_at_body(*lab, *desk.displays, *at);
  if (!areas) return;
  (void)choose_side(*lab, *at, areas->area);
  const std::vector<layout::Rect> regions = shown_regions(*lab);
  const layout::Rect view = layout::viewport(regions, areas->all, at->x, at->y, lab->pet_size.load());

  auto rescaled = desk.windows->scale_factor(kPetLabel);
  const double k2 = rescaled && *rescaled > 0 ? *rescaled : 1.0;
  auto inner = desk.windows->inner_size(kPetLabel);
  // Rounded up so that the last fraction of a point is not cut off: 300.2 points at scale 1.5 are
  // 450.3 pixels, hence 451. This size only serves the comparisons below; the window is sized in
  // points.
  const platform::PhysicalSize wanted{round_u32(std::ceil(k2 * view.width)), round_u32(std::ceil(k2 * view.height))};
  // An inner size that cannot be read counts as different, so the window is then sized anyway.
  const bool resizes = !inner || *inner != wanted;
  const double current_x = frame->outer.x / frame->scale;
  const double current_y = frame->outer.y / frame->scale;
  // One axis beyond the dead zone moves both to the exact place; otherwise the window keeps its
  // corner. At 100 with 100.5 wanted on both axes, nothing moves.
  const bool off = std::abs(view.x - current_x) > kDeadZone || std::abs(view.y - current_y) > kDeadZone;
  const double target_x = off ? view.x : current_x;
  const double target_y = off ? view.y : current_y;
  const bool moves = target_x != current_x || target_y != current_y;
  const bool grows = !inner || wanted.width > inner->width || wanted.height > inner->height;

  auto resize = [&] { (void)desk.windows->set_inner_size(kPetLabel, {view.width, view.height}); };
  // A window that grows towards the left or the top moves first, so that the pet never jumps.
  if (resizes && moves && grows && (view.x < current_x || view.y < current_y)) {
    coordinates::place(*desk.windows, target_x, target_y);
    resize();
  } else {
    if (resizes) resize();
    if (moves) coordinates::place(*desk.windows, target_x, target_y);
  }
  // Measured from the corner the window was sent to, not from the view's, so that an offset left
  // by the dead zone is included in the origin the page gets.
  if (auto geometry = geometry_in(*lab, {*desk.windows, *desk.displays}, target_x, target_y)) {
    (void)desk.pages->emit_to(kPetLabel, kLayoutEvent, *geometry);
  }
}

bool place(platform::WindowsDisplaysAndPages desk, state::Lab* lab, double x, double y) {
  if (lab == nullptr) return false;
  // Stored before sync, which takes the anchor from the Lab.
  lab->set_pet_position({x, y});
  sync(desk, lab);
  return true;
}

bool resize(platform::WindowsDisplaysAndPages desk, state::Lab* lab, State* root, std::uint32_t size) {
  if (lab == nullptr) return false;
  if (lab->pet_size.exchange(size) != size) {
    lab->clear_regions();
    (void)lab->save(lab->document());
  }
  sync(desk, lab);
  fit_idle(desk, lab, root);
  return true;
}

void fit_idle(platform::WindowsDisplaysAndPages desk, state::Lab* lab, State* root) {
  if (lab == nullptr || !desk.windows->has_window(kPetLabel) || !frame_of(*desk.windows)) return;
  auto at = anchor(*lab, *desk.windows);
  if (!at) return;
  auto areas = areas_at_body(*lab, *desk.displays, *at);
  if (!areas) return;
  // Piles that lack room on one side hang on the other before the pet is moved for them.
  if (choose_side(*lab, *at, areas->area)) sync(desk, lab);
  // The fit works in whole points. Truncation goes towards zero, so a width of 1919.6 becomes
  // 1919, and a negative size is raised to 0 before the unsigned cast.
  const layout::Area area{static_cast<std::int32_t>(std::trunc(areas->area.x)),
                          static_cast<std::int32_t>(std::trunc(areas->area.y)),
                          static_cast<std::uint32_t>(std::max(0.0, std::trunc(areas->area.width))),
                          static_cast<std::uint32_t>(std::max(0.0, std::trunc(areas->area.height)))};
  const layout::Rect group = bounds(*lab, lab->pet_size.load());
  const layout::Point p = layout::fit_group({round_i32(at->x), round_i32(at->y)}, area, group, 1.0);
  // Rounding the anchor shifts it by at most half a point, which is below the dead zone, so
  // rounding alone does not move the pet.
  if (std::abs(at->x - p.x) <= kDeadZone && std::abs(at->y - p.y) <= kDeadZone) return;
  lab->set_pet_position({static_cast<double>(p.x), static_cast<double>(p.y)});
  sync(desk, lab);
  if (root == nullptr) return;
  auto scale = desk.windows->scale_factor(kPetLabel);
  const double k = scale && *scale > 0 ? *scale : 1.0;
  (void)root->update_settings([&](Settings& settings) {
    // Settings keep the place in pixels together with the scale it was computed with: 800 points
    // at scale 1.5 are stored as 1200 and 1.5.
    settings.position = std::array<std::int32_t, 2>{round_i32(k * p.x), round_i32(k * p.y)};
    settings.positionScale = k;
  });
}

std::optional<platform::PhysicalRect> physical_pet(const state::Lab* lab, const platform::Windows& windows) {
  if (lab == nullptr || !windows.has_window(kPetLabel)) return std::nullopt;
  auto at = anchor(*lab, windows);
  auto frame = frame_of(windows);
  if (!at || !frame) return std::nullopt;
  const double k = frame->scale;
  const std::uint32_t size = lab->pet_size.load();
  // Built from the anchor and the cell size rather than from the window's frame, which also spans
  // piles and open regions.
  return platform::PhysicalRect{round_i32(at->x * k), round_i32(at->y * k), round_u32(size * k),
                                round_u32(layout::cell_height(size) * k)};
}

}  // namespace quimbly::file_transfer::scene

namespace quimbly::file_transfer::coordinates {

// Undoes the division made when the corner is read: 100.5 points at scale 1.25 are 125.625 pixels,
// set as 126. Without a usable scale, points are taken as pixels.
void place(platform::Windows& windows, double x, double y) {
  auto scale = windows.scale_factor(scene::kPetLabel);
  const double k = scale && *scale > 0 ? *scale : 1.0;
  (void)windows.set_outer_position(scene::kPetLabel, {static_cast<std::int32_t>(std::lround(x * k)),
                                                      static_cast<std::int32_t>(std::lround(y * k))});
}

}  // namespace quimbly::file_transfer::coordinates
