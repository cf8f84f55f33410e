/*
 * Registers the two commands and binds each to its function: the file manager comes from the
 * managed state, the idle time from the session's user.
 */
#include "desktop/desktop_commands.h"

#include "desktop/reveal.h"

namespace quimbly::desktop {

std::optional<double> system_idle_seconds(const platform::UserInfo& user) { return user.idle_seconds(); }

Status add_rows(commands::Table& table) {
  using commands::Mode;
  QUIMBLY_TRY(table.add(commands::row(
      "reveal_file", Mode::sync,
      [](platform::FileManager& files, const std::string& path) { return reveal_file(files, path); },
      commands::state<platform::FileManager>, commands::key<std::string>("path"))));
  // An absent idle time is wrapped as a success, so the page sees null and no error.
  return table.add(commands::row(
      "system_idle_seconds", Mode::sync,
      [](platform::UserInfo& user) -> Result<std::optional<double>> { return system_idle_seconds(user); },
      commands::user_info));
}

}  // namespace quimbly::desktop
