// The pages' commands over the focus timer, synchronous, from any window; each answers the timer's
// snapshot (focus/focus.h):
//   "focus_start" {"minutes": whole number or null, may be absent}   `focus::focus_start`
//   "focus_stop", "focus_pause", "focus_resume", "focus_rest"         the operation of that name
//   "focus_settings" {"settings": the settings object; absent keys take their defaults}
//   "focus_state"                                                     the snapshot, nothing changed
#pragma once

#include "base/result.h"
#include "core/commands.h"

namespace quimbly::focus::commands {

// Adds the seven rows. Errors: `Table::add`'s.
Status add_rows(quimbly::commands::Table& table);

}  // namespace quimbly::focus::commands
