/*
 * Binds the focus timer's operations to the names by which the pages call them. Each row joins a
 * name to a small lambda and to the recipe for its arguments: the one shared `Focus` comes from
 * the application's state, the values from the call by key.
 */
#include "focus/commands.h"

#include <cstdint>
#include <optional>

#include "focus/focus.h"
#include "focus/operations.h"

namespace quimbly::focus::commands {

// The first row that cannot be added ends the function with its error; the rows after it are not
// tried.
Status add_rows(quimbly::commands::Table& table) {
  namespace c = quimbly::commands;
  using c::Mode;
  QUIMBLY_TRY(table.add(c::row(
      "focus_start", Mode::sync,
      [](Focus& focus, std::optional<std::uint32_t> minutes) { return focus_start(focus, minutes); },
      c::state<Focus>, c::optional<std::uint32_t>("minutes"))));
  QUIMBLY_TRY(table.add(
      c::row("focus_stop", Mode::sync, [](Focus& focus) { return focus_stop(focus); }, c::state<Focus>)));
  QUIMBLY_TRY(table.add(
      c::row("focus_pause", Mode::sync, [](Focus& focus) { return focus_pause(focus); }, c::state<Focus>)));
  QUIMBLY_TRY(table.add(
      c::row("focus_resume", Mode::sync, [](Focus& focus) { return focus_resume(focus); }, c::state<Focus>)));
  QUIMBLY_TRY(table.add(
      c::row("focus_rest", Mode::sync, [](Focus& focus) { return focus_rest(focus); }, c::state<Focus>)));
  QUIMBLY_TRY(table.add(c::row(
      "focus_settings", Mode::sync,
      [](Focus& focus, const Settings& settings) { return focus_settings(focus, settings); }, c::state<Focus>,
      c::key<Settings>("settings"))));
  // This is the `snapshot` that checks `ready` first, so a page asking before the set-up gets an
  // error.
  return table.add(
      c::row("focus_state", Mode::sync, [](Focus& focus) { return snapshot(focus); }, c::state<Focus>));
}

}  // namespace quimbly::focus::commands
