// The pet record and the pet library on disk.
//
// A pet is described by `library::Pet`, stored as `pets/<id>/pet.json` in the data directory, one
// folder per pet named by its id. This module reads that library: one pet as stored (`read_pet`), one
// pet as the user sees it (`pet`), all pets in display order (`list`), plus the two guards every reader
// of library and package files uses: a size-bounded file read (`bounded`) and the rule that keeps a
// declared path inside its pet's folder (`relative`, `check_declared_paths`). Writing into the library
// is done elsewhere, always by atomic replacement, so a reader here sees an old or a new `pet.json`,
// never half of one.
//
// Nothing is cached and no lock is held: every call reads the disk anew, from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "wardrobe/records.h"

namespace quimbly::library {

// The sample pet that ships with the program; its stock texts are shown in the user's language.
inline constexpr std::string_view kSamplePetId = "pimsy";

// `pet.json` files are read only up to this size (128 KiB).
inline constexpr std::uint64_t kPetJsonLimit = 131072;

// One pet, `pet.json`. Written (`to_json`) with the keys in this order; `sleepStrip`, `gazeAnchor`,
// `wardrobe` and `activities` are left out while absent, `behavior` is written as null while absent.
// Every path is relative to the pet's folder.
struct Pet {
  std::string id;                      // also the name of the pet's folder
  std::string displayName;
  std::string description;             // "" when absent
  std::uint8_t spriteVersionNumber = 1;  // 1 when absent; not range-checked when read
  std::string spritesheetPath;
  std::optional<std::string> sleepStrip;
  std::string revision;                // "" when absent
  std::optional<json::Value> behavior;  // carried unchanged for the pages; null reads as absent
  std::string fingerprint;             // "" when absent
  // Qualified in full: the member `wardrobe` hides the namespace inside this struct.
  std::optional<quimbly::wardrobe::GazeAnchor> gazeAnchor;
  std::optional<quimbly::wardrobe::PetWardrobe> wardrobe;
  std::optional<std::vector<quimbly::wardrobe::PetActivity>> activities;

  // Reads a pet from a value in memory (an imported package's `pet.json`, already parsed, so a key
  // repeated in that text has kept its last value). `json::read_text<Pet>(bytes)` reads the bytes of a
  // file instead: then anything but white space after the object is refused and every error carries
  // its line and column. Only a JSON object is a pet. Errors are the reader's texts
  // (base/json_reader.h), among them "missing field `id`", "missing field `displayName`" and "missing
  // field `spritesheetPath`" (tested in that order), "duplicate field `<key>`", and "invalid value:
  // integer `256`, expected u8" for `spriteVersionNumber`.
  static Result<Pet> from_json(const json::Value& value);
  static Result<Pet> from_node(const json::Node& node);

  // The pet as the user sees it: for the sample pet, its stock name, description and moon-pajamas
  // outfit label in the current language. Every other pet, and every text the user has changed, comes
  // back as it is; ids and paths never change. No disk access; never fails.
  Pet localized() const;

  bool operator==(const Pet&) const = default;
};
json::Record to_json(const Pet& pet);

// The description to show for a pet in `locale_id`: the locale's "pet.pimsy.desc" text when `id` is the
// sample pet's and `description` is exactly its stock description; otherwise `description` itself.
std::string localize_pimsy_desc(std::string_view id, std::string_view description, std::string_view locale_id);

// True for 1 to 80 characters, each of A-Z, a-z, 0-9, "-" and "_". Only such an id ever names a folder.
bool is_pet_id(std::string_view id);

// The pet as stored in `<data_dir>/pets/<id>/pet.json`, not localized. Errors:
//   "host.petIdBad" (localized)        `id` breaks the id rule, before any file is touched; or the
//                                      record names another id than its folder, so that nothing can
//                                      reach another pet's files through a folder or link of this name
//   the system's text                  `pet.json` is missing or unreadable (a link to it is followed)
//   "Not a regular file"               `pet.json` is a folder, a named pipe, a device
//   "host.pkgFileSize" (localized)     `pet.json` is over 128 KiB
//   the reader's text, with position   the record is malformed (see `Pet`)
//   "host.pkgAssetPath" (localized)    a declared path leaves the pet's folder
Result<Pet> read_pet(const std::filesystem::path& data_dir, std::string_view id);

// `read_pet`, then `localized`: the pet as the user sees it. Errors: those of `read_pet`.
Result<Pet> pet(const std::filesystem::path& data_dir, std::string_view id);

// Every readable pet of `<data_dir>/pets/`, localized, sorted by display name (UTF-8 bytes, shorter
// first on a common prefix; upper case before lower case, ASCII before the rest); pets with equal
// names keep the folder's listing order. An entry that `read_pet` refuses is left out without error.
// Error: the system's text when `pets/` cannot be listed (missing included) or the listing breaks off.
Result<std::vector<Pet>> list(const std::filesystem::path& data_dir);

// `files::read_bounded` with the library's texts: the whole content of the regular file `file` when it
// holds at most `limit` bytes, checked from the open file before anything is read, and never more than
// `limit` + 1 bytes read, so a file that grows meanwhile is caught too. A final symbolic link is not
// followed; callers that follow links resolve the path first. Errors: `not_file` when `file` is not a
// regular file (a folder, a named pipe, a device, a final link), opened without waiting on it;
// "host.pkgFileSize" (localized) when the file is larger than `limit`; the system's text when opening,
// the size query or reading fails.
Result<std::string> bounded(const std::filesystem::path& file, std::uint64_t limit,
                            std::string not_file = files::Refusals{}.not_file);

// Accepts a declared path only when it stays inside its folder: not empty, no backslash, not starting
// with "/" or with a "." component, and no ".." component anywhere (empty components and later "."
// components are ignored). So "sheets/a.webp" and "a//b.png" pass; "", "/a", "./a", "a/../b" and
// "a\\b" do not. Error: "host.pkgAssetPath" (localized). The check is on the text; links are the
// business of whoever opens the file.
Status relative(std::string_view path);

// `relative` for every path the pet declares, stopping at the first failure: `spritesheetPath`,
// `sleepStrip`, each wardrobe outfit's `spritesheetPath` then `sleepStrip`, then each activity's own
// strip followed by its outfit variants' strips. Error: "host.pkgAssetPath" (localized).
Status check_declared_paths(const Pet& pet);

}  // namespace quimbly::library
