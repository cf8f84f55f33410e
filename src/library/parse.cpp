/*
 * Works in two stages: defaults are put into the raw JSON value, then the typed pet is read from
 * it and checked field by field, with the first failure returned at once. Each checker hands back
 * a copy that replaces the field, so later steps work on checked data. The wardrobe comes before
 * the activities because their check needs the outfit ids gathered from it.
 */
#include "library/parse.h"

#include "base/utf8.h"
#include "locale/locale.h"
#include "wardrobe/validate.h"

namespace quimbly::library {

Result<Pet> parse(std::string_view bytes) {
  // Package descriptions are read the lenient way on purpose: a key given twice keeps its last value,
  // as in most JSON readers the package's author may have used. Library files are read strictly.
  auto parsed = json::parse(bytes, json::RepeatedKeys::last_wins);
  if (!parsed) return fail(locale::t("host.pkgJson"));
  json::Value value = std::move(*parsed);
  if (value.is_null()) value = json::Value::object();
  if (value.is_object()) {
    if (!value.contains("spritesheetPath")) value["spritesheetPath"] = kDefaultSheetPath;
    if (!value.contains("id")) value["id"] = kImportedPetId;
    if (!value.contains("displayName")) value["displayName"] = locale::t("host.newPetName");
  }

  auto read = Pet::from_json(value);
  if (!read) return fail(locale::tf("host.pkgFormat", {{"e", read.error()}}));
  Pet pet = std::move(*read);

  if (!is_pet_id(pet.id)) return fail(locale::t("host.pkgIdName"));
  std::string_view name = utf8::trim(pet.displayName);
  if (name.empty()) return fail(locale::t("host.pkgIdName"));
  // `name` is a view into `displayName`, so the cut text is copied into a new string before the
  // old one is replaced.
  pet.displayName = std::string(utf8::truncate(name, kMaxDisplayNameChars));

  QUIMBLY_TRY(relative(pet.spritesheetPath));
  if (pet.sleepStrip) QUIMBLY_TRY(relative(*pet.sleepStrip));
  if (pet.spriteVersionNumber != 1 && pet.spriteVersionNumber != 2) return fail(locale::t("host.pkgVersion"));
  if (pet.behavior && !pet.behavior->is_object()) return fail(locale::t("host.pkgBehavior"));

  if (pet.gazeAnchor) pet.gazeAnchor = QUIMBLY_TRY(wardrobe::validate_gaze_anchor(*pet.gazeAnchor));
  // Stays empty for a pet without a wardrobe; the activity check then gets no outfit ids.
  std::vector<std::string> outfit_ids;
  if (pet.wardrobe) {
    pet.wardrobe = QUIMBLY_TRY(wardrobe::validate_wardrobe(*pet.wardrobe));
    for (const auto& outfit : pet.wardrobe->outfits) outfit_ids.push_back(outfit.id);
  }
  if (pet.activities) {
    auto activities = QUIMBLY_TRY(wardrobe::validate_activities(*pet.activities, outfit_ids));
    if (activities.empty()) {
      pet.activities.reset();
    } else {
      pet.activities = std::move(activities);
    }
  }
  // Comes last so that it sees the wardrobe and activities in their final, checked form.
  QUIMBLY_TRY(check_declared_paths(pet));
  return pet;
}

}  // namespace quimbly::library
