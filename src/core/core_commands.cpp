/*
 * Plugs in two synchronous rows: one tells the event loop to exit with code 0, the other answers
 * from the managed `State`, or with an "invalid args" error when none is registered.
 */
#include "core/core_commands.h"

#include "core/state.h"

namespace quimbly::core_commands {

using namespace commands;

Status add_rows(Table& table) {
  QUIMBLY_TRY(table.add(row(
      "quit_app", Mode::sync,
      [](platform::EventLoop& loop) -> Status {
        loop.exit(0);
        return ok();
      },
      commands::event_loop)));
  return table.add(row("get_settings", Mode::sync, [](State& state) { return get_settings(state); }, state<State>));
}

}  // namespace quimbly::core_commands
