// The companion wired to the program: the brain's notifications and host methods of every feature, the
// companion's handles registered for the rows, and the program's side of what the companion's settings
// switch (`companion::runtime::Features`), of the reminders' delivery and task runs, and of the screen a
// turn's notifications change.
#pragma once

#include <memory>

#include "app/program.h"
#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "companion/runtime/companion.h"
#include "core/app.h"
#include "memory/live.h"

namespace quimbly::companion_wiring {

// The brain's notifications as the subsystems handle them: speech (the pet window), memory (the
// Quimbly window, the bubble with the receipt of `memory_state`'s last write, the pet), reminders (the Quimbly
// window, then passed on) and the chat turn (everything passed on: the registered `chat::Chat`'s active
// turn, the bubble through `chat::show`, the snip ended on a crash); what none keeps to itself reaches
// every page as "brain-event" (`companion::runtime::deliver`). Errors: the table's, for a name handled
// twice; "the chat is not made" before the program's chat.
Result<brain::hooks::Notifications> notifications(app::App& app, const app::Program& program,
                                                  const std::shared_ptr<memory::Live>& memory_state);

// Registers the companion's handles as the App's managed state, for the rows and modules that take
// them: its folder (`companion::Folder`), its brain calls (`host::BrainCalls`), its settings
// (`companion::SettingsView`) and, on a desktop with a keychain, its secrets (`credentials::Secrets`).
void manage_handles(app::App& app, const std::shared_ptr<companion::runtime::Companion>& companion);

// Plugs the program into the companion: the features' state of its switches (the usage limits
// `usage::Allowance`; the memory's `memory::Live` and the reminder switch with its clock
// `reminders::Switch`, registered for their rows, the switch also `program`'s member), the host requests of every feature
// (the to-dos' on `program`'s member, which must be made first), the App's pages and clock, the global
// shortcuts, the chat state and `notifications`; what the features offer, from `program`. `app` and
// `program` must outlive the companion. Errors: the tables'.
Status plug_companion(app::App& app, app::Program& program, companion::runtime::Companion& companion);

}  // namespace quimbly::companion_wiring
