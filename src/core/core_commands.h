// The rows of the core's own commands: "quit_app", "get_settings", the Quimbly window's
// ("open_quimbly", "quimbly_ready", "quimbly_release", "quimbly_last_block", "quimbly_remember_block")
// and "window_material". All synchronous.
#pragma once

#include "base/result.h"
#include "core/commands.h"

namespace quimbly::core_commands {

// Adds the rows. Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::core_commands
