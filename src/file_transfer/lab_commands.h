// The pet page's commands on the holding area: its document (load, save), where the page's elements
// and the pet's opaque shape are, the scene's geometry, the files' metadata, the drag image, the staged
// copies to discard, the pointer, and dragging held files out.
//
// Commands that work on the holding area are answered the dispatcher's text for unmanaged state
// ("invalid args `state` for command `lab_load`: state `...` is not managed") until it is set up; those
// that only look at files or the pointer work at any time.
//
// Threads: every command runs on the event loop's thread; the flags they set are read by other threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/app.h"
#include "core/commands.h"
#include "file_transfer/lab.h"
#include "file_transfer/layout.h"
#include "pet_menu/pet_menu.h"
#include "platform/pointer.h"
#include "platform/tray.h"

namespace quimbly::file_transfer::lab_commands {

inline constexpr std::string_view kPreviewName = "drag-preview.png";
// From the core to the pet page, payload true: open the first pile.
inline constexpr std::string_view kExpandEvent = "lab-expand";
// The drag image: a small PNG of at most 64 × 64 pixels, its file at most this long.
inline constexpr std::size_t kPreviewMinBytes = 24;
inline constexpr std::size_t kPreviewMaxBytes = 65'536;
inline constexpr std::uint32_t kPreviewMaxSide = 64;
// The pet's opaque shape is kept to this many rectangles.
inline constexpr std::size_t kMaxShapeRects = 4096;
// Reported regions that moved less than this (points) in every value count as unchanged.
inline constexpr double kRegionTolerance = 0.25;

// A rectangle argument: {"x", "y", "width", "height"} (numbers) or an array of four numbers.
struct RectArg {
  layout::Rect rect;
  static Result<RectArg> from_node(const json::Node& node);
};

// The largest coordinate or size, in points, a page may report for what it shows: far beyond any
// desktop, and small enough that the sums and products of the window's geometry stay finite numbers
// that fit the window system's integers.
inline constexpr double kMaxCoordinate = 1'000'000;
inline constexpr std::string_view kOutOfRange = "coordinate out of range";

// A region the pet page reports: a rectangle argument whose every value lies within ±kMaxCoordinate.
// Error: kOutOfRange.
struct RegionArg {
  layout::Rect rect;
  static Result<RegionArg> from_node(const json::Node& node);
};

// The origin the pet page reports with its regions: any JSON value; its "x" and "y", when they are
// numbers, must lie within ±kMaxCoordinate (else kOutOfRange). Parts that are not numbers count 0.
struct OriginArg {
  json::Value value;
  static Result<OriginArg> from_node(const json::Node& node);
};

// Checks the drag image and writes it as drag-preview.png in `dir`; its path. Errors: "invalid
// preview" (length outside 24..65,536 bytes or no PNG signature), "preview too large" (a side of 0 or
// above 64 pixels in the header), the system's text when it cannot be written.
Result<std::string> write_preview(const std::filesystem::path& dir, std::span<const std::uint8_t> bytes);

// For each path, in order: {"exists", "isDirectory", "path", "size"} (links followed; size for an
// existing non-folder, else null).
json::Record describe(const std::vector<std::string>& paths);

// The paths, in order, that are absolute and name something (links followed).
std::vector<std::string> existing(const std::vector<std::string>& paths);

// Records what the page reports open (its `origin` subtracted, so the regions become cell-local) and
// the open flag. True when the regions changed (and were stored); false when every value of every
// region moved less than the tolerance.
bool report_regions(state::Lab& lab, const std::vector<layout::Rect>& regions, const json::Value& origin, bool open);

// Records the pet's body and shape (fractions of the pet cell) and saves the document with them. False,
// and nothing changed, when `bounds` is not a valid fraction; regions that are not are dropped, and at
// most kMaxShapeRects are kept. A failed save is ignored: memory is updated all the same.
bool report_pet_shape(state::Lab& lab, const layout::Rect& bounds, const std::vector<layout::Rect>& regions);

// The rows lab_load, lab_save, lab_hold, lab_remove, lab_undo, lab_lock (each answering what held::apply
// answers), lab_geometry, lab_regions, lab_pet_shape, lab_preview, lab_describe,
// lab_existing, lab_discard_staged, lab_expand, lab_cursor_near, lab_cursor and lab_drag (outgoing.h);
// `pointer` answers lab_cursor; lab_drag waits among `threads` and drags from the pet window of `shell`.
// Each must outlive the table. Errors: `Table::add`'s.
Status add_rows(quimbly::commands::Table& table, app::Threads& threads, platform::Shell& shell,
                const platform::PointerSource& pointer);

// The pet's own menu's "Show held files" (lab_expand), where no tray offers it: on a desktop without a
// tray it is the way back to the panel, and to "Undo", once the last pile went. Shown while `lab` holds
// something or can bring something back.
std::vector<pet_menu::Entry> pet_menu_entries(const platform::Tray& tray, std::weak_ptr<const state::Lab> lab);

}  // namespace quimbly::file_transfer::lab_commands
