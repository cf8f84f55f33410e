/*
 * Encodes image files as data URLs and registers two commands whose handlers pass the managed
 * platform object on to reveal_file or system_idle_seconds.
 */
#include "core/shell_helpers.h"

#include "base/digest.h"
#include "base/files.h"
#include "core/reveal.h"

namespace quimbly {

std::optional<double> system_idle_seconds(platform::InputIdle& idle) { return idle.idle_seconds(); }

Result<std::string> data_url(const std::filesystem::path& path) {
  std::string bytes = QUIMBLY_TRY(files::read(path));
  // Only the name decides, not the bytes, and case counts: "a.PNG" gets image/webp.
  std::string_view type = path.extension() == ".png" ? "image/png" : "image/webp";
  return fmt::format("data:{};base64,{}", type, digest::base64_encode(bytes));
}

namespace shell_helpers {

Status add_rows(commands::Table& table) {
  using commands::Mode;
  QUIMBLY_TRY(table.add(commands::row(
      "reveal_file", Mode::sync,
      [](platform::Programs& programs, const std::string& path) { return reveal::reveal_file(programs, path); },
      commands::state<platform::Programs>, commands::key<std::string>("path"))));
  // The explicit return type wraps an unknown idle time as a success holding no value, not as an
  // error.
  QUIMBLY_TRY(table.add(commands::row(
      "system_idle_seconds", Mode::sync,
      [](platform::InputIdle& idle) -> Result<std::optional<double>> { return system_idle_seconds(idle); },
      commands::state<platform::InputIdle>)));
  return ok();
}

}  // namespace shell_helpers
}  // namespace quimbly
