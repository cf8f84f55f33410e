// The two desktop commands, "reveal_file" and "system_idle_seconds", and the user's idle time they
// report.
//
// Stateless; each runs on its caller's thread.
#pragma once

#include <optional>

#include "base/result.h"
#include "core/commands.h"
#include "platform/programs.h"

namespace quimbly {

// Seconds since the last keyboard or pointer input, from the platform; none when it cannot be told
// (the page receives null). Never fails.
std::optional<double> system_idle_seconds(platform::InputIdle& idle);

namespace desktop_commands {

// Adds the synchronous rows "reveal_file" (`path`; the managed platform::FileManager) and
// "system_idle_seconds" (the managed platform::InputIdle). Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace desktop_commands
}  // namespace quimbly
