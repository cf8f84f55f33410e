// The pet window around the pet and its piles: where the pet's cell is on screen, which display's work
// area it belongs to, the window rectangle that shows the pet with its piles and whatever the pet page
// has open, and keeping all of that on the displays. The pet page hears the result as "lab-layout".
//
// The pet window grows beyond the pet's cell and moves as it grows, so that the pet itself stays where
// the user left it; it shrinks back when nothing is held or open.
//
// Threads: every function may be called from any thread; no lock of the Lab is held across a window
// operation (each field is locked only while it is read or written).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "core/state.h"
#include "file_transfer/lab.h"
#include "file_transfer/layout.h"
#include "platform/shell_parts.h"
#include "platform/window_labels.h"

namespace quimbly::file_transfer::scene {

inline constexpr std::string_view kPetLabel = window_labels::kPet;
// To the pet page: {"origin": the pet anchor in window-local points, "pet": {"width", "height", "body"},
// "positions": id → pile point (cell-local), "side": "right" or "left" (where the piles hang), "work":
// the pet's work area in window-local points}.
inline constexpr std::string_view kLayoutEvent = "lab-layout";
// Differences up to this many points between where the window is and where it should be are left
// alone (rounding between points and pixels).
inline constexpr double kDeadZone = 0.75;

// Where the pet anchor is on screen: the last placed position, else the window's corner.
std::optional<state::Anchor> anchor(const state::Lab& lab, const platform::Windows& windows);

// The work area (screen points) of the display that holds the point, or the nearest; and the union of
// all work areas. Nothing without displays.
std::optional<layout::Areas> work_areas(const platform::Displays& displays, double x, double y);

// The regions the window must show besides the pet cell: what the page reported open, and the card of
// each held file's pile.
std::vector<layout::Rect> shown_regions(const state::Lab& lab);

// The pet with its piles (cell-local) for `size`.
layout::Rect bounds(const state::Lab& lab, std::uint32_t size);

// The geometry document for a window whose corner is at `origin` (screen points).
std::optional<json::Record> geometry_in(const state::Lab& lab, platform::WindowsAndDisplays desk, double origin_x,
                                        double origin_y);

// Hangs the piles on the side of the pet its display has room on (`layout::side_for`; the document is
// saved again when the side changes; with nothing held the side stays), sizes and moves the pet window to show the pet and its regions,
// then tells the pet page.
void sync(platform::WindowsDisplaysAndPages desk, state::Lab* lab);

// The pet anchor placed at (x, y) screen points, then sync. False without a Lab (the caller moves the
// window itself).
bool place(platform::WindowsDisplaysAndPages desk, state::Lab* lab, double x, double y);

// A new pet size: when it changed, the regions are forgotten and the document saved again (the piles
// hang elsewhere); then sync and fit idle. False without a Lab (the caller sizes the window itself).
bool resize(platform::WindowsDisplaysAndPages desk, state::Lab* lab, State* root, std::uint32_t size);

// Moves the pet (by more than the dead zone) so that it and its piles lie inside its display's work
// area, and saves the new place in the settings of `root` (when given). The piles first hang on the side
// with room (as `sync` hangs them), so that the pet moves only when neither side has room.
void fit_idle(platform::WindowsDisplaysAndPages desk, state::Lab* lab, State* root);

// The pet cell in physical pixels (for windows placed beside the pet). Nothing without a Lab or window.
std::optional<platform::PhysicalRect> physical_pet(const state::Lab* lab, const platform::Windows& windows);

}  // namespace quimbly::file_transfer::scene

namespace quimbly::file_transfer::coordinates {
// Moves the pet window's corner to (x, y) screen points; a failure is ignored.
void place(platform::Windows& windows, double x, double y);
}  // namespace quimbly::file_transfer::coordinates
