// The global shortcuts wired to the program: what each press does, carried out by the program's members.
#pragma once

#include "app/program.h"
#include "core/app.h"

namespace quimbly::shortcuts_wiring {

// Makes the global shortcuts' bindings as `program`'s member, registered for their rows, with the
// actions of the members that carry them out (each when it is there): the chat panel, the snips,
// translation, the clipboard history's panel, the Quimbly window told which keys another program holds.
void make_bindings(app::App& app, app::Program& program);

}  // namespace quimbly::shortcuts_wiring
