// The pet window's place on the desktop: back at its saved place at start, when it is shown again and
// when the pet changes size; back onto the screens when displays are added, removed or rearranged;
// following the user's drag; and onto the screen under the pointer from the tray.
//
// Coordinates. A logical point is a physical pixel divided by a display's scale factor. The desktop is
// one plane of logical points: a display's frame and work area are its physical position and size
// divided by its own scale, and the pointer's physical position divided by the first screen's scale is
// its logical point. A window position is the top-left corner of the pet window in whole logical
// points (signed 32-bit). The pet box is `size` points wide and `size` × 208 / 192 high.
//
// The saved place is the pet settings' `position` (physical pixels) with `positionScale` (the scale it
// was measured at); every finished move (restore, recall, the end of a drag, a layout change) saves it
// when it changed, through State::update_settings (an atomic replace of "settings.json"); a move during
// a drag saves nothing. Restoring always starts from the saved place, never from where the window is.
//
// The windows that stand beside the pet (the focus clock, the speech bubble) follow it: every move made
// here but the restore at start (a drag, the layout check) ends by telling the `Followers`, which place
// them again. The desktop reports only the moves others make.
//
// When files are held beside the pet, the pet window grows around the pet and its corner is no longer
// the pet's: the holding area (`Holding`) then takes every place meant for the pet (its box's corner)
// and moves the window around it, and the pet with its piles is the group that must stay on the
// screens (`fit_group`). Without it the plain pet box must stay on the screens and the window is moved
// directly.
//
// Threads: every function may be called from any thread; the layout check runs on the main thread.
// The root state's lock is taken only to copy the settings, never while the window moves. The layout
// check holds its remembered layout's lock for a whole check, then takes the root state's lock inside
// it (in that order; nothing else takes the remembered layout's lock).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/commands.h"
#include "core/settings.h"
#include "core/state.h"
#include "platform/shell_parts.h"
#include "platform/window_labels.h"

namespace quimbly::pet_position {

inline constexpr std::string_view kPetLabel = window_labels::kPet;
// The default place and the tray's recall keep this many points from the work area's bottom-right.
inline constexpr std::int32_t kEdgeInset = 32;

// The windows beside the pet, told after the pet window moved, on the thread that moved it. Where none
// is given, nothing follows.
class Followers {
 public:
  virtual ~Followers() = default;
  virtual void pet_moved() = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// A work area in whole points, as the group clamp takes it.
struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WorkArea&) const = default;
};

// The pet box's height for pet size `size`: size × 208 / 192, unrounded.
double pet_height(std::uint32_t size);

// One display as the placement sees it, in logical points.
struct Screen {
  Rect frame;  // the display's position and size
  Rect work;   // the part not taken by panels and docks
  double scale = 1.0;

  // The squared distance from (x, y) to the frame: 0 inside or on its edge.
  double cursor_distance(double x, double y) const;
  // `position` clamped so that a pet box of `size` lies inside the work area: x into [work x, work
  // right − size], y into [work y, work bottom − ceil(size × 208 / 192)], rounded half away from zero.
  // A work area smaller than the box puts the box at its left or top edge.
  Point fit(Point position, std::uint32_t size) const;

  // All nine values equal (as floats: a NaN never equals, so it always counts as a change).
  bool operator==(const Screen&) const = default;
};

// The work area in whole points: x and y truncated toward zero to signed 32-bit, width and height
// truncated toward zero to unsigned 32-bit (saturating).
WorkArea whole_points(const Rect& work);

// Keeps a group of the pet and its attached items inside `work`. `group` is the group's rectangle
// relative to the pet window's corner, `factor` turns its units into the work area's. Per axis the
// lowest position puts the group's left (top) edge on the work area's, the highest its right (bottom)
// edge, and when the group is larger than the work area the lowest wins; `position` is clamped into
// that range and rounded half away from zero (saturating).
Point fit_group(Point position, const WorkArea& work, const Rect& group, double factor);

// The displays, the primary one first (swapped with whatever stood first; the others keep their order).
std::vector<Screen> layout(const platform::Displays& displays);

// Where the pointer is (logical points, unrounded) and the screen it belongs to: the first whose frame
// holds it (left and top edges included, right and bottom excluded), else the nearest (the earlier on
// a tie). Error: "host.noScreen" (localized) when `screens` is empty.
struct Pointer {
  double x = 0;
  double y = 0;
  Screen screen;
};
Result<Pointer> cursor_screen(const platform::Displays& displays, std::span<const Screen> screens);

// A window position on the screen it belongs to.
struct Placement {
  Point position;
  Screen screen;
  bool operator==(const Placement&) const = default;
};

