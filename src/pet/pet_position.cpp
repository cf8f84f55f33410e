/*
 * Turns a saved corner, a drag or a request for the default corner into a `Placement`, a position
 * in logical points with the screen whose scale converts it, and then moves the pet window there.
 * `layout` reads the displays afresh for each operation, `restored_bounds`, `corner_place` or the
 * pointer picks the place, and `place` hands it to the registered `Holding` or to the shell.
 * `persist` moves first and saves second. The process-wide `holding_now` can take over the move
 * and widen the clamp from the pet box to its group.
 */
#include "pet/pet_position.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/state.h"
#include "locale/locale.h"

namespace quimbly::pet_position {
namespace {

constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();

// Nearest whole number, halves away from zero, saturating; NaN gives 0.
std::int32_t round_i32(double value) {
  // Converting a NaN or out-of-range double to an integer is undefined in C++, so both are dealt
  // with before the cast. Both int32 limits are exact as doubles, which keeps the comparisons
  // exact: 3e9 gives 2147483647.
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  if (rounded <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= kMost) return kMost;
  return static_cast<std::int32_t>(rounded);
}

std::int32_t truncate_i32(double value) { return round_i32(std::trunc(value)); }

std::uint32_t truncate_u32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  double whole = std::trunc(value);
  if (whole >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(whole);
}

std::int32_t minus_inset(std::int32_t value) {
  return value < std::numeric_limits<std::int32_t>::min() + kEdgeInset ? std::numeric_limits<std::int32_t>::min()
                                                                       : value - kEdgeInset;
}

// The bottom-right of the screen's work area, inset kEdgeInset points.
Point corner_place(const Screen& screen, std::uint32_t size) {
  // Asking for the largest possible position makes `fit` return the last corner that still holds
  // the pet. The second `fit` matters when the work area is barely larger than the pet, where the
  // inset would push it past the left or top edge. For a work area of 1920 × 1040 at (0, 0) and
  // size 192: (1728, 832), then (1696, 800).
  Point far = screen.fit({kMost, kMost}, size);
  return screen.fit({minus_inset(far.x), minus_inset(far.y)}, size);
}

Rect divided(platform::PhysicalPosition position, platform::PhysicalSize size, double scale) {
  return {position.x / scale, position.y / scale, size.width / scale, size.height / scale};
}

// The part of `box` inside `area`.
double visible_area(const Rect& box, const Rect& area) {
  double width = std::min(box.x + box.width, area.x + area.width) - std::max(box.x, area.x);
  double height = std::min(box.y + box.height, area.y + area.height) - std::max(box.y, area.y);
  // Each side is cut to 0 on its own: for a box away from the area on both axes, two negative
  // lengths would multiply into a positive area.
  return std::max(0.0, width) * std::max(0.0, height);
}

Status pet_window_exists(const platform::Windows& windows) {
  if (!windows.has_window(kPetLabel)) return fail(locale::t("host.petClosed"));
  return ok();
}

}  // namespace

double pet_height(std::uint32_t size) { return size * 208.0 / 192.0; }

double Screen::cursor_distance(double x, double y) const {
  double dx = x - std::clamp(x, frame.x, frame.x + frame.width);
  double dy = y - std::clamp(y, frame.y, frame.y + frame.height);
  return dx * dx + dy * dy;
}

Point Screen::fit(Point position, std::uint32_t size) const {
  // The outer `max` keeps the upper bound from falling below the lower one, which `std::clamp`
  // requires. The height is rounded up so that its fractional part still fits: size 100 is 108.33
  // high and reserves 109.
  double right = std::max(work.x + work.width - std::ceil(static_cast<double>(size)), work.x);
  double bottom = std::max(work.y + work.height - std::ceil(pet_height(size)), work.y);
  return {round_i32(std::clamp(static_cast<double>(position.x), work.x, right)),
          round_i32(std::clamp(static_cast<double>(position.y), work.y, bottom))};
}

WorkArea whole_points(const Rect& work) {
  return {truncate_i32(work.x), truncate_i32(work.y), truncate_u32(work.width), truncate_u32(work.height)};
}

Point fit_group(Point position, const WorkArea& work, const Rect& group, double factor) {
  auto axis = [&](std::int32_t value, std::int32_t start, std::uint32_t length, double offset, double extent) {
    // `offset` is negative when the group starts left of or above the pet, which then has to stay
    // further in. With a work area from 0 to 1920, offset -50, extent 300 and factor 1, the pet's
    // x may run from 50 to 1670.
    double lowest = start - offset * factor;
    double highest = std::max(static_cast<double>(start) + length - (offset + extent) * factor, lowest);
    return round_i32(std::clamp(static_cast<double>(value), lowest, highest));
  };
  return {axis(position.x, work.x, work.width, group.x, group.width),
          axis(position.y, work.y, work.height, group.y, group.height)};
}

std::vector<Screen> layout(const platform::Displays& desktop_displays) {
  std::vector<platform::Display> displays = desktop_displays.displays();
  auto primary = std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.is_primary; });
  // The primary display goes to the front because `cursor_screen` takes its scale for the pointer
  // and `restored_bounds` falls back to it; with no primary reported, whatever comes first plays
  // that part.
  if (primary != displays.end()) std::iter_swap(displays.begin(), primary);
  std::vector<Screen> screens;
  screens.reserve(displays.size());
  for (const auto& display : displays) {
    double scale = display.scale_factor;
    screens.push_back({divided(display.position, display.size, scale),
                       divided(display.work_position, display.work_size, scale), scale});
  }
  return screens;
}

