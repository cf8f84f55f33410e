/*
 * Registers the page's commands for the holding area and checks what they bring before it reaches
 * the `Lab`. Commands that change held items wrap an edit from held.cpp and pass it to
 * `held::apply`, which saves it and answers the document; `lab_save` takes a whole document from
 * the page instead. Geometry reports are stored in the `Lab` first, and the scene is synced only
 * when the report function answers true. The preview and path helpers work on the file system and
 * leave the document alone.
 */
#include "file_transfer/lab_commands.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "base/files.h"
#include "locale/locale.h"
#include "core/state.h"
#include "file_transfer/held.h"
#include "file_transfer/outgoing.h"
#include "file_transfer/scene.h"
#include "file_transfer/staging.h"
#include "platform/shell_parts.h"

namespace quimbly::file_transfer::lab_commands {
namespace {

namespace fs = std::filesystem;
using quimbly::commands::Mode;

constexpr std::array<std::uint8_t, 8> kPngSignature{137, 80, 78, 71, 13, 10, 26, 10};

// The first byte weighs most: 0, 0, 1, 44 give 256 + 44 = 300. The caller must make sure that four
// bytes follow from `at`.
std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         std::uint32_t{bytes[at + 3]};
}

// An origin that is null, no object or without a numeric `key` counts as 0, which means no shift.
double origin_part(const json::Value& origin, const char* key) {
  if (!origin.is_object()) return 0;
  auto it = origin.find(key);
  return it != origin.end() && it->is_number() ? it->get<double>() : 0;
}

// Compares pairwise by position, so the same rectangles in another order count as a change.
bool same_regions(const std::vector<layout::Rect>& a, const std::vector<layout::Rect>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const layout::Rect& p = a[i];
    const layout::Rect& q = b[i];
    // NaN never counts as close.
    if (!(std::abs(p.x - q.x) < kRegionTolerance && std::abs(p.y - q.y) < kRegionTolerance &&
          std::abs(p.width - q.width) < kRegionTolerance && std::abs(p.height - q.height) < kRegionTolerance)) {
      return false;
    }
  }
  return true;
}

template <class Arg>
std::vector<layout::Rect> rects(const std::vector<Arg>& args) {
  std::vector<layout::Rect> out;
  out.reserve(args.size());
  for (const Arg& arg : args) out.push_back(arg.rect);
  return out;
}

// Also false for NaN, since a comparison with NaN fails; infinities are refused the same way.
bool in_range(double value) { return std::abs(value) <= kMaxCoordinate; }

platform::WindowsDisplaysAndPages desk(platform::Windows& windows, platform::Displays& displays,
                                       platform::PageChannel& pages) {
  return {windows, displays, pages};
}

}  // namespace

Result<RectArg> RectArg::from_node(const json::Node& node) {
  auto value = QUIMBLY_TRY(json::to_value(node));
  auto rect = QUIMBLY_TRY(layout::rect_from(value));
  return RectArg{rect};
}

Result<RegionArg> RegionArg::from_node(const json::Node& node) {
  const RectArg read = QUIMBLY_TRY(RectArg::from_node(node));
  const layout::Rect& r = read.rect;
  // The sizes are held to the same limit as the corner, in either direction.
  if (!in_range(r.x) || !in_range(r.y) || !in_range(r.width) || !in_range(r.height)) return fail(std::string(kOutOfRange));
  return RegionArg{r};
}

Result<OriginArg> OriginArg::from_node(const json::Node& node) {
  json::Value value = QUIMBLY_TRY(json::to_value(node));
  // Only the numbers that `origin_part` would use are checked. A value without them passes and
  // later stands for 0, 0.
  if (!in_range(origin_part(value, "x")) || !in_range(origin_part(value, "y"))) return fail(std::string(kOutOfRange));
  return OriginArg{std::move(value)};
}

Result<std::string> write_preview(const fs::path& dir, std::span<const std::uint8_t> bytes) {
  // The size is tested first, so the signature is compared only when enough bytes are there. The
  // reads below reach byte 23, so `kPreviewMinBytes` must not fall below 24.
  if (bytes.size() < kPreviewMinBytes || bytes.size() > kPreviewMaxBytes ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
    return fail("invalid preview");
  }
  // In a PNG the header chunk comes first: 8 bytes of signature, 4 of length and 4 of type put the
  // width at 16 and the height at 20.
  const std::uint32_t width = big_endian(bytes, 16);
  const std::uint32_t height = big_endian(bytes, 20);
  if (width == 0 || height == 0 || width > kPreviewMaxSide || height > kPreviewMaxSide) return fail("preview too large");
  const fs::path target = dir / kPreviewName;
  // Each preview replaces the one before under the same name, so a path handed out earlier shows
  // the newest picture.
  auto written = files::write_atomic(
      target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), files::Permissions{});
  if (!written) return fail(written.error().text());
  return target.string();
}

