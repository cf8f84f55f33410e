// The focus timer wired to the program: the program's side of the focus timer's listener (the focus
// clock, the bubble placed clear of it, the to-dos booking an ended round).
#pragma once

#include "app/program.h"
#include "base/result.h"
#include "core/app.h"

namespace quimbly::focus_wiring {

// The program's focus timer restored from its file in the companion folder and its tick started; each
// change shows or hides the focus clock and places the bubble clear of it. Errors: "the companion is not
// open", "the focus timer is not made", the timer's own.
Status watch_focus(app::App& app, const app::Program& program);

}  // namespace quimbly::focus_wiring