Result<Pointer> cursor_screen(const platform::Displays& displays, std::span<const Screen> screens) {
  platform::PhysicalPosition physical = displays.pointer_position();
  if (screens.empty()) return fail(locale::t("host.noScreen"));
  double x = physical.x / screens.front().scale;
  double y = physical.y / screens.front().scale;
  for (const auto& screen : screens) {
    const Rect& f = screen.frame;
    if (x >= f.x && x < f.x + f.width && y >= f.y && y < f.y + f.height) return Pointer{x, y, screen};
  }
  // Dividing each frame by its own scale can leave gaps between screens: 3840 pixels at scale 2
  // end at 1920 points, while a neighbour at pixel 3840 with scale 1 starts at 3840. A pointer in
  // such a gap takes the nearest frame.
  const Screen* nearest = &screens.front();
  double best = nearest->cursor_distance(x, y);
  for (const auto& screen : screens) {
    double distance = screen.cursor_distance(x, y);
    if (distance < best) {
      best = distance;
      nearest = &screen;
    }
  }
  return Pointer{x, y, *nearest};
}

std::optional<Placement> restored_bounds(std::span<const Screen> screens,
                                         const std::optional<std::array<std::int32_t, 2>>& position,
                                         std::optional<double> position_scale, std::uint32_t size,
                                         const std::optional<Rect>& group) {
  if (screens.empty()) return std::nullopt;
  bool has_saved_scale = position_scale && *position_scale > 0 && std::isfinite(*position_scale);
  if (position) {
    std::optional<Placement> best;
    double best_area = 0;
    for (const auto& screen : screens) {
      double scale = has_saved_scale ? *position_scale : screen.scale;
      Point logical{round_i32((*position)[0] / scale), round_i32((*position)[1] / scale)};
      Rect box{static_cast<double>(logical.x), static_cast<double>(logical.y), static_cast<double>(size),
               pet_height(size)};
      double area = visible_area(box, screen.work);
      // Starting from 0 with a strict comparison rules out screens that show nothing and keeps the
      // earlier one on a tie. The overlap is measured for the pet box alone, even when the group
      // decides the clamp.
      if (area > best_area) {
        best_area = area;
        Point clamped = group ? fit_group(logical, whole_points(screen.work), *group, 1.0) : screen.fit(logical, size);
        best = Placement{clamped, screen};
      }
    }
    if (best) return best;
  }
  return Placement{corner_place(screens.front(), size), screens.front()};
}

namespace {

std::mutex holding_mutex;
std::shared_ptr<Holding> holding_now;

std::shared_ptr<Holding> holding() {
  // The lock covers only the copy of the pointer. Callers then use the `Holding` unlocked, and
  // their copy keeps it alive if `set_holding` replaces it meanwhile.
  std::lock_guard lock(holding_mutex);
  return holding_now;
}

std::optional<Rect> held_group(std::uint32_t size) {
  std::shared_ptr<Holding> now = holding();
  return now ? now->group(size) : std::nullopt;
}

}  // namespace

void set_holding(std::shared_ptr<Holding> holding) {
  std::lock_guard lock(holding_mutex);
  // If this drops the last reference to the previous `Holding`, its destructor runs under
  // holding_mutex, which is not recursive, so it must not call `set_holding`.
  holding_now = std::move(holding);
}

Status place(platform::Windows& windows, const Placement& placement) {
  if (auto now = holding(); now && now->place(placement.position.x, placement.position.y)) return ok();
  double scale = placement.screen.scale;
  return windows.set_outer_position(kPetLabel, {round_i32(placement.position.x * scale),
                                                round_i32(placement.position.y * scale)});
}

Status persist(platform::Windows& windows, State& state, const Placement& placement) {
  QUIMBLY_TRY(place(windows, placement));
  double scale = placement.screen.scale;
  std::array<std::int32_t, 2> physical{round_i32(placement.position.x * scale),
                                       round_i32(placement.position.y * scale)};
  Settings current = QUIMBLY_TRY(get_settings(state));
  // An unchanged place costs no write. Rounding to pixels and back settles: 101 points at 1.25 is
  // 126.25, saved as 126, which reads back as 100.8 and rounds to 101.
  if (current.position == physical && current.positionScale == scale) return ok();
  return state.update_settings([&](Settings& settings) {
    settings.position = physical;
    settings.positionScale = scale;
  });
}

