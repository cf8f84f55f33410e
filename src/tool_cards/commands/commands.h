// The pages' commands over the tool cards, each accepted only from the Quimbly window (any other is told
// "host.useSettings"):
//   "tool_cards" → {"pending", "tools", "catalog"} (`tool_cards::cards`)
//   "decide_tool_card" {"ticket", "enable", "key": text or null} → null (`tool_cards::decide`)
//   "manage_catalog_tool" {"id", "action"} → null (`tool_cards::manage`; the running brain drops the
//     server after "disable" and "delete")
// The store is in the data directory of the root state; keys go to the running companion's keychain.
// The decision and the card changes wait for the keychain or the brain, so they run off the event loop,
// and their answers may come late (the keychain's desktop prompt waits for the user).
#pragma once

#include "base/result.h"
#include "core/commands.h"

namespace quimbly::tool_cards::commands {

// Adds the three rows. Errors: `Table::add`'s.
Status add_rows(quimbly::commands::Table& table);

}  // namespace quimbly::tool_cards::commands
