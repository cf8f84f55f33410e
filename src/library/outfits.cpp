/*
 * Installs a delivered outfit into a stored pet, takes an outfit off a pet in memory, and marks
 * outfit changes in the pet's revision. `install_outfit` reads the manifest, takes the library
 * lock, reads the pet and then goes one of two ways. A lone sleep strip is checked and written
 * directly; a full install gathers checked bytes in a `CheckedInstall`, and `merge` applies them
 * to a copy of the pet. Pictures are written before `pet.json`, so the stored description does not
 * name a new picture before it is there. `delete_outfit` changes the pet it is given and leaves
 * the files and the saving to its caller.
 */
#include "library/outfits.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_files.h"
#include "base/utf8.h"
#include "library/atlas.h"
#include "library/package.h"
#include "library/store.h"
#include "library/teaching_strip.h"
#include "library/thumbnails.h"
#include "locale/locale.h"
#include "wardrobe/validate.h"

namespace quimbly::library {
namespace {

namespace fs = std::filesystem;
using wardrobe::OutfitScheduleRule;
using wardrobe::PetActivity;
using wardrobe::PetOutfit;

// Parts a pet's own revision from the digits of its latest outfit change; `bump_outfit_revision`
// cuts at the first one it finds.
constexpr std::string_view kRevisionMark = "+outfit-";

// The 32 bytes of a SHA-256 digest from its 64 hex digits.
std::string digest_bytes(std::string_view bytes) {
  const std::string hex = digest::sha256_hex(bytes);
  std::string out;
  out.reserve(hex.size() / 2);
  // Expects lower-case hex digits. In ASCII the digits sort before the letters, so one comparison
  // parts them: "3f" gives 3 * 16 + 15 = 63.
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1])));
  return out;
}

// One activity of the package, checked, with its strip.
struct CheckedActivity {
  PetActivity entry;
  // True when the pet already has an activity of this id that is not this outfit's own. The entry
  // then becomes an outfit variant of that activity instead of an activity by itself.
  bool variant = false;
  std::string strip;
};

// What a full install is going to write, held in memory. The bytes are read once, checked and
// later written from here, so a package folder that changes in the meantime cannot bring in
// unchecked pictures.
struct CheckedInstall {
  PetOutfit record;
  std::optional<OutfitScheduleRule> rule;
  std::string sheet;
  // The thumbnail that the sheet check yields along the way, kept so that the sheet need not be
  // decoded again for it.
  image::Picture cell;
  // Empty when the package brings no strip; `merge` may still keep the strip of the outfit being
  // replaced.
  std::optional<std::string> sleep;
  std::vector<CheckedActivity> activities;
};