Status restore(platform::WindowsAndDisplays desk, State& state, const Settings& settings) {
  std::vector<Screen> screens = layout(*desk.displays);
  auto placement = restored_bounds(screens, settings.position, settings.positionScale, settings.size,
                                   held_group(settings.size));
  if (!placement) return ok();
  return persist(*desk.windows, state, *placement);
}

Status recall(platform::WindowsAndDisplays desk, State& state, Recalling& around) {
  Settings settings = QUIMBLY_TRY(get_settings(state));
  if (!settings.activeId) return around.open_main_window();
  QUIMBLY_TRY(pet_window_exists(*desk.windows));
  std::vector<Screen> screens = layout(*desk.displays);
  Pointer pointer = QUIMBLY_TRY(cursor_screen(*desk.displays, screens));
  QUIMBLY_TRY(persist(*desk.windows, state, {corner_place(pointer.screen, settings.size), pointer.screen}));
  // `visible` is set only after the move and its save have worked, and before `show_pet`, which
  // goes by the settings.
  QUIMBLY_TRY(state.update_settings([](Settings& changed) { changed.visible = true; }));
  return around.show_pet();
}

Status drag_pet(platform::WindowsAndDisplays desk, State& state, double grab_x, double grab_y, bool release,
                Followers* followers) {
  QUIMBLY_TRY(pet_window_exists(*desk.windows));
  std::vector<Screen> screens = layout(*desk.displays);
  Pointer pointer = QUIMBLY_TRY(cursor_screen(*desk.displays, screens));
  // The grabbed point stays under the pointer. Without held piles nothing is clamped, not even on
  // release: the user may leave the pet partly off the screen; with them, the release keeps pet and
  // piles on the screen.
  Placement placement{{round_i32(pointer.x - grab_x), round_i32(pointer.y - grab_y)}, pointer.screen};
  std::shared_ptr<Holding> now = holding();
  if (now) now->dragged(release);
  if (release && now) {
    Settings settings = QUIMBLY_TRY(get_settings(state));
    if (auto group = now->group(settings.size)) {
      placement.position = fit_group(placement.position, whole_points(pointer.screen.work), *group, 1.0);
    }
  }
  // On release `persist` repeats this same move before saving. The followers are told in between,
  // so they follow even if the save then fails.
  QUIMBLY_TRY(place(*desk.windows, placement));
  if (followers) followers->pet_moved();
  return release ? persist(*desk.windows, state, placement) : ok();
}

LayoutCheck::LayoutCheck(platform::WindowsAndDisplays desk, std::shared_ptr<State> state,
                         std::vector<Screen> remembered, std::shared_ptr<Followers> followers)
    : desk_(desk),
      state_(std::move(state)),
      remembered_(std::make_shared<Remembered>()),
      followers_(std::move(followers)) {
  remembered_->screens = std::move(remembered);
}

void LayoutCheck::operator()() const {
  if (!state_ || !desk_.windows->has_window(kPetLabel)) return;
  std::vector<Screen> screens = layout(*desk_.displays);
  std::lock_guard lock(remembered_->mutex);
  if (screens.empty() || screens == remembered_->screens) return;
  auto settings = get_settings(*state_);
  if (!settings) return;
  auto placement = restored_bounds(screens, settings->position, settings->positionScale, settings->size,
                                   held_group(settings->size));
  if (!placement) return;
  const bool saved = persist(*desk_.windows, *state_, *placement).has_value();
  // Told even when `persist` failed, since the window may have moved before the save did. This
  // runs with the remembered layout locked, so a follower must not run the check from here.
  if (followers_) followers_->pet_moved();
  if (saved) remembered_->screens = std::move(screens);
}

LayoutCheck watch_layout(platform::WindowsAndDisplays desk, std::shared_ptr<State> state,
                         std::shared_ptr<Followers> followers) {
  // Nothing is remembered here, so the first check that finds a pet window and a screen sees a
  // change and restores the saved place.
  if (!desk.windows->has_window(kPetLabel)) return LayoutCheck(desk, std::move(state), {}, std::move(followers));
  return LayoutCheck(desk, std::move(state), layout(*desk.displays), std::move(followers));
}

Status add_rows(commands::Table& table, std::shared_ptr<Followers> followers) {
  using namespace commands;
  return table.add(row(
      "drag_pet", Mode::sync,
      [followers = std::move(followers)](platform::Windows& windows, platform::Displays& displays, State& state,
                                         double grab_x, double grab_y, bool release) {
        return drag_pet({windows, displays}, state, grab_x, grab_y, release, followers.get());
      },
      commands::windows, commands::displays, commands::state<State>, key<double>("grabX"), key<double>("grabY"),
      key<bool>("release")));
}

}  // namespace quimbly::pet_position
