/*
 * Carries out the commands that change, show or preview a pet, and registers them in the command
 * table. A command that changes something checks its input first, then writes the pet's files
 * under the library lock or updates the settings, then runs the refresh hook, and the previews
 * send their event to the pet window last. Commands that touch both files and settings release the
 * lock before the settings update. The steps are not one transaction: when a later one fails, the
 * command returns that error and the earlier changes stay.
 */
#include "library/pet_commands.h"

#include <memory>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/json_files.h"
#include "base/utf8.h"
#include "library/outfits.h"
#include "library/pets.h"
#include "library/store.h"
#include "library/thumbnails.h"
#include "locale/locale.h"
#include "wardrobe/validate.h"

namespace quimbly::library::pet_commands {
namespace {

namespace fs = std::filesystem;
using commands::key;
using commands::Mode;
using commands::optional;
using commands::row;

// Counted in characters after trimming, 40 included. Import cuts a longer name to the same length,
// while renaming refuses it.
constexpr std::size_t kMaxNameChars = 40;
constexpr std::size_t kMaxActionBytes = 40;

// Called once the changes are made, so an error from the hook becomes the command's result without
// undoing them. An unset hook counts as success.
Status refreshed(State& state, const Hooks& hooks) {
  return hooks.refresh ? hooks.refresh(state) : ok();
}

// Compares single bytes, so a non-ASCII letter fails at its first byte: "wave-2" passes, "Wave"
// and "wave_2" do not. Since only ASCII passes, the byte limit is also a character limit.
bool is_action_name(std::string_view action) {
  if (action.size() > kMaxActionBytes) return false;
  for (char c : action) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Removes the file `declared` of the pet, when the way to it stays inside the pet's folder; every
// failure is ignored. True when the path was one the pet may name.
bool remove_pet_file(const fs::path& data_dir, const std::string& pet_id, std::string_view declared) {
  auto target = inside_pet_folder(data_dir, pet_id, declared);
  if (!target) return false;
  // The overload taking an error code does not throw, so a missing or locked file cannot stop the
  // command that is cleaning up. A true result therefore says nothing about whether the file is
  // gone.
  std::error_code ignored;
  fs::remove(*target, ignored);
  return true;
}

// Makes the pet active and visible unless it already is.
Status show_pet(State& state, const std::string& pet_id) {
  // Compares against a copy of the settings first, so previewing the pet already on screen causes
  // no settings update. The overload taking hooks is the command of the same name; it leaves
  // `activeId` alone.
  const Settings current = QUIMBLY_TRY(get_settings(state));
  if (current.visible && current.activeId == pet_id) return ok();
  return state.update_settings([&](Settings& settings) {
    settings.activeId = pet_id;
    settings.visible = true;
  });
}

}  // namespace

Status remove_pet(State& state, const Hooks& hooks, const std::string& id) {
  const fs::path& data_dir = state.data_dir();
  // Drafts go first, even when the pet itself turns out to be gone already.
  if (hooks.discard_drafts) hooks.discard_drafts(data_dir, id);
  {
    std::lock_guard writing(library_lock(data_dir));
    // Only success matters here, the pet itself is dropped. It has to come before `remove_all`, so
    // that an id without a readable pet deletes nothing.
    QUIMBLY_TRY(read_pet(data_dir, id));
    // The folder itself is removed; a link in its place would be removed as a link, never followed.
    std::error_code error;
    fs::remove_all(data_dir / "pets" / id, error);
    if (error) return fail(files::os_error(error));
  }
  // Listed after the folder is gone, so the removed pet cannot be chosen as the next active one.
  const std::vector<Pet> left = QUIMBLY_TRY(list(data_dir));
  QUIMBLY_TRY(state.update_settings([&](Settings& settings) {
    // `behaviors` is a JSON value and may hold something other than an object, in which case there
    // is no entry to erase.
    if (settings.behaviors.is_object()) settings.behaviors.erase(id);
    settings.petWardrobePreferences.erase(id);
    settings.petHorizontalFlip.erase(id);
    settings.petActivityPreferences.erase(id);
    // Removing a pet that is not active leaves the choice and the visibility alone. With pets a
    // and b and a active, removing a activates b and keeps `visible` as it was; removing b after
    // that clears `activeId` and hides the pet window's pet.
    if (settings.activeId != id) return;
    if (left.empty()) {
      settings.activeId.reset();
      settings.visible = false;
    } else {
      settings.activeId = left.front().id;
    }
  }));
  return refreshed(state, hooks);
}

// Reading, changing and writing the description happen under one hold of the library lock, so
// another writer using that lock cannot slip in between and lose its change or this one. The id
// and the folder stay the same; only the display name changes.
Status rename_pet(State& state, const Hooks& hooks, const std::string& id,
                  const std::string& name) {
  const fs::path& data_dir = state.data_dir();
  {
    std::lock_guard writing(library_lock(data_dir));
    Pet pet = QUIMBLY_TRY(read_pet(data_dir, id));
    const std::string_view trimmed = utf8::trim(name);
    // Measured after trimming, and the trimmed text is what gets stored: "  Mo  " counts 2 and
    // becomes "Mo", while a name of blanks counts 0 and is refused before anything is written.
    const std::size_t chars = utf8::count(trimmed);
    if (chars < 1 || chars > kMaxNameChars) return fail(locale::t("host.petNameBad"));
    pet.displayName = std::string(trimmed);
    QUIMBLY_TRY(json_files::write_json(data_dir / "pets" / pet.id / "pet.json", pet));
  }
  return refreshed(state, hooks);
}

// Checks only the form of the name, not whether the active pet has such an action. Changes no
// settings, so it needs no refresh.
Status play_action(platform::PageChannel& pages, const std::string& action) {
  if (!is_action_name(action)) return fail(locale::t("host.unknownMotion"));
  return pages.emit_to(kPetWindow, kPlayActionEvent, json::Record(action));
}

Status set_pet_flip(State& state, const Hooks& hooks, const std::string& pet_id,
                    bool flipped) {
  // Makes sure the pet can be read, so that no flip entry is created for an unknown id.
  QUIMBLY_TRY(read_pet(state.data_dir(), pet_id));
  QUIMBLY_TRY(state.update_settings([&](Settings& settings) {
    // Only flipped pets have an entry; turning the flip off erases it instead of storing false.
    if (flipped) {
      settings.petHorizontalFlip[pet_id] = true;
    } else {
      settings.petHorizontalFlip.erase(pet_id);
    }
  }));
  return refreshed(state, hooks);
}

// The activity is looked up before anything changes, so an unknown id neither switches the active
// pet nor shows it. The event goes out last, after the settings name this pet and the refresh hook
// has run.
Status preview_activity(platform::PageChannel& pages, State& state, const Hooks& hooks, const std::string& pet_id,
                        const std::string& activity_id) {
  Pet pet = QUIMBLY_TRY(read_pet(state.data_dir(), pet_id));
  if (!pet.activities || !wardrobe::find_activity(*pet.activities, activity_id)) {
    return fail("Unknown pet activity: {}", activity_id);
  }
  QUIMBLY_TRY(show_pet(state, pet_id));
  QUIMBLY_TRY(refreshed(state, hooks));
  json::Record payload = json::Record::object();
  payload["petId"] = pet_id;
  payload["activityId"] = activity_id;
  return pages.emit_to(kPetWindow, kPreviewActivityEvent, payload);
}

// Works in three steps: the description without the outfit is written, then the outfit's files are
// removed, then the settings stop referring to it. Only the description write can fail the command
// among the file steps after the outfit is taken out; the cleanup of leftover files is best
// effort. Returns the display name of the removed outfit.
Result<std::string> delete_pet_outfit(State& state, const Hooks& hooks,
                                      const std::string& pet_id, const std::string& outfit_id) {
  QUIMBLY_TRY(wardrobe::validate_outfit_id(outfit_id));
  const fs::path& data_dir = state.data_dir();
  // Declared outside the locked block because the outfit's name is still needed for the result
  // after the lock is released.
  RemovedOutfit removed;
  {
    std::lock_guard writing(library_lock(data_dir));
    const Pet old = QUIMBLY_TRY(read_pet(data_dir, pet_id));
    // `delete_outfit` and the revision bump change this copy, while `old` keeps the earlier state
    // for `pet.prev.json`. The result of writing that earlier copy is ignored, so failing to keep
    // it does not stop the deletion.
    Pet pet = old;
    removed = QUIMBLY_TRY(delete_outfit(pet, outfit_id));
    bump_outfit_revision(pet, "delete:" + outfit_id);
    const fs::path folder = data_dir / "pets" / pet.id;
    (void)json_files::write_json(folder / "pet.prev.json", old);
    // Must succeed before the files below are removed; in the other order a failed write would
    // leave a description naming pictures that no longer exist.
    QUIMBLY_TRY(json_files::write_json(folder / "pet.json", pet));

    const std::string& sheet = removed.outfit.spritesheetPath;
    // The thumbnail's path is derived from the sheet's path, so it is only touched when that path
    // was accepted as inside the pet's folder.
    if (remove_pet_file(data_dir, pet.id, sheet)) {
      std::error_code ignored;
      fs::remove(outfit_thumbnail_path(folder, sheet), ignored);
    }
    if (removed.outfit.sleepStrip) remove_pet_file(data_dir, pet.id, *removed.outfit.sleepStrip);
    for (const std::string& strip : removed.activity_strips) remove_pet_file(data_dir, pet.id, strip);
    // Only an empty, real folder goes.
    if (auto outfits = inside_pet_folder(data_dir, pet.id, "outfits")) {
      std::error_code ignored;
      // `symlink_status` looks at the entry itself, so a link named "outfits" is not taken for a
      // folder and stays. `fs::remove` refuses a folder that still has content, which keeps the
      // files of the remaining outfits.
      if (fs::is_directory(fs::symlink_status(*outfits, ignored))) fs::remove(*outfits, ignored);
    }
  }
  QUIMBLY_TRY(state.update_settings([&](Settings& settings) {
    auto entry = settings.petWardrobePreferences.find(pet_id);
    if (entry == settings.petWardrobePreferences.end()) return;
    wardrobe::PetWardrobePreference& preference = entry->second;
    // The outfit can be named in two places, as the fixed choice and in schedule rules, and both
    // are cleared. If the choice and the only rule name it, the whole entry goes; if a rule for
    // another outfit remains, the entry stays with just that schedule.
    if (preference.outfit == outfit_id) preference.outfit.reset();
    if (preference.schedule) {
      wardrobe::remove_outfit_rules(*preference.schedule, outfit_id);
      if (preference.schedule->empty()) preference.schedule.reset();
    }
    // `preference` refers into this entry, so erasing has to be the last use of it.
    if (!preference.outfit && !preference.schedule) settings.petWardrobePreferences.erase(entry);
  }));
  QUIMBLY_TRY(refreshed(state, hooks));
  return removed.outfit.displayName;
}

// Makes the pet visible but keeps the active one, and updates the settings only when it was
// hidden. The preview value is passed on to the pet window as received, after the refresh.
Status preview_on_desktop(platform::PageChannel& pages, State& state, const Hooks& hooks, const json::Value& preview) {
  const Settings current = QUIMBLY_TRY(get_settings(state));
  if (!current.visible) QUIMBLY_TRY(state.update_settings([](Settings& settings) { settings.visible = true; }));
  QUIMBLY_TRY(refreshed(state, hooks));
  return pages.emit_to(kPetWindow, kPreviewStepsEvent, json::Record(preview));
}

Status set_pet_activity_pref(State& state, const Hooks& hooks, const std::string& pet_id,
                             const std::optional<std::vector<std::string>>& enabled) {
  const Pet pet = QUIMBLY_TRY(read_pet(state.data_dir(), pet_id));
  // Checked against the activities this pet has now. What gets stored is the validator's result,
  // not the argument; an empty result erases the entry, so having no preference and having no
  // entry are the same thing.
  const auto checked = QUIMBLY_TRY(wardrobe::validate_activity_preference(pet.activities, enabled));
  QUIMBLY_TRY(state.update_settings([&](Settings& settings) {
    if (checked) {
      settings.petActivityPreferences[pet_id] = *checked;
    } else {
      settings.petActivityPreferences.erase(pet_id);
    }
  }));
  return refreshed(state, hooks);
}

Status set_pet_wardrobe_pref(State& state, const Hooks& hooks, const std::string& pet_id,
                             const std::optional<wardrobe::PetWardrobePreference>& preference) {
  const Pet pet = QUIMBLY_TRY(read_pet(state.data_dir(), pet_id));
  // Follows the same pattern as the activity preference, checked against the pet's wardrobe.
  // `delete_pet_outfit` later edits the entry stored here when one of its outfits goes.
  const auto checked = QUIMBLY_TRY(wardrobe::validate_wardrobe_preference(pet.wardrobe, preference));
  QUIMBLY_TRY(state.update_settings([&](Settings& settings) {
    if (checked) {
      settings.petWardrobePreferences[pet_id] = *checked;
    } else {
      settings.petWardrobePreferences.erase(pet_id);
    }
  }));
  return refreshed(state, hooks);
}

// Leaves `activeId` in place, so showing again brings back the same pet.
Status hide_pet(State& state, const Hooks& hooks) {
  QUIMBLY_TRY(state.update_settings([](Settings& settings) { settings.visible = false; }));
  return refreshed(state, hooks);
}

Status show_pet(State& state, const Hooks& hooks) {
  QUIMBLY_TRY(state.update_settings([](Settings& settings) { settings.visible = true; }));
  return refreshed(state, hooks);
}

// The text is a function, so the locale is asked when the text is needed and not when the entry is
// built. The command must match the name of a row in `add_rows`.
std::vector<pet_menu::Entry> pet_menu_entries() {
  return {{.text = [] { return locale::t("host.petMenuHide"); }, .command = "hide_pet"}};
}

Status add_rows(commands::Table& table, Hooks hooks) {
  // The handlers stay in the table after this call returns, so they share ownership of one
  // constant copy of the hooks by each capturing the pointer.
  auto h = std::make_shared<const Hooks>(std::move(hooks));
  using Text = const std::string&;
  // The sources after each handler supply its parameters in the same order: `root` for the state,
  // `commands::pages` for the page channel, then one key per argument. Changing a handler's
  // parameters means changing this list with it.
  constexpr auto root = commands::state<State>;
  QUIMBLY_TRY(table.add(row(
      "hide_pet", Mode::sync, [h](State& state) { return hide_pet(state, *h); }, root)));
  QUIMBLY_TRY(table.add(row(
      "show_pet", Mode::sync, [h](State& state) { return show_pet(state, *h); }, root)));
  QUIMBLY_TRY(table.add(row(
      "remove_pet", Mode::sync, [h](State& state, Text id) { return remove_pet(state, *h, id); }, root,
      key<std::string>("id"))));
  QUIMBLY_TRY(table.add(row(
      "rename_pet", Mode::sync,
      [h](State& state, Text id, Text name) { return rename_pet(state, *h, id, name); },
      root, key<std::string>("id"), key<std::string>("name"))));
  QUIMBLY_TRY(table.add(row(
      "play_action", Mode::sync, [](platform::PageChannel& pages, Text action) { return play_action(pages, action); },
      commands::pages, key<std::string>("action"))));
  QUIMBLY_TRY(table.add(row(
      "set_pet_flip", Mode::sync,
      [h](State& state, Text pet_id, bool flipped) {
        return set_pet_flip(state, *h, pet_id, flipped);
      },
      root, key<std::string>("petId"), key<bool>("flipped"))));
  QUIMBLY_TRY(table.add(row(
      "preview_activity", Mode::sync,
      [h](platform::PageChannel& pages, State& state, Text pet_id, Text activity_id) {
        return preview_activity(pages, state, *h, pet_id, activity_id);
      },
      commands::pages, root, key<std::string>("petId"), key<std::string>("activityId"))));
  QUIMBLY_TRY(table.add(row(
      "delete_pet_outfit", Mode::sync,
      [h](State& state, Text pet_id, Text outfit_id) {
        return delete_pet_outfit(state, *h, pet_id, outfit_id);
      },
      root, key<std::string>("petId"), key<std::string>("outfitId"))));
  QUIMBLY_TRY(table.add(row(
      "preview_on_desktop", Mode::sync,
      [h](platform::PageChannel& pages, State& state, const json::Value& preview) {
        return preview_on_desktop(pages, state, *h, preview);
      },
      commands::pages, root, key<json::Value>("preview"))));
  // `enabled` uses `optional` to match the handler's `std::optional` parameter, through which a
  // caller can clear the preference.
  QUIMBLY_TRY(table.add(row(
      "set_pet_activity_pref", Mode::sync,
      [h](State& state, Text pet_id, std::optional<std::vector<std::string>> enabled) {
        return set_pet_activity_pref(state, *h, pet_id, enabled);
      },
      root, key<std::string>("petId"), optional<std::vector<std::string>>("enabled"))));
  QUIMBLY_TRY(table.add(row(
      "set_pet_wardrobe_pref", Mode::sync,
      [h](State& state, Text pet_id, std::optional<wardrobe::PetWardrobePreference> preference) {
        return set_pet_wardrobe_pref(state, *h, pet_id, preference);
      },
      root, key<std::string>("petId"), optional<wardrobe::PetWardrobePreference>("preference"))));
  return ok();
}

}  // namespace quimbly::library::pet_commands