// Writes nothing and leaves `pet` alone, so a failure here needs no cleanup.
Result<CheckedInstall> check_full_install(const fs::path& folder, const Pet& pet,
                                          const wardrobe::OutfitPackageManifest& manifest, const std::string& path,
                                          const std::optional<std::string>& sleep_path) {
  const std::string& id = manifest.outfit.id;
  CheckedInstall checked;
  // An absent display name is passed on as an empty one and left to the validator to judge.
  checked.record = QUIMBLY_TRY(wardrobe::validate_single_outfit(
      PetOutfit{id, manifest.outfit.displayName.value_or(""), path, sleep_path}));
  // A package may schedule just the outfit it brings, so the rule is validated against a list
  // holding that single id.
  if (manifest.scheduleRule) {
    if (manifest.scheduleRule->outfit != id) {
      return fail("outfit.json scheduleRule.outfit '{}' must match outfit.id '{}'", manifest.scheduleRule->outfit, id);
    }
    checked.rule = QUIMBLY_TRY(wardrobe::validate_schedule_rule(*manifest.scheduleRule, {id}));
  }
  checked.sheet = QUIMBLY_TRY(read_delivery_file(folder, path, kSheetLimit));
  // The sprite version comes from the stored pet, not from the manifest, so an outfit sheet is
  // held to the version of the pet it dresses.
  CheckedSheet sheet = QUIMBLY_TRY(validate(checked.sheet, pet.spriteVersionNumber));
  checked.cell = std::move(sheet.thumbnail);
  if (sleep_path) {
    checked.sleep = QUIMBLY_TRY(read_delivery_file(folder, *sleep_path, kSleepLimit));
    QUIMBLY_TRY(library::validate_strip(*checked.sleep, library::kSleepFrames));
  }
  // A repeated id would have the later entry overwrite the earlier one in `merge`, so it is
  // refused here.
  std::set<std::string, std::less<>> seen;
  std::uint64_t total = 0;
  for (const PetActivity& entry : manifest.activities) {
    if (!seen.insert(entry.id).second) return fail("Duplicate activity id in outfit.json: {}", entry.id);
    bool variant = false;
    if (pet.activities) {
      for (const PetActivity& existing : *pet.activities) {
        if (existing.id == entry.id) {
          // If the pet's "dance" belongs to "hat", installing "coat" with a "dance" makes a
          // variant, while installing "hat" again replaces the activity itself. An activity that
          // belongs to no outfit gains a variant too.
          variant = existing.outfitId != id;
          break;
        }
      }
    }
    PetActivity checked_entry = QUIMBLY_TRY(wardrobe::validate_outfit_activity_entry(entry, id, variant));
    CheckedActivity activity{std::move(checked_entry), variant, {}};
    activity.strip = QUIMBLY_TRY(read_delivery_file(folder, activity.entry.spritesheetPath, kActivityStripLimit));
    // The sum is tested after each strip, so reading stops at the first one that passes the total.
    // A sum equal to the limit is accepted.
    total += activity.strip.size();
    if (total > kActivityTotalLimit) return fail("Pet activities exceed total size limit");
    QUIMBLY_TRY(wardrobe::validate_activity_strip(activity.strip, activity.entry.frameCount));
    checked.activities.push_back(std::move(activity));
  }
  return checked;
}

