// The two desktop commands, "reveal_file" and "system_idle_seconds", and the user's idle time they
// report.
//
// Stateless; each runs on its caller's thread.
#pragma once

#include <optional>

#include "base/result.h"
#include "core/commands.h"
#include "platform/programs.h"
#include "platform/user_info.h"

namespace quimbly::desktop {

// Seconds since the last keyboard or pointer input, from the desktop session; none when it has no idle
// source (the page receives null). Never fails.
std::optional<double> system_idle_seconds(const platform::UserInfo& user);

// Adds the synchronous rows "reveal_file" (`path`; the managed platform::FileManager) and
// "system_idle_seconds" (the session's user). Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::desktop
