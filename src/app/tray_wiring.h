// The tray wired to the program: the pet as the tray's menu and its recall ask for it.
#pragma once

#include "app/program.h"
#include "base/result.h"
#include "core/app.h"

namespace quimbly::tray_wiring {

// Installs the tray's icon and menu (`tray_menu::install`) on the program's Quimbly window and root
// state, with the program's side of the pet it shows, recalls and refreshes. Errors: "the root state is
// not made", the tray's.
Status install(app::App& app, const app::Program& program);

}  // namespace quimbly::tray_wiring
