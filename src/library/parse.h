// Turning the `pet.json` of a pet package into a pet the rest of the import can trust.
//
// A hand-made package may leave out the sheet path, the id and the name; they get defaults. Everything
// else is checked here, before any picture of the package is read, so a bad description fails cheaply.
// Pure: reads only the given bytes; texts are looked up in the current locale at the moment of failure.
#pragma once

#include <string_view>

#include "base/result.h"
#include "library/pets.h"

namespace quimbly::library {

// The id an imported pet carries until it is stored under a fresh one.
inline constexpr std::string_view kImportedPetId = "imported-pet";
// The sheet path a description without one is taken to mean.
inline constexpr std::string_view kDefaultSheetPath = "spritesheet.webp";
// Longest display name kept from a package, in characters; longer names are cut.
inline constexpr std::size_t kMaxDisplayNameChars = 40;

// The checked pet of a package's `pet.json` (at most 128 KiB; the caller enforces that).
//
// Defaults, each inserted only when its key is missing at the top level (a present null stays and then
// fails as the wrong type): "spritesheetPath" = "spritesheet.webp", "id" = "imported-pet",
// "displayName" = the current locale's "host.newPetName". A top-level null counts as {}. A key repeated
// in the text keeps its last value. On success `displayName` is trimmed and cut to 40 characters, and
// the gaze anchor, wardrobe and activities are the checked copies (no activities: absent).
//
// Errors, the first that applies:
//   "host.pkgJson"                     not JSON
//   "host.pkgFormat" with {e}          not a pet record (e: the reader's text); also any top level other
//                                      than an object or null
//   "host.pkgIdName"                   id outside 1-80 of A-Z a-z 0-9 - _, or a name blank after trimming
//   "host.pkgAssetPath"                `spritesheetPath` or `sleepStrip` leaves the package
//   "host.pkgVersion"                  `spriteVersionNumber` other than 1 or 2
//   "host.pkgBehavior"                 `behavior` present and not an object
//   the wardrobe checks' fixed English texts (gaze anchor, wardrobe, activities, in that order)
//   "host.pkgAssetPath"                any other declared path leaves the package
Result<Pet> parse(std::string_view bytes);

}  // namespace quimbly::library
