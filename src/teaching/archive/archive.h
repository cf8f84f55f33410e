// A pet's saved-action archive: every learned action the pet has been shown (the actions of received
// drafts, of accepted changes and of its layer) and its own base-action rows and sleep strip as
// "originals", with the layer the pet plays now and its revision. One file per pet,
// `custom/action-library.json` (teaching/folders.h), beside the strips it names under `custom/assets/`.
//
// This header holds the file's records and the work on a collection in memory: identity, remembering a
// strip, folding in a draft, telling whether an item is current, writing the file. None of it takes a
// lock: its callers (migration.h, operations.h) hold `lock()` from start to end.
//
// File, written pretty with two-space indentation:
//   {"revision": <u32>, "layer": <Layer>, "items": [<SavedAction>, ...]}   (all three required; other
//   keys are skipped)
// A strip file is `assets/<first 16 hex of the SHA-256 of its bytes>.<png|webp>`, written once and never
// rewritten; every item (and the layer) with the same bytes and format shares it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "teaching/records.h"

namespace quimbly::teaching::archive {

// The archive's name in the pet's custom folder.
inline constexpr std::string_view kFileName = "action-library.json";
// The folder of the strips in the pet's custom folder.
inline constexpr std::string_view kAssetsFolder = "assets";

// One saved action. Written: "id", "name", "action", "createdAt", "summary", "used", "original",
// "current". Read: the first six are required, "original" defaults to false, "current" is skipped (it is
// always written false; only the listing sets it in the copies it hands out). Open: other keys are
// skipped.
struct SavedAction {
  std::string id;       // identity(name, action): 24 lowercase hex digits, unique in the collection
  std::string name;     // the name it was learned under; several items may share one
  CustomAction action;  // its image always "assets/<16 hex>.<png|webp>"
  std::uint64_t created_at = 0;  // "createdAt": Unix seconds it reached the archive
  std::string summary;  // of the package or change it came with; may be empty
  bool used = false;    // it has been part of the layer (originals count as used); never goes back
  bool original = false;  // the pet's own base-action row or sleep strip; never goes back
  bool current = false;   // the pet plays it now (listing only)

  static Result<SavedAction> from_node(const json::Node& node);
  bool operator==(const SavedAction&) const = default;
};
json::Record to_json(const SavedAction& saved);

// The whole file. Written: "revision", "layer", "items".
struct Collection {
  std::uint32_t revision = 0;  // one higher after each change of the layer; never lower
  Layer layer;                 // what the pet plays now
  std::vector<SavedAction> items;  // in the order they were added

  static Result<Collection> from_node(const json::Node& node);
  bool operator==(const Collection&) const = default;
};
json::Record to_json(const Collection& collection);

// The one lock of all archive work of all pets. Order: this lock, then the JSON write lock inside
// `write_json`; no other lock of teaching is taken under it.
std::mutex& lock();

// `custom_dir(data_dir, pet_id) / kFileName`.
std::filesystem::path file_path(const std::filesystem::path& data_dir, std::string_view pet_id);

// The first 24 hex digits of the SHA-256 of the compact JSON `[name, action]` (the action's keys in its
// written order; in strings only '"', '\' and control characters escaped, the latter as \b \f \n \r \t
// or \u00xx; everything else as UTF-8). Fixed forever: stored ids depend on it.
std::string identity(std::string_view name, const CustomAction& action);

// The archived name of a strip: "assets/" + the first 16 hex digits of the SHA-256 of `bytes` + "." +
// `extension` (what validate_strip said: "png" or "webp"), relative to the custom folder.
std::string asset_image(std::string_view bytes, std::string_view extension);

// Whether the pet plays `saved` now: the layer has an action of its name equal to its action (label,
// image, durations, loop frames); or the layer has none of its name, it is an original and its name is a
// base action or "sleep" (the pet then plays its own row or sleep strip).
bool is_current(const Actions& layer_actions, const SavedAction& saved);

// Adds the strip `bytes` for the action (`validate_strip` with its number of durations first: its error
// is returned), storing the file under assets/ unless it is there already. An item of the same identity
// only gains `used` and `original`; otherwise a new item is appended. The collection is not written.
// Errors: validate_strip's; "host.petIdBad" for an id that names no pet folder; "<path>：a link or a
// file stands in the way" when the way to the strip's place is not plain folders; the system's text of
// making the folder or writing the file.
Status remember_bytes(const std::filesystem::path& data_dir, std::string_view pet_id, Collection& collection,
                      std::string_view name, const CustomAction& action, std::string_view bytes,
                      std::string_view summary, bool used, std::uint64_t created_at, bool original);

// `remember_bytes` (original false) of the strip the action's image names inside `source_dir`: the image
// must be a plain relative path ("host.pkgAssetPath") and the file at most the contract's
// max_image_bytes ("host.pkgFileSize"); read errors are returned, among them "<path>：a link or a file
// stands in the way" when a link stands anywhere on the way from the data directory (when `source_dir`
// lies in it) or from `source_dir` down to the file, and "Not a regular file".
Status remember(const std::filesystem::path& data_dir, std::string_view pet_id, Collection& collection,
                std::string_view name, const CustomAction& action, const std::filesystem::path& source_dir,
                std::string_view summary, bool used, std::uint64_t created_at);

// `remember` of each action of the draft `drafts/<draft_id>` in name order (used false, createdAt its
// receivedAt, its summary), into the draft's own pet's archive folder. The first error ends it: those of
// load_draft and remember.
Status collect_draft(const std::filesystem::path& data_dir, Collection& collection, std::string_view draft_id);

// Writes the collection to `file_path`, replaced atomically. Error: the writer's text.
Status write(const std::filesystem::path& data_dir, std::string_view pet_id, const Collection& collection);

}  // namespace quimbly::teaching::archive
