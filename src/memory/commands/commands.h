// The Memory page's commands. Both run on the worker pool, never on the window thread, and answer with
// the view of the notebooks (`memory::view`):
//   "memory_view" → the view plus "petId" (the active pet) and "migration" (the companion directory's
//     record of the data-layout upgrade, null when it is no JSON, absent when it cannot be read or when
//     it says that nothing was upgraded: no backup, or an empty one, as on a fresh home).
//   "memory_edit" {"petId", and exactly one of "operations" (the user's batch of edits), "undoId" (the
//     number of the companion write to undo), "profile" (the new profile), "profileAction" ("undo" the
//     profile move or "migrate" again)} → the view after the change; "memory-changed" (null) goes to the
//     Quimbly window after each success, even one that changed nothing.
// Errors: the active pet's ("host.pickPet" and the like); t("host.petSwitchedRefresh") when "petId" is
// not the active pet; t("host.editOrUndo") for none or several of the four or another profile action;
// the texts of the notebook changes. A failed edit emits nothing and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/commands.h"
#include "memory/books.h"

namespace quimbly::memory::commands {

// The event of the Quimbly window after the notebooks changed.
inline constexpr std::string_view kChangedEvent = "memory-changed";

// The arguments of one "memory_edit" besides the pet.
struct Edit {
  std::optional<std::vector<books::Operation>> operations;
  std::optional<std::uint64_t> undo_id;
  std::optional<std::string> profile;
  std::optional<std::string> profile_action;
};

Status add_rows(quimbly::commands::Table& table);

}  // namespace quimbly::memory::commands
