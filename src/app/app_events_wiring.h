// The windows' events wired to the program: where an event goes beyond the handler (the pet, the held
// files' drops, the focus clock, the bubble, the chat panel, the snips and their card).
#pragma once

#include "app/program.h"
#include "core/app.h"

namespace quimbly::app_events_wiring {

// Installs the windows' event handler (`app_events::install`) on the shell with the program's bindings,
// Quimbly window and the program's side of its neighbours, each reached when it is there. Needs the
// bindings and the Quimbly window made.
void install(app::App& app, const app::Program& program);

}  // namespace quimbly::app_events_wiring