// Merges the checked install into `pet`; true when an outfit of that id was replaced, with the
// replaced outfit's sheet path.
Result<std::optional<std::string>> merge(Pet& pet, CheckedInstall& checked, const fs::path& pet_folder) {
  PetOutfit& record = checked.record;
  std::optional<std::string> replaced;
  // An error further down leaves `pet` partly changed. The caller works on a copy and drops it on
  // failure.
  if (!pet.wardrobe) pet.wardrobe = wardrobe::PetWardrobe{};
  auto& outfits = pet.wardrobe->outfits;
  PetOutfit* existing = wardrobe::find_outfit(outfits, record.id);
  // A package without a sleep strip keeps the one of the outfit it replaces, provided that the old
  // path is well formed and its file is there. Otherwise the outfit ends up with none.
  if (!record.sleepStrip && existing && existing->sleepStrip && relative(*existing->sleepStrip)) {
    std::error_code error;
    if (fs::is_regular_file(pet_folder / fs::path(*existing->sleepStrip), error)) record.sleepStrip = existing->sleepStrip;
  }
  // A replacement is recognized before the limit is tested, so a full wardrobe can still take a
  // new version of an outfit it has. The old path is noted before the record is overwritten,
  // because it may differ: "outfits/hat.png" can give way to "outfits/hat.webp", and the old
  // thumbnail has to go as well.
  if (existing) {
    replaced = existing->spritesheetPath;
    *existing = record;
  } else if (outfits.size() >= wardrobe::MAX_OUTFITS) {
    return fail("Pet wardrobe cannot exceed {} outfits", wardrobe::MAX_OUTFITS);
  } else {
    outfits.push_back(record);
  }
  auto& schedule = pet.wardrobe->schedule;
  if (checked.rule) {
    // An existing rule is looked up for a replaced outfit; a newly added one gets its rule
    // appended. A package without a rule leaves the schedule as it is.
    OutfitScheduleRule* rule = replaced ? wardrobe::find_rule(schedule, record.id) : nullptr;
    if (rule) {
      *rule = *checked.rule;
    } else if (schedule.size() >= wardrobe::MAX_SCHEDULE_RULES) {
      return fail("Pet wardrobe schedule cannot exceed {} rules", wardrobe::MAX_SCHEDULE_RULES);
    } else {
      schedule.push_back(*checked.rule);
    }
  }
  if (!checked.activities.empty() && !pet.activities) pet.activities.emplace();
  for (const CheckedActivity& activity : checked.activities) {
    const PetActivity& entry = activity.entry;
    // Looked up again for each entry, because the `push_back` below can move the activities in
    // memory.
    PetActivity* target = wardrobe::find_activity(*pet.activities, entry.id);
    // The parent activity keeps its own strip and owner; the variant adds the strip, frame count
    // and fps to use with this outfit.
    if (activity.variant) {
      if (!target) return fail("Missing parent activity: {}", entry.id);
      wardrobe::PetActivityAnimation variant{entry.outfitId, entry.spritesheetPath, entry.frameCount, entry.fps};
      if (!target->outfitVariants) target->outfitVariants.emplace();
      if (auto* same = wardrobe::find_variant(*target, entry.outfitId)) {
        *same = std::move(variant);
      } else if (target->outfitVariants->size() >= wardrobe::MAX_OUTFIT_VARIANTS) {
        return fail("Pet activity outfitVariants cannot exceed {} entries", wardrobe::MAX_OUTFIT_VARIANTS);
      } else {
        target->outfitVariants->push_back(std::move(variant));
      }
    } else if (target) {
      // The activity already belongs to this outfit, so its name, picture and timing are replaced
      // in place. Its id, its owner and the variants other outfits gave it stay.
      target->displayName = entry.displayName;
      target->spritesheetPath = entry.spritesheetPath;
      target->frameCount = entry.frameCount;
      target->fps = entry.fps;
    } else if (pet.activities->size() >= wardrobe::MAX_ACTIVITIES) {
      return fail("Pet activities cannot exceed {} entries", wardrobe::MAX_ACTIVITIES);
    } else {
      pet.activities->push_back(entry);
    }
  }
  return replaced;
}

Status write_into(const fs::path& data_dir, const std::string& pet_id, std::string_view declared,
                  std::string_view bytes) {
  // Resolved at the moment of writing. For a full install this repeats the earlier check; for a
  // lone sleep strip it is the one check of the target.
  const fs::path target = QUIMBLY_TRY(inside_pet_folder(data_dir, pet_id, declared));
  return json_files::write_file_atomic(target, bytes);
}

// The previous description is written first, so it is in place when `pet.json` changes. Its
// failure is dropped, while that of `pet.json` is returned.
Status write_pet(const fs::path& data_dir, const Pet& old, const Pet& pet) {
  const fs::path folder = data_dir / "pets" / pet.id;
  (void)json_files::write_json(folder / "pet.prev.json", old);
  return json_files::write_json(folder / "pet.json", pet);
}

}  // namespace

json::Record to_json(const OutfitArrival& arrival) {
  json::Record record = json::Record::object();
  record["petId"] = arrival.petId;
  record["outfitId"] = arrival.outfitId;
  record["displayName"] = arrival.displayName;
  record["updated"] = arrival.updated;
  return record;
}

