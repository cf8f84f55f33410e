// The to-dos wired to the program: the program's side of their surroundings (the chat's bubble, the
// focus timer, the voice), the to-dos made as the program's member when the companion opens, and their
// clock started by their set-up step.
#pragma once

#include <filesystem>

#include "app/program.h"
#include "base/result.h"
#include "core/app.h"

namespace quimbly::todo_wiring {

// Makes the to-dos of the companion folder `companion_dir` as `program`'s member and registers them for
// their rows. Made with the companion, before the brain's host methods are added, so that the brain's
// to-do tool and the focus timer's link reach them whenever the brain calls; nothing is read or started
// yet.
void make_todos(app::App& app, app::Program& program, const std::filesystem::path& companion_dir);

// The program's to-dos set up: the pending alerts recomputed and the clock started. A clock that cannot
// start leaves the to-dos without alerts, not the program without its windows: that failure is not
// returned. Errors: "the to-dos are not made".
Status setup_todos(app::App& app, const app::Program& program);

}  // namespace quimbly::todo_wiring
