// Storing a pet package into the library: the one way a pet's files get written.
//
// `store_package` checks every picture of a package already in memory, then writes the pet into
// `<data_dir>/pets/<id>/`. The main sheet is stored as "spritesheet-" + 16 hex digits of its SHA-256 +
// "." + its real extension, the main sleep strip as "sleep-" + 16 hex digits of its own SHA-256 + "." +
// extension; outfit sheets, outfit sleep strips and activity strips keep the paths the package
// declares. The pet's `fingerprint` becomes the SHA-256 of its sheet. Over an existing pet of the same
// id the package's description wins, but outfits the package does not bring (up to 16 in all) and
// sleep strips it lacks carry over while their files are there; the old description is kept beside the
// new one as `pet.prev.json`.
//
// Order of writing: nothing is written before every check has passed; every picture is written
// atomically (a temporary sibling renamed into place), so a failed or interrupted store never leaves a
// half-written file under a name the current `pet.json` uses; `pet.json` comes last, so until then the
// library keeps showing the previous pet. Files written before a failure stay (they are either unused
// or whole).
//
// Threads: any thread; blocking. Every writer of a library's pet folders holds that library's lock
// (`library_lock`) while it reads the existing pet and writes, so two stores of the same pet (an import
// and an inbox delivery, say) never mix their files under one `pet.json`. Lock order: the library lock,
// then the process-wide JSON write lock inside it.
#pragma once

#include <filesystem>
#include <mutex>

#include "base/json.h"
#include "base/result.h"
#include "library/package.h"
#include "library/pets.h"

namespace quimbly::library {

// Packed sample pet files, by their paths in the program's resources.
inline constexpr std::string_view kSamplePetJson = "resources/pets/pimsy/pet.json";
inline constexpr std::string_view kSampleSheet = "resources/pets/pimsy/spritesheet.webp";
inline constexpr std::string_view kSampleOutfitSheet = "resources/pets/pimsy/outfits/moon-pajamas.webp";
inline constexpr std::string_view kSampleOutfitSleep = "resources/pets/pimsy/outfits/moon-pajamas-sleep.png";
// The sample pet's thumbnails, made ahead from its two sheets exactly as a store makes them (the
// library's tests compare them with what the thumbnail code makes of the packed sheets; the tool
// tools/sample-thumbnails writes them again after a sheet changes).
inline constexpr std::string_view kSampleThumbnail = "resources/pets/pimsy/thumbnails/spritesheet.png";
inline constexpr std::string_view kSampleOutfitThumbnail = "resources/pets/pimsy/thumbnails/moon-pajamas.png";
// The sample pet's folder of learned things ("custom/") as the first reading of its saved actions builds
// it from the packed sheet: the archive file and the strips cut from the sheet's rows, made ahead by the
// same tool (the teaching archive's tests compare them with what that build makes), so that a first start
// cuts and encodes no picture. Every packed file below this path lands at the same path below the pet's
// folder.
inline constexpr std::string_view kSampleCustomFolder = "resources/pets/pimsy/custom/";

// Most outfits a stored pet carries when outfits of an existing pet are merged in.
inline constexpr std::size_t kMaxMergedOutfits = 16;

// What a store did: the pet as written to `pet.json`, localized; and whether a `pet.json` was there
// before this store began.
struct ImportResult {
  Pet pet;
  bool updated = false;
};
// {"pet": <the pet>, "updated": <bool>}.
json::Record to_json(const ImportResult& result);

// The lock of the library at `data_dir` (one per data directory, by its absolute path; it lives as long
// as the process). Whoever writes pet folders holds it for the whole read-modify-write.
std::mutex& library_lock(const std::filesystem::path& data_dir);

// Stores `package` into the library of `data_dir`. Errors, checks first (nothing written):
//   the atlas check's texts (`validate`) for the main sheet, then
//   "host.pkgSleepBig" (localized)   the main sleep strip is over 4 MiB
//   the strip check's texts (`library::validate_strip`, 16 frames) for the main sleep strip
//   "host.noSleep" (localized)       the pet declares a sleep strip but the package has none
//   the atlas check's texts for each outfit sheet (the pet's sprite version applies to all)
//   "host.pkgSleepBig" or the strip check's texts for each outfit sleep strip
//   `wardrobe::validate_activity_strip`'s texts for each activity strip
// then, while writing: the system's text when the pet folder or a picture cannot be written
// (`write_file_atomic`'s texts), and `write_json`'s texts for `pet.json`. Failures to cache thumbnails,
// to delete stale outfit thumbnails and to write `pet.prev.json` are ignored (for `store_example`, also
// failures to copy its ready-made folder of learned things, which leave that folder without its archive
// file).
Result<ImportResult> store_package(const std::filesystem::path& data_dir, Package package);

// The packed sample pet "pimsy" as a package: its description (through `parse`), main sheet, Moon
// Pajamas sheet and sleep strip. Errors: `parse`'s, and "the program lacks its packed file <path>".
Result<Package> sample_package();

// Stores `sample_package()` as `store_package` would, writing the same files, but without decoding a
// picture: the packed pictures are checked when the program is built and their thumbnails are packed
// ready-made, so a first start pays only for the copies. Into a pet folder without a "custom/" folder,
// while no teaching draft waits in `<data_dir>/drafts/`, it also copies the ready-made folder of learned
// things (kSampleCustomFolder; its strips first, the archive file after them, all before `pet.json`);
// otherwise that folder is left for the archive to build from what is there. Errors: `sample_package`'s,
// "host.pkgSheetType" (localized) when the sheet is neither PNG nor WebP by its first bytes, and the
// writing errors of `store_package`.
Result<ImportResult> store_example(const std::filesystem::path& data_dir);

// Reads the package at `source` (`read_package`) and stores it (`store_package`). Errors: theirs.
Result<ImportResult> import(const std::filesystem::path& data_dir, const std::filesystem::path& source);

// Reads the folder an outside agent delivered (`read_delivered_package`) and stores it
// (`store_package`). Errors: theirs.
Result<ImportResult> import_delivery(const std::filesystem::path& data_dir, const std::filesystem::path& folder);

}  // namespace quimbly::library
