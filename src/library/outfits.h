// Outfit packages: dressing a pet of the library in one more outfit, giving it a new revision after
// every outfit change, and taking an outfit off again.
//
// An outfit package is a folder delivered by an outside agent: `outfit.json` (the
// `wardrobe::OutfitPackageManifest`) and the pictures it declares, at paths relative to the folder.
// `install_outfit` checks everything the package brings before it writes anything, then writes the
// pictures into the pet's folder (each atomically), makes the outfit's thumbnail, and writes
// `pet.prev.json` (the pet as it was) and `pet.json` last, so until then the library shows the pet as
// before. A package whose outfit the pet already has and that brings only a sleep strip changes that
// strip alone.
//
// Every file written or removed here lies inside the pet's own folder `pets/<id>/`: its declared path
// passes `relative`, and no step of the way from `pets/` to the file may be a symbolic link, so a link
// planted in a pet's folder cannot lead a write or a removal into another pet's files.
//
// Threads: any thread; blocking. Writers hold the library's lock (`library_lock`) for the whole
// read-modify-write of the pet.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "library/pets.h"

namespace quimbly::library {

inline constexpr std::uint64_t kOutfitJsonLimit = 131'072;

// What an install did: the pet dressed, the outfit, and whether an outfit of that id was replaced.
struct OutfitArrival {
  std::string petId;
  std::string outfitId;
  std::string displayName;
  bool updated = false;
  bool operator==(const OutfitArrival&) const = default;
};
// {"petId", "outfitId", "displayName", "updated"}.
json::Record to_json(const OutfitArrival& arrival);

// Installs the outfit package in `folder` into its pet of the library at `data_dir`. Errors (nothing
// is written before every check has passed): "outfit.json invalid: <reader's text>"; `read_pet`'s;
// the wardrobe checks' texts; "Pet wardrobe outfit spritesheetPath must be outfits/<id>.webp or
// outfits/<id>.png"; "Missing spritesheetPath for outfit '<id>'"; "outfit.json scheduleRule.outfit
// '<rule's>' must match outfit.id '<id>'"; the delivery reader's texts (`read_delivery_file`); the
// atlas and strip checks' texts; "Duplicate activity id in outfit.json: <id>"; "Pet activities exceed
// total size limit"; "Pet wardrobe cannot exceed 16 outfits"; "Pet wardrobe schedule cannot exceed 32
// rules"; "Missing parent activity: <id>"; "Pet activities cannot exceed 16 entries"; "Pet activity
// outfitVariants cannot exceed 16 entries"; "host.pkgOutside" (localized) when the way into the pet's
// folder passes a symbolic link; then the writers' texts. Failures to make or delete thumbnails and to
// write `pet.prev.json` are ignored.
Result<OutfitArrival> install_outfit(const std::filesystem::path& data_dir, const std::filesystem::path& folder);

// Gives `pet` the revision of an outfit change: its base (the revision up to "+outfit-", or all of it)
// followed by "+outfit-" and the first 8 hex digits of SHA-256 of `seed`; "outfit-" and the digits when
// the base is empty. A revision that is itself only "outfit-" and 8 digits has an empty base. Repeated
// changes replace the digits rather than add suffixes.
void bump_outfit_revision(Pet& pet, std::string_view seed);

// Takes the outfit `outfit_id` off `pet` in memory: the outfit, the schedule rules that put it on (the
// whole wardrobe when no outfit is left), the activities drawn for it and every other activity's
// variant for it (the activity list goes when empty). Returns the outfit as it was and the pictures no
// longer used, in the order to remove them: the outfit's sheet, its sleep strip, then the activity
// strips. Error: "Unknown outfit: <outfit_id>" when the pet has no such outfit.
struct RemovedOutfit {
  quimbly::wardrobe::PetOutfit outfit;
  std::vector<std::string> activity_strips;
};
Result<RemovedOutfit> delete_outfit(Pet& pet, std::string_view outfit_id);

// `pets/<pet_id>/<declared>` when `declared` passes `relative` and no existing step of the way from
// `pets/` to it (the pet's folder included) is a symbolic link or anything but a folder; the last step
// may be missing. Errors: "host.pkgAssetPath" (localized) for the text; "host.pkgOutside" (localized)
// for a link or a file on the way; the system's text when a step cannot be inspected.
Result<std::filesystem::path> inside_pet_folder(const std::filesystem::path& data_dir, std::string_view pet_id,
                                                std::string_view declared);

}  // namespace quimbly::library
