// The pets and outfits outside agents deliver through the inbox, as kinds of delivery: each is taken
// in, made the active pet and shown in the Quimbly window.
//
//   pet     marked by `pet.json`; read with the delivery reader (no link followed anywhere in the
//           package, byte limits) and stored (`import_delivery`). Receipt fields: "petId", "name"
//           (its display name), "updated" (a pet of that id was replaced).
//   outfit  marked by `outfit.json`; dressed on its pet (`install_outfit`). Receipt fields: "petId",
//           "outfitId", "displayName", "updated" (an outfit of that id was replaced).
//
// After either: its pet made active (when the settings cannot change, nothing more), the library
// refreshed, and the Quimbly window opened with kPetArrivedEvent: {"name", "updated"} for a pet,
// {"kind": "outfit", "name", "outfitId", "petId", "updated"} for an outfit. A new pet, not an update,
// also uses up the "make-pet" tip.
#pragma once

#include <string_view>

#include "inbox/inbox.h"

namespace quimbly::library {

inline constexpr std::string_view kPetArrivedEvent = "pet-arrived";

inbox::Kind pet_delivery();
inbox::Kind outfit_delivery();

}  // namespace quimbly::library
