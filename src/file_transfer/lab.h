// The holding area's state: the document that keeps the held files (files.json in the holding area's
// folder), its geometry inputs and the flags the pointer tracker and the drops share.
//
// files.json is one compact JSON object with sorted keys:
//   "state"          the pages' item store: "items" (item records in display order) and "lastRemoved"
//                    (the records of the last removal, for undo). Only each record's "id" and "paths"
//                    mean something here; the rest is kept as the page wrote it.
//   "positions"      id → {"x", "y"}: where each pile hangs (cell-local), recomputed at every save.
//   "layoutVersion"  4. A document without it (or below 2) is of the first layout, whose positions
//                    were measured from another corner; it is moved once when the program opens it.
//   "petBody"        the pet's body as fractions of the pet cell at the time of the save.
//   "pilesSide"      "right" or "left": the side of the pet the piles hang on (see `piles_side`), so that
//                    the next start places the pet with its piles where they were.
//
// Every write replaces the file atomically and flushes it, so a crash or a kill during a save leaves
// the previous document whole. A document that cannot be read or is not a JSON object is never lost:
// it is moved aside as "files.damaged-<milliseconds>.json" before the empty document is used, so a
// second damage later keeps its own copy too. A first-layout document is copied once to
// "files.layout-v1.backup.json" before it is upgraded.
//
// Threads: each field has its own lock. Only `constrain` and `group_bounds_now` hold two at once, always
// the document before the pet body. A save is serialized by its own lock, taken before any other.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "file_transfer/layout.h"
#include "file_transfer/staging.h"

namespace quimbly::file_transfer {

inline constexpr std::string_view kFolder = "file-transfer";
inline constexpr std::string_view kDocumentName = "files.json";
inline constexpr std::string_view kBackupName = "files.layout-v1.backup.json";
inline constexpr std::string_view kStagedFolderName = "file-transfer-staged";
inline constexpr std::int64_t kLayoutVersion = 4;
// A larger files.json is not read (it is kept aside like a damaged one).
inline constexpr std::uint64_t kMaxDocumentBytes = 64ull << 20;

// The document used when files.json is missing or damaged.
json::Value empty_document();

namespace state {

struct Anchor {
  double x = 0;
  double y = 0;
  bool operator==(const Anchor&) const = default;
};

// Always held by a shared pointer (`open` makes it so): a drag out keeps it past its command's answer.
class Lab : public std::enable_shared_from_this<Lab> {
 public:
  Lab(std::filesystem::path dir, std::filesystem::path staged_dir, json::Value document, layout::Rect pet_body,
      std::uint32_t pet_size, staging::Places places = {});

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& staged_dir() const { return staged_dir_; }
  // The temporary places whose files are copied when dropped.
  const staging::Places& places() const { return places_; }

  // Completes `document` ("positions" from the attachments for the current body, size and side,
  // "layoutVersion" 4, "petBody", "pilesSide"; a null document becomes an object) and writes it over files.json
  // atomically. Only when that succeeded does it become the document. Errors: "the holding area's
  // document must be an object"; the file module's texts (the file and the document stay as they were).
  Status save(json::Value document);
  // `save`, but the file is not written when it holds the completed document already (`stored`: its
  // bytes as read).
  Status save_unless(json::Value document, std::optional<std::string_view> stored);
  // Applies `edit` to the document as it is and saves what it made, under the save's lock: changes
  // from several threads (a phone's upload, the pet page's commands) each start from the one before.
  // False, and nothing written, when `edit` answers false (nothing to change). Errors: `save`'s (the
  // document stays as it was).
  Result<bool> change(const std::function<bool(json::Value& document)>& edit);
  // How many changes `change` has saved since the holding area opened: the pet page keeps the newest.
  std::uint64_t revision() const { return revision_.load(); }

  // Copies, each under its own lock.
  json::Value document() const;
  layout::Rect pet_body() const;
  std::vector<layout::Rect> regions() const;
  std::vector<layout::Rect> reported_regions() const;
  std::optional<Anchor> pet_position() const;
  std::vector<layout::Rect> pet_shape() const;