namespace {

// True for "outfit-" and 8 lower-case hex digits: the revision an outfit change gives a pet whose own
// package gave it none.
bool is_bare_outfit_revision(std::string_view revision) {
  constexpr std::string_view prefix = "outfit-";
  // "outfit-" has 7 characters, so a bare revision has exactly 15: "outfit-1a2b3c4d" passes, while
  // "outfit-summer" with its 13 does not.
  if (revision.size() != prefix.size() + 8 || !revision.starts_with(prefix)) return false;
  return std::all_of(revision.begin() + prefix.size(), revision.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// With new digits 1a2b3c4d, "v3" becomes "v3+outfit-1a2b3c4d", and "v3+outfit-0011aabb" is cut
// back to "v3" and becomes the same. "outfit-0011aabb" holds no mark; it is recognized as bare and
// becomes "outfit-1a2b3c4d".
void bump_outfit_revision(Pet& pet, std::string_view seed) {
  const auto mark = pet.revision.find(kRevisionMark);
  std::string base = mark == std::string::npos ? pet.revision : pet.revision.substr(0, mark);
  // A pet without a base of its own keeps none: its earlier outfit digits are replaced, not kept.
  if (is_bare_outfit_revision(base)) base.clear();
  const std::string digits = digest::sha256_hex(seed).substr(0, 8);
  pet.revision = base.empty() ? "outfit-" + digits : base + std::string(kRevisionMark) + digits;
}

// `outfit_id` is still read after the outfit has been erased, so it must not be a view of the id
// stored inside `pet`.
Result<RemovedOutfit> delete_outfit(Pet& pet, std::string_view outfit_id) {
  PetOutfit* found = pet.wardrobe ? wardrobe::find_outfit(pet.wardrobe->outfits, outfit_id) : nullptr;
  if (!found) return fail("Unknown outfit: {}", outfit_id);
  // Copied before the erase, which leaves `found` pointing at something else or past the end.
  RemovedOutfit removed{*found, {}};
  std::erase_if(pet.wardrobe->outfits, [&](const PetOutfit& outfit) { return &outfit == found; });
  wardrobe::remove_outfit_rules(pet.wardrobe->schedule, outfit_id);
  // An emptied wardrobe or activity list becomes absent instead of staying as an empty one.
  if (pet.wardrobe->outfits.empty()) pet.wardrobe.reset();
  if (pet.activities) {
    removed.activity_strips = wardrobe::remove_outfit_activities(*pet.activities, outfit_id);
    if (pet.activities->empty()) pet.activities.reset();
  }
  return removed;
}

Result<fs::path> inside_pet_folder(const fs::path& data_dir, std::string_view pet_id, std::string_view declared) {
  // The id becomes a path component below, so it is checked before any path is built from it.
  if (!is_pet_id(pet_id)) return fail(locale::t("host.petIdBad"));
  QUIMBLY_TRY(relative(declared));
  return files::without_links(data_dir / "pets", fs::path(pet_id) / fs::path(declared), locale::t("host.pkgOutside"));
}

Result<OutfitArrival> install_outfit(const fs::path& data_dir, const fs::path& folder) {
  const std::string text = QUIMBLY_TRY(read_delivery_file(folder, "outfit.json", kOutfitJsonLimit));
  auto parsed = json::read_text<wardrobe::OutfitPackageManifest>(text);
  if (!parsed) return fail("outfit.json invalid: {}", parsed.error());
  const wardrobe::OutfitPackageManifest& manifest = *parsed;

  // Held from before the pet is read until the function returns, so no other holder of the lock
  // can change the pet between the read and the write. The manifest is read first, since that
  // touches nothing of the library.
  std::lock_guard writing(library_lock(data_dir));
  const Pet old = QUIMBLY_TRY(read_pet(data_dir, manifest.petId));
  Pet pet = old;
  const std::string& id = manifest.outfit.id;
  // The id has to pass before the picture paths below are built from it.
  QUIMBLY_TRY(wardrobe::validate_outfit_id(id));
  const std::optional<std::string> sleep_path =
      QUIMBLY_TRY(wardrobe::validate_outfit_sleep_strip(id, manifest.outfit.sleepStrip));
  const PetOutfit* existing = pet.wardrobe ? wardrobe::find_outfit(pet.wardrobe->outfits, id) : nullptr;
  const std::string path = std::string(utf8::trim(manifest.outfit.spritesheetPath.value_or("")));
  const std::string webp = "outfits/" + id + ".webp";
  const std::string png = "outfits/" + id + ".png";
  // For the id "hat" this admits "outfits/hat.webp" and "outfits/hat.png". An empty path passes
  // for now, because a lone sleep strip needs none; a full install refuses it further down.
  if (!path.empty() && path != webp && path != png) {
    return fail("Pet wardrobe outfit spritesheetPath must be {} or {}", webp, png);
  }

  bool sheet_delivered = false;
  if (!path.empty()) {
    std::error_code error;
    // `symlink_status` does not follow links, so even a dangling link counts as a delivered sheet.
    // It then reaches the full install, whose reader refuses it, instead of passing for an absent
    // sheet.
    sheet_delivered = fs::exists(fs::symlink_status(folder / fs::path(path), error));
  }
  if (sleep_path && existing && !sheet_delivered) {
    // Only the sleep strip of an outfit the pet already wears.
    const std::string strip = QUIMBLY_TRY(read_delivery_file(folder, *sleep_path, kSleepLimit));
    QUIMBLY_TRY(library::validate_strip(strip, library::kSleepFrames));
    QUIMBLY_TRY(write_into(data_dir, pet.id, *sleep_path, strip));
    PetOutfit* outfit = wardrobe::find_outfit(pet.wardrobe->outfits, id);
    outfit->sleepStrip = sleep_path;
    const OutfitArrival arrival{pet.id, outfit->id, outfit->displayName, true};
    bump_outfit_revision(pet, strip);
    QUIMBLY_TRY(write_pet(data_dir, old, pet));
    return arrival;
  }
  if (path.empty()) return fail("Missing spritesheetPath for outfit '{}'", id);

  CheckedInstall checked = QUIMBLY_TRY(check_full_install(folder, pet, manifest, path, sleep_path));
  const fs::path pet_folder = data_dir / "pets" / pet.id;
  const std::optional<std::string> replaced = QUIMBLY_TRY(merge(pet, checked, pet_folder));
  // Every target is checked before the first write, so a planted link stops the install whole.
  QUIMBLY_TRY(inside_pet_folder(data_dir, pet.id, path));
  if (checked.sleep) QUIMBLY_TRY(inside_pet_folder(data_dir, pet.id, *sleep_path));
  for (const CheckedActivity& activity : checked.activities) {
    QUIMBLY_TRY(inside_pet_folder(data_dir, pet.id, activity.entry.spritesheetPath));
  }

  QUIMBLY_TRY(write_into(data_dir, pet.id, path, checked.sheet));
  if (checked.sleep) QUIMBLY_TRY(write_into(data_dir, pet.id, *sleep_path, *checked.sleep));
  std::error_code ignored;
  // The thumbnails go once the new sheet is written. The one at the new path is removed even
  // though it is made again next: should that fail, a missing thumbnail can be made later from the
  // sheet, while a stale one would show the old picture.
  if (replaced && relative(*replaced)) fs::remove(outfit_thumbnail_path(pet_folder, *replaced), ignored);
  fs::remove(outfit_thumbnail_path(pet_folder, path), ignored);
  (void)cache_thumbnail(outfit_thumbnail_path(pet_folder, path), checked.cell);
  for (const CheckedActivity& activity : checked.activities) {
    QUIMBLY_TRY(write_into(data_dir, pet.id, activity.entry.spritesheetPath, activity.strip));
  }

  // The sheet enters the seed as its 32 digest bytes, the strips enter whole. Changing this form
  // or the order would give the same package other revision digits.
  std::string seed = digest_bytes(checked.sheet);
  if (checked.sleep) seed += *checked.sleep;
  for (const CheckedActivity& activity : checked.activities) seed += activity.strip;
  bump_outfit_revision(pet, seed);
  QUIMBLY_TRY(write_pet(data_dir, old, pet));
  return OutfitArrival{pet.id, checked.record.id, checked.record.displayName, replaced.has_value()};
}

}  // namespace quimbly::library
