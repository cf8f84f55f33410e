#include "core/core_commands.h"

#include "core/quimbly_window.h"
#include "core/state.h"
#include "core/window_material.h"

namespace quimbly::core_commands {

using namespace commands;

Status add_rows(Table& table) {
  QUIMBLY_TRY(table.add(row(
      "quit_app", Mode::sync,
      [](app::App& app) -> Status {
        app.shell().exit(0);
        return ok();
      },
      commands::app)));

  QUIMBLY_TRY(table.add(row("get_settings", Mode::sync, [](State& state) { return get_settings(state); },
                            state<State>)));
  QUIMBLY_TRY(table.add(row("open_quimbly", Mode::sync, [](app::App& app) { return quimbly_window::open(app); }, commands::app)));
  QUIMBLY_TRY(table.add(row(
      "quimbly_ready", Mode::sync,
      [](app::App& app) -> Status {
        quimbly_window::quimbly_ready(app);
        return ok();
      },
      commands::app)));
  QUIMBLY_TRY(table.add(row(
      "quimbly_release", Mode::sync,
      [](app::App& app) -> Status {
        quimbly_window::quimbly_release(app);
        return ok();
      },
      commands::app)));
  QUIMBLY_TRY(table.add(row(
      "quimbly_last_block", Mode::sync,
      [](app::App& app) -> Result<std::optional<std::string>> { return quimbly_window::quimbly_last_block(app); },
      commands::app)));
  QUIMBLY_TRY(table.add(row(
      "quimbly_remember_block", Mode::sync,
      [](app::App& app, std::string block) -> Status {
        quimbly_window::quimbly_remember_block(app, block);
        return ok();
      },
      commands::app, key<std::string>("block"))));
  QUIMBLY_TRY(table.add(row(
      "window_material", Mode::sync,
      [](app::App& app, const Window& window, bool on, bool dark) -> Result<bool> {
        return window_material::window_material(app, window.label, on, dark);
      },
      commands::app, window, key<bool>("on"), key<bool>("dark"))));
  return ok();
}

}  // namespace quimbly::core_commands
