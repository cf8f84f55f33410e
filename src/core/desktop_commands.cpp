/*
 * Makes revealing a file and reading the idle time callable from pages, as synchronous rows.
 */
#include "core/desktop_commands.h"

#include "core/reveal.h"

namespace quimbly {

std::optional<double> system_idle_seconds(const platform::Session& session) { return session.idle_seconds(); }

namespace desktop_commands {

Status add_rows(commands::Table& table) {
  using commands::Mode;
  // Parameters are read in the order listed, so a missing file manager is reported before a
  // missing `path`, and the handler runs only when both were read.
  QUIMBLY_TRY(table.add(commands::row(
      "reveal_file", Mode::sync,
      [](platform::FileManager& files, const std::string& path) { return reveal::reveal_file(files, path); },
      commands::state<platform::FileManager>, commands::key<std::string>("path"))));
  QUIMBLY_TRY(table.add(commands::row(
      "system_idle_seconds", Mode::sync,
      [](app::App& app) -> Result<std::optional<double>> { return system_idle_seconds(app.session()); },
      commands::app)));
  return ok();
}

}  // namespace desktop_commands
}  // namespace quimbly
