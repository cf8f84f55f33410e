#include "focus/commands.h"

#include <cstdint>
#include <optional>

#include "core/app.h"
#include "focus/focus.h"
#include "focus/operations.h"

namespace quimbly::focus::commands {

Status add_rows(quimbly::commands::Table& table) {
  namespace c = quimbly::commands;
  using c::Mode;
  QUIMBLY_TRY(table.add(c::row(
      "focus_start", Mode::sync,
      [](app::App& app, std::optional<std::uint32_t> minutes) { return focus_start(app, minutes); }, c::app,
      c::optional<std::uint32_t>("minutes"))));
  QUIMBLY_TRY(table.add(c::row("focus_stop", Mode::sync, [](app::App& app) { return focus_stop(app); }, c::app)));
  QUIMBLY_TRY(table.add(c::row("focus_pause", Mode::sync, [](app::App& app) { return focus_pause(app); }, c::app)));
  QUIMBLY_TRY(table.add(c::row("focus_resume", Mode::sync, [](app::App& app) { return focus_resume(app); }, c::app)));
  QUIMBLY_TRY(table.add(c::row("focus_rest", Mode::sync, [](app::App& app) { return focus_rest(app); }, c::app)));
  QUIMBLY_TRY(table.add(c::row(
      "focus_settings", Mode::sync,
      [](app::App& app, const Settings& settings) { return focus_settings(app, settings); }, c::app,
      c::key<Settings>("settings"))));
  return table.add(c::row("focus_state", Mode::sync, [](app::App& app) { return snapshot(app); }, c::app));
}

}  // namespace quimbly::focus::commands