  void set_pet_body(const layout::Rect& body);
  void set_pet_shape(std::vector<layout::Rect> shape);
  void set_pet_position(Anchor anchor);
  // The page's open regions (cell-local): what it reports and what the drops may land on.
  void set_regions(std::vector<layout::Rect> reported, std::vector<layout::Rect> regions);
  void clear_regions();

  // The pet body together with every pile (cell-local), for `size`: the document, then the body.
  layout::Rect group_bounds_now(std::uint32_t size) const;

  std::atomic<std::uint32_t> pet_size;
  // The side the piles hang on, as the pet window's layout last chose it for the pet's place
  // (`scene::sync`); from the document at the start.
  std::atomic<layout::Side> piles_side{layout::Side::right};
  std::atomic<bool> dragging_out{false};
  std::atomic<bool> pet_dragged{false};
  std::atomic<bool> drag_has_files{false};
  std::atomic<bool> cursor_near{true};
  std::atomic<bool> open{false};

 private:
  const std::filesystem::path dir_;
  const std::filesystem::path staged_dir_;
  const staging::Places places_;
  // With `save_mutex_` held.
  Status save_locked(json::Value document, std::optional<std::string_view> stored);

  std::mutex save_mutex_;
  std::atomic<std::uint64_t> revision_{0};
  mutable std::mutex state_mutex_;
  json::Value state_;
  mutable std::mutex regions_mutex_;
  std::vector<layout::Rect> regions_;
  mutable std::mutex body_mutex_;
  layout::Rect pet_body_;
  mutable std::mutex shape_mutex_;
  std::vector<layout::Rect> pet_shape_;
  mutable std::mutex position_mutex_;
  std::optional<Anchor> pet_position_;
  mutable std::mutex reported_mutex_;
  std::vector<layout::Rect> reported_regions_;
};

}  // namespace state

// What opening the holding area needs.
struct Opening {
  std::string_view identifier;     // the application's; anything but "app.quimbly.desktop" is refused
  std::filesystem::path data_dir;  // file-transfer/ is made in it
  // The user's cache folder ($XDG_CACHE_HOME or ~/.cache); empty when it cannot be found, and the
  // staging folder is then file-transfer/staged.
  std::filesystem::path cache_dir;
  std::uint32_t pet_size = 192;
  const clock::Clock& clock;  // names the copy of a damaged document
  staging::Places places;     // where dropped files lie in temporary places
};

// Opens the holding area: the identifier checked (error "集成小样需要独立身份", nothing made), the
// folders made, files.json read (a damaged one kept aside), a first-layout document upgraded (backup
// once, positions moved, written back), the pet body taken from the document when valid, and the
// document saved again (written only when that changes it). The staging folder's orphans are NOT removed here: the caller runs
// `referenced_paths` and `staging::cleanup_orphans` away from the first frame. Errors: the refusal
// above; the system's text when file-transfer/ cannot be made; the first save's text.
Result<std::shared_ptr<state::Lab>> open(const Opening& opening);

// Every path string of every item of "state"."items", in item order then path order. Records whose
// "paths" is not an array and entries that are not strings give nothing.
std::vector<std::string> item_paths(const json::Value& document);
// The held files: `item_paths` of the Lab's document, read under its lock. Empty without a Lab.
std::vector<std::string> staged_paths(const state::Lab* lab);
// The items' paths, then those of "lastRemoved": what the staging folder's clean-up keeps.
std::vector<std::string> referenced_paths(const json::Value& document);

// The pet-drag hook: the position (physical pixels) the dragged pet window takes. Marks the pet as
// dragged while `released` is false; on release moves the position just enough for the pet and its
// piles to stay inside `work_area` (physical pixels; `scale` turns points into them). Without a Lab,
// or while dragging, the proposed position.
layout::Point constrain(state::Lab* lab, layout::Point proposed, const layout::Area& work_area, std::uint32_t size,
                        bool released, double scale);

}  // namespace quimbly::file_transfer
