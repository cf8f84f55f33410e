// The rows of the core's own commands: "quit_app" and "get_settings". Both synchronous.
#pragma once

#include "base/result.h"
#include "core/commands.h"

namespace quimbly::core_commands {

// Adds the rows. Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::core_commands
