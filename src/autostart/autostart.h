// Login start: whether the desktop starts the program when the user logs in. The program keeps no state
// of its own; every call asks the desktop's login start afresh. A start at login
// carries kLoginArgument, which keeps the Quimbly window hidden.
//
// Both commands are asynchronous: the desktop's answer may touch files.
//
// Threads: every function may be called from any thread; nothing is locked here.
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/commands.h"
#include "platform/login_start.h"

namespace quimbly::autostart {

// The argument a start at login is made with.
inline constexpr std::string_view kLoginArgument = "--autostart";

// Turns the login start on (with kLoginArgument) or off, then answers the state read back from the
// desktop. Errors: "host.loginSet" when the change fails, then `login_start_enabled`'s.
Result<bool> set_login_start(platform::LoginStart& login, bool enabled);

// Whether the desktop starts the program at the next login. Error: "host.loginRead".
Result<bool> login_start_enabled(platform::LoginStart& login);

// The asynchronous rows "set_login_start" (`enabled`) and "login_start_enabled", on the managed
// platform::LoginStart; where the desktop has none they answer "host.loginSet" and "host.loginRead".
// Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::autostart
