// Small helpers of the shell that several parts share: the user's idle time, and image files as data
// URLs for the pages; plus the rows of the two shell commands, "reveal_file" and "system_idle_seconds".
//
// Stateless; each runs on its caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/commands.h"
#include "platform/programs.h"

namespace quimbly {

// Seconds since the last keyboard or pointer input, from the platform; none when it cannot be told
// (the page receives null). Never fails.
std::optional<double> system_idle_seconds(platform::InputIdle& idle);

// "data:" + media type + ";base64," + the file's bytes in standard Base64 (padded). The media type is
// "image/png" when the extension is exactly "png" and "image/webp" for every other path. Error: the
// system's text when the file cannot be read.
Result<std::string> data_url(const std::filesystem::path& path);

namespace shell_helpers {

// Adds the synchronous rows "reveal_file" (`path`; the managed platform::Programs) and
// "system_idle_seconds" (the managed platform::InputIdle). Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace shell_helpers
}  // namespace quimbly
