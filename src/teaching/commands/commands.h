// The pages' commands over a pet's saved actions, the strips of its learned actions, and the changes of
// its layer made without a draft, and the user's decision on a received draft:
//   "saved_actions" {"petId"} → [saved action, ...] newest first, each with "current"
//   "use_saved_action" {"petId", "id"} → null; the pages are refreshed ("library-changed")
//   "read_saved_action" {"petId", "id"} → the strip as a data URL
//   "delete_saved_action" {"petId", "id"} → null; the strip goes to the trash; the pages are refreshed
//   "read_action_image" {"petId", "action", "draftId"?} → the strip of an action of the pet's current
//     layer, or of a received draft, as a data URL
//   "forget_custom" {"petId", "actions", "rules"} → the saved version; the pages are refreshed
//   "revert_custom" {"petId", "version"} → null; the pages are refreshed
//   "set_action_plan" {"petId", "action", "plan"} → null; the pages are refreshed
//   "version_layer" {"petId", "version"} → the layer of that accepted version (0: the empty layer)
//   "accept_draft" {"id"} → the saved version; the draft becomes part of its pet's layer and is deleted;
//     the pages are refreshed
//   "discard_draft" {"id"} → null; the draft's actions stay as saved actions; the pages are refreshed
// The data directory is the root state's; the refresh runs after the archive's lock and the pet's
// teaching lock are released.
#pragma once

#include <functional>

#include "base/result.h"
#include "core/commands.h"
#include "core/state.h"

namespace quimbly::teaching::commands {

struct Hooks {
  // The root state's refresh; its error becomes the command's. Empty: nothing is refreshed.
  std::function<Status(State&)> refresh;
};

// Adds the eleven rows. Errors: `Table::add`'s.
Status add_rows(quimbly::commands::Table& table, Hooks hooks);

}  // namespace quimbly::teaching::commands