json::Record describe(const std::vector<std::string>& paths) {
  json::Record out = json::Record::array();
  for (const std::string& path : paths) {
    struct stat info {};
    // `stat` follows links, so a link is described by its target and a dangling one counts as not
    // existing.
    const bool exists = ::stat(path.c_str(), &info) == 0;
    const bool folder = exists && S_ISDIR(info.st_mode);
    json::Record entry = json::Record::object();
    entry["exists"] = exists;
    entry["isDirectory"] = folder;
    entry["path"] = path;
    if (exists && !folder) {
      // Held at 0 or above before the cast, because a negative size would wrap to a huge unsigned
      // number.
      entry["size"] = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    } else {
      entry["size"] = nullptr;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::string> existing(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    struct stat info {};
    // A relative path would be resolved against the program's working directory, so it is left out
    // without asking the system. Order and duplicates stay as given.
    if (fs::path(path).is_absolute() && ::stat(path.c_str(), &info) == 0) out.push_back(path);
  }
  return out;
}

bool report_regions(state::Lab& lab, const std::vector<layout::Rect>& regions, const json::Value& origin, bool open) {
  // Stored before the comparison below, so opening or closing is noticed even when the regions are
  // the same and the answer is false.
  lab.open.store(open);
  const double ox = origin_part(origin, "x");
  const double oy = origin_part(origin, "y");
  std::vector<layout::Rect> shifted;
  shifted.reserve(regions.size());
  // Turns the page's coordinates into cell-local ones: a region at x 110 with the origin at 100
  // lies at 10. Width and height are not affected.
  for (const layout::Rect& r : regions) shifted.push_back({r.x - ox, r.y - oy, r.width, r.height});
  // The comparison is with the last regions taken over, not the last ones sent. Small moves in a
  // row therefore add up and are taken once they reach the tolerance.
  if (same_regions(shifted, lab.reported_regions())) return false;
  lab.set_regions(shifted, shifted);
  return true;
}

bool report_pet_shape(state::Lab& lab, const layout::Rect& bounds, const std::vector<layout::Rect>& regions) {
  // Bad bounds refuse the whole report: body, shape and document stay as they were.
  if (!layout::valid_fraction(bounds)) return false;
  lab.set_pet_body(bounds);
  std::vector<layout::Rect> shape;
  for (const layout::Rect& r : regions) {
    // Only valid rectangles count towards the limit; invalid ones are skipped, and whatever
    // follows a full shape is dropped.
    if (shape.size() == kMaxShapeRects) break;
    if (layout::valid_fraction(r)) shape.push_back(r);
  }
  // Body and shape are both set before the save, which reads the body back to compute the
  // positions and "petBody".
  lab.set_pet_shape(std::move(shape));
  // The body is kept in memory even when the document cannot be written: the next save carries it.
  (void)lab.save(lab.document());
  return true;
}

// In each row, the sources listed after the function supply its parameters in the same order, so
// the two lists must be changed together. `threads`, `shell` and `pointer` are captured by
// reference and must outlive the table. The first row that cannot be added ends the registration
// with its error.
Status add_rows(quimbly::commands::Table& table, app::Threads& threads, platform::Shell& shell,
                const platform::PointerSource& pointer) {
  namespace c = quimbly::commands;
  using Lab = state::Lab;
  QUIMBLY_TRY(table.add(c::row("lab_load", Mode::sync, [](Lab& lab) -> Result<json::Value> { return lab.document(); },
                               c::state<Lab>)));
  QUIMBLY_TRY(table.add(c::row(
      "lab_save", Mode::sync,
      [](Lab& lab, State* root, platform::Windows& windows, platform::Displays& displays, platform::PageChannel& pages,
         json::Value view) -> Status {
        // A failed save returns here, before the window is touched. This path neither advances the
        // revision nor sends the document event, unlike the commands that go through
        // `held::apply`.
        QUIMBLY_TRY(lab.save(std::move(view)));
        scene::sync(desk(windows, displays, pages), &lab);
        scene::fit_idle(desk(windows, displays, pages), &lab, root);
        return ok();
      },
      c::state<Lab>, c::state_if<State>, c::windows, c::displays, c::pages, c::key<json::Value>("view"))));
  // The user's own changes of the held items, each made by the program (held.h): the page sends what
  // the user did, not the document, so that nothing the program held meanwhile is lost.
  QUIMBLY_TRY(table.add(c::row(
      "lab_hold", Mode::sync,
      [](Lab& lab, State* root, platform::Windows& windows, platform::Displays& displays, platform::PageChannel& pages,
         const clock::Clock& clock, std::vector<std::string> paths) -> Result<json::Record> {
        // Made once, outside the edit, which only borrows it together with `paths`. Borrowing is
        // enough because `Lab::change` runs the edit before `apply` returns.
        const held::Stamp stamp = held::stamp(clock.now_ms());
        return held::apply(desk(windows, displays, pages), lab, root,
                           [&](json::Value& document) { return held::hold(document, paths, stamp); });
      },
      c::state<Lab>, c::state_if<State>, c::windows, c::displays, c::pages, c::clock,
      c::key<std::vector<std::string>>("paths"))));
  QUIMBLY_TRY(table.add(c::row(
      "lab_remove", Mode::sync,
      [](Lab& lab, State* root, platform::Windows& windows, platform::Displays& displays, platform::PageChannel& pages,
         std::vector<std::string> ids) -> Result<json::Record> {
        return held::apply(desk(windows, displays, pages), lab, root,
                           [&](json::Value& document) { return held::remove(document, ids); });
      },
      c::state<Lab>, c::state_if<State>, c::windows, c::displays, c::pages, c::key<std::vector<std::string>>("ids"))));
  QUIMBLY_TRY(table.add(c::row(
      "lab_undo", Mode::sync,
      [](Lab& lab, State* root, platform::Windows& windows, platform::Displays& displays,
         platform::PageChannel& pages) -> Result<json::Record> {
        return held::apply(desk(windows, displays, pages), lab, root,
                           [](json::Value& document) { return held::undo(document); });
      },
      c::state<Lab>, c::state_if<State>, c::windows, c::displays, c::pages)));
  QUIMBLY_TRY(table.add(c::row(
      "lab_lock", Mode::sync,
      [](Lab& lab, State* root, platform::Windows& windows, platform::Displays& displays, platform::PageChannel& pages,
         std::string id, bool locked) -> Result<json::Record> {
        return held::apply(desk(windows, displays, pages), lab, root,
                           [&](json::Value& document) { return held::lock(document, id, locked); });
      },
      c::state<Lab>, c::state_if<State>, c::windows, c::displays, c::pages, c::key<std::string>("id"),
      c::key<bool>("locked"))));
  QUIMBLY_TRY(table.add(c::row(
      "lab_geometry", Mode::sync,
      [](Lab& lab, platform::Windows& windows, platform::Displays& displays) -> Result<std::optional<json::Record>> {
        // Without a pet window, or when its place or scale cannot be had, the answer is empty
        // rather than an error.
        if (!windows.has_window(scene::kPetLabel)) return std::nullopt;
        auto outer = windows.outer_position(scene::kPetLabel);
        auto scale = windows.scale_factor(scene::kPetLabel);
        // Written as a negation so that a NaN scale is refused along with zero and negative ones,
        // before the division below.
        if (!outer || !scale || !(*scale > 0)) return std::nullopt;
        // The outer position is divided by the scale: 300 at a scale of 1.5 becomes 200.
        return scene::geometry_in(lab, {windows, displays}, outer->x / *scale, outer->y / *scale);
      },
      c::state<Lab>, c::windows, c::displays)));
  QUIMBLY_TRY(table.add(c::row(
      "lab_regions", Mode::sync,
      [](Lab& lab, platform::Windows& windows, platform::Displays& displays, platform::PageChannel& pages,
         std::vector<RegionArg> regions, std::optional<OriginArg> origin, std::optional<bool> open) -> Status {
        // A missing origin shifts nothing, and a missing "open" counts as closed.
        if (report_regions(lab, rects(regions), origin ? origin->value : json::Value(), open.value_or(false))) {
          scene::sync(desk(windows, displays, pages), &lab);
        }
        return ok();
      },
      c::state<Lab>, c::windows, c::displays, c::pages, c::key<std::vector<RegionArg>>("regions"),
      c::optional<OriginArg>("origin"), c::optional<bool>("open"))));
  QUIMBLY_TRY(table.add(c::row(
      "lab_pet_shape", Mode::sync,
      [](Lab& lab, platform::Windows& windows, platform::Displays& displays, platform::PageChannel& pages, RectArg bounds,
         std::optional<std::vector<RectArg>> regions) -> Status {
        // Leaving out "regions" is not the same as keeping the old shape: the empty list replaces
        // it.
        if (report_pet_shape(lab, bounds.rect, regions ? rects(*regions) : std::vector<layout::Rect>{})) {
          scene::sync(desk(windows, displays, pages), &lab);
        }
        return ok();
      },
      c::state<Lab>, c::windows, c::displays, c::pages, c::key<RectArg>("bounds"),
      c::optional<std::vector<RectArg>>("regions"))));
  QUIMBLY_TRY(table.add(c::row(
      "lab_preview", Mode::sync,
      [](Lab& lab, std::vector<std::uint8_t> bytes) { return write_preview(lab.dir(), bytes); }, c::state<Lab>,
      c::key<std::vector<std::uint8_t>>("bytes"))));
  QUIMBLY_TRY(table.add(c::row(
      "lab_describe", Mode::sync, [](std::vector<std::string> paths) -> Result<json::Record> { return describe(paths); },
      c::key<std::vector<std::string>>("paths"))));
  QUIMBLY_TRY(table.add(c::row(
      "lab_existing", Mode::sync,
      [](std::vector<std::string> paths) -> Result<std::vector<std::string>> { return existing(paths); },
      c::key<std::vector<std::string>>("paths"))));
  QUIMBLY_TRY(table.add(c::row(
      "lab_discard_staged", Mode::sync,
      [](Lab* lab, std::vector<std::string> paths) -> Status {
        // Without a Lab there is no staging folder to discard from, and the command still
        // succeeds.
        if (lab != nullptr) staging::discard_staged(lab->staged_dir(), paths);
        return ok();
      },
      c::state_if<Lab>, c::key<std::vector<std::string>>("paths"))));
  QUIMBLY_TRY(table.add(c::row(
      "lab_expand", Mode::sync,
      [](platform::PageChannel& pages) -> Status {
        (void)pages.emit_to(scene::kPetLabel, kExpandEvent, json::Record(true));
        return ok();
      },
      c::pages)));
  QUIMBLY_TRY(table.add(c::row(
      "lab_cursor_near", Mode::sync,
      [](Lab& lab, bool near) -> Status {
        lab.cursor_near.store(near);
        return ok();
      },
      c::state<Lab>, c::key<bool>("near"))));
  QUIMBLY_TRY(table.add(c::row(
      "lab_cursor", Mode::sync,
      [&pointer]() -> Result<std::pair<double, double>> {
        // Read once, so that x and y belong to the same moment.
        const platform::Pointer at = pointer.pointer();
        return std::pair{at.x, at.y};
      })));
  // The one asynchronous row here: its answer comes late, while the other commands answer within
  // the call.
  QUIMBLY_TRY(table.add(c::row(
                            "lab_drag", Mode::async,
                            [&threads, &shell, &pointer](const c::Window& window, Lab& lab,
                                                         std::vector<std::string> paths,
                                                         std::string icon) -> Result<std::string> {
                              return outgoing::drag(threads, shell, pointer, lab, window.label, paths, icon);
                            },
                            c::window, c::state<Lab>, c::key<std::vector<std::string>>("paths"),
                            c::key<std::string>("icon"))
                            .answers_late()));
  return ok();
}

// The menu holds the Lab weakly, so an entry does not keep it alive; `tray` is held by reference
// and must outlive the entries.
std::vector<pet_menu::Entry> pet_menu_entries(const platform::Tray& tray, std::weak_ptr<const state::Lab> lab) {
  return {{.text = [] { return locale::t("host.trayFiles"); },
           .command = "lab_expand",
           .shown = [&tray, lab = std::move(lab)] {
             auto held = lab.lock();
             // The entry appears only where the tray has no host. `referenced_paths` includes
             // "lastRemoved", so it also shows when nothing is held but the last removal can still
             // be undone.
             return held && !tray.has_host() && !referenced_paths(held->document()).empty();
           }}};
}

}  // namespace quimbly::file_transfer::lab_commands
