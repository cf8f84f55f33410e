/*
 * Defines how the program object begins and ends, and turns its two weakly held members into
 * owning pointers or an error.
 */
#include "app/program.h"

#include "companion/runtime/companion.h"
#include "core/state.h"

#include "app/snip_wiring.h"
#include "screen/snip.h"
#include "snip_card/snip_card.h"
#include "app/phone_wiring.h"
#include "file_transfer/lab.h"
#include "phone/incoming.h"
#include "phone/link.h"
#include "phone/outgoing.h"
#include "core/commands.h"
#include "focus/focus.h"
#include "platform/programs.h"
#include "todo/runtime/todos.h"
#include "focus_clock/focus_clock.h"
#include "shortcuts/shortcuts.h"
#include "chat/tips.h"
#include "clipboard/recording/recording.h"
#include "reminders/switch.h"
#include "translation/translation.h"

namespace quimbly::app {

// Defaulted here because the header only declares the members' types, and a `unique_ptr` needs the
// complete type to delete its object.
Program::Program() = default;

// The members end in the reverse of their order: each before what it borrows.
Program::~Program() = default;

// The returned pointer keeps the state alive while the caller holds it. The error also comes once
// the state has ended.
Result<std::shared_ptr<State>> root_of(const Program& program) {
  if (auto root = program.root.lock()) return root;
  return fail("the root state is not made");
}

Result<std::shared_ptr<companion::runtime::Companion>> companion_of(const Program& program) {
  if (auto companion = program.companion.lock()) return companion;
  return fail("the companion is not open");
}

}  // namespace quimbly::app
