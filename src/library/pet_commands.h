// The pet commands: the pages change one pet of the library, set the per-pet preferences kept in the
// settings, or make the desktop pet play something.
//
//   remove_pet             `id`                       null; the pet's folder gone, its drafts discarded
//   rename_pet             `id`, `name`               null; a new display name (1 to 40 characters)
//   play_action            `action`                   null; "play-action" sent to the pet window
//   set_pet_flip           `petId`, `flipped`         null; only true is stored
//   preview_activity       `petId`, `activityId`      null; the pet active and shown, then
//                                                     "preview-activity" sent to the pet window
//   delete_pet_outfit      `petId`, `outfitId`        the removed outfit's display name
//   preview_on_desktop     `preview` (any value)      null; the pet shown, "preview-steps" sent
//   set_pet_activity_pref  `petId`, `enabled`|null    null
//   set_pet_wardrobe_pref  `petId`, `preference`|null null
//   hide_pet               (none)                     null; the settings' `visible` false, so the pet
//                                                     window hides (the pet menu's "Hide the pet")
//   show_pet               (none)                     null; `visible` true, so the pet window shows
//                                                     again (the Quimbly window's "Show the pet")
//
// All are synchronous rows. Each command that changes something ends with the refresh hook;
// `play_action` changes nothing. Settings changes go through `State::update_settings` (settings lock,
// then the JSON write lock); writes of a pet's folder hold the library's lock and never the settings
// lock. A command naming a pet reaches only `pets/<id>/` of that pet: the id must pass the pet-id rule
// and name a record with the same id, and no file is written or removed through a symbolic link.
//
// Errors are the texts of `read_pet` for the pet, "host.petNameBad", "host.unknownMotion" (localized),
// the wardrobe checks' fixed texts, "Unknown pet activity: <id>", "Unknown outfit: <id>", the writers'
// texts, the settings' texts and those of the refresh hook and of the emission to the pages.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/commands.h"
#include "core/state.h"
#include "pet_menu/pet_menu.h"
#include "platform/page_channel.h"
#include "wardrobe/records.h"
#include "platform/window_labels.h"

namespace quimbly::library::pet_commands {

inline constexpr std::string_view kPetWindow = window_labels::kPet;
// Events to the pet window: an action to play, an activity to preview, a preview's steps.
inline constexpr std::string_view kPlayActionEvent = "play-action";
inline constexpr std::string_view kPreviewActivityEvent = "preview-activity";
inline constexpr std::string_view kPreviewStepsEvent = "preview-steps";

// What the commands need from the parts of the program built around the library.
struct Hooks {
  // The root state's refresh; its error becomes the command's. Empty: nothing is refreshed.
  std::function<Status(State&)> refresh;
  // Discards every teaching draft received for `pet_id`, ignoring failures. Empty while teaching is
  // not part of the program (there are no drafts then).
  std::function<void(const std::filesystem::path& data_dir, const std::string& pet_id)> discard_drafts;
};

// `pages` is where the pet window hears what to play; `state` the root state (the data directory and the
// settings).
Status remove_pet(State& state, const Hooks& hooks, const std::string& id);
Status rename_pet(State& state, const Hooks& hooks, const std::string& id,
                  const std::string& name);
Status play_action(platform::PageChannel& pages, const std::string& action);
Status set_pet_flip(State& state, const Hooks& hooks, const std::string& pet_id, bool flipped);
Status preview_activity(platform::PageChannel& pages, State& state, const Hooks& hooks, const std::string& pet_id,
                        const std::string& activity_id);
Result<std::string> delete_pet_outfit(State& state, const Hooks& hooks,
                                      const std::string& pet_id, const std::string& outfit_id);
Status preview_on_desktop(platform::PageChannel& pages, State& state, const Hooks& hooks, const json::Value& preview);
Status set_pet_activity_pref(State& state, const Hooks& hooks, const std::string& pet_id,
                             const std::optional<std::vector<std::string>>& enabled);
Status set_pet_wardrobe_pref(State& state, const Hooks& hooks, const std::string& pet_id,
                             const std::optional<quimbly::wardrobe::PetWardrobePreference>& preference);

Status hide_pet(State& state, const Hooks& hooks);
Status show_pet(State& state, const Hooks& hooks);

// Adds the eleven rows. Errors: `Table::add`'s.
Status add_rows(commands::Table& table, Hooks hooks);

// The pet menu's entry of the pet itself: "host.petMenuHide" → "hide_pet".
std::vector<pet_menu::Entry> pet_menu_entries();

}  // namespace quimbly::library::pet_commands