// Where the pet goes back to. A saved `position` is turned into logical points with `position_scale`
// when that is finite and above 0, otherwise with each screen's own scale; the screen whose work area
// shows the largest part of the pet box wins (the earlier on a tie; a screen showing nothing never),
// and the position is clamped onto it (by `fit_group` with `group` and factor 1 when a group is given,
// else by `Screen::fit`). With no saved position, or none of it on any screen, the default place: the
// bottom-right of the first screen's work area, inset kEdgeInset points. Nothing when `screens` is
// empty.
std::optional<Placement> restored_bounds(std::span<const Screen> screens,
                                         const std::optional<std::array<std::int32_t, 2>>& position,
                                         std::optional<double> position_scale, std::uint32_t size,
                                         const std::optional<Rect>& group);

// The files held beside the pet, as far as they change its placement.
class Holding {
 public:
  virtual ~Holding() = default;
  // Puts the pet's box at (x, y) logical points and its window around it; false when nothing is held
  // there yet (the window is then moved directly).
  virtual bool place(double x, double y) = 0;
  // The pet with its held piles, relative to the pet box's corner in points, for pet size `size`; none
  // when nothing is held.
  virtual std::optional<Rect> group(std::uint32_t size) = 0;
  // Hears each step of a drag by the user (`released` on the last).
  virtual void dragged(bool released) = 0;
};
// Makes `holding` the one the placement uses, for the whole process (the holding area sets itself once
// at start; null removes it).
void set_holding(std::shared_ptr<Holding> holding);

// Moves the pet to the placement: the holding area's `place` when it takes it, else the window's corner
// to its logical position times its screen's scale, in physical pixels. Error: the shell's text ("no
// window `pet`").
Status place(platform::Windows& windows, const Placement& placement);

// `place`, then saves the place in the settings of `state`: `position` = the position times the
// screen's scale (rounded half away from zero), `positionScale` = the screen's scale, unless both
// already hold exactly these. Errors: `place`'s (nothing saved); the texts of State::update_settings
// (the window has moved, the settings keep the old place).
Status persist(platform::Windows& windows, State& state, const Placement& placement);

// Puts the pet window back at the saved place of `settings` (a copy the caller holds) on today's
// screens and saves it when it changed. No screens: success, nothing moves. Errors: `persist`'s.
Status restore(platform::WindowsAndDisplays desk, State& state, const Settings& settings);

// What the tray's recall asks of the program around the pet window.
class Recalling {
 public:
  virtual ~Recalling() = default;
  // Opens the program's main window (there is no pet to call back).
  virtual Status open_main_window() = 0;
  // Shows the pet window as the settings now say, and places the windows beside it.
  virtual Status show_pet() = 0;
};

// The tray's recall. With no active pet: `around.open_main_window` and its result, the settings
// untouched. Otherwise the pet goes to the bottom-right of the work area of the screen under the pointer
// (inset kEdgeInset), that place is saved, `visible` becomes true and `around.show_pet` shows the window.
// Errors: "host.petClosed" (localized) without a pet window, "host.noScreen", `persist`'s, those of
// State::update_settings, then `show_pet`'s.
Status recall(platform::WindowsAndDisplays desk, State& state, Recalling& around);

// One step of a drag from the pet page. `grab_x`, `grab_y`: where the pointer held the pet, in logical
// points from the pet box's corner, at the start of the drag. The pet's corner goes to the pointer
// minus the grab (rounded half away from zero), on the screen under the pointer; while `release` is
// false it is only moved, with `release` true it is kept with its held piles inside the screen's work
// area, moved and the place saved (`persist`); either way `followers` (when given) hear of a move that
// happened. Errors: "host.petClosed" (localized) without a pet window, "host.noScreen", the shell's and
// `persist`'s texts.
Status drag_pet(platform::WindowsAndDisplays desk, State& state, double grab_x, double grab_y, bool release,
                Followers* followers = nullptr);

// The layout check that the watch thread runs on the main thread. Copies share one remembered layout.
// A check does nothing without a pet window or screens, or when the screens equal the remembered ones;
// otherwise it restores the saved place of the root state onto the new screens and, once that is saved,
// remembers them, and the followers (when given) hear of it. Without a root state it does nothing.
// A failed save is dropped and the old layout stays remembered, so the next check tries again. Never
// reports an error.
class LayoutCheck {
 public:
  LayoutCheck(platform::WindowsAndDisplays desk, std::shared_ptr<State> state, std::vector<Screen> remembered,
              std::shared_ptr<Followers> followers = nullptr);
  void operator()() const;

 private:
  struct Remembered {
    std::mutex mutex;
    std::vector<Screen> screens;
  };
  platform::WindowsAndDisplays desk_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Remembered> remembered_;
  std::shared_ptr<Followers> followers_;
};

// The layout check, remembering today's screens when the pet window exists (nothing otherwise).
LayoutCheck watch_layout(platform::WindowsAndDisplays desk, std::shared_ptr<State> state,
                         std::shared_ptr<Followers> followers = nullptr);

// The row of "drag_pet": `grabX` (number), `grabY` (number), `release` (boolean), all required;
// answers null or the error text of `drag_pet`, whose moves `followers` (when given) hear of. Errors:
// `Table::add`'s.
Status add_rows(commands::Table& table, std::shared_ptr<Followers> followers = nullptr);

}  // namespace quimbly::pet_position
