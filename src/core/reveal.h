// Showing a folder or a file in the desktop's file manager.
//
// On this desktop the file manager is opened with `xdg-open` on a folder: `open_folder` opens the
// folder itself, `reveal_file` opens the folder that holds the item (xdg-open cannot select an item).
// The path goes to the child as one argument, made absolute so that no page-given text starting with
// "-" can be read as an option, and never through a shell. The child is not waited for.
//
// Stateless; runs on the caller's thread. `programs` is the platform's program starter.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/programs.h"

namespace quimbly::reveal {

// The program that opens folders in the file manager.
inline constexpr std::string_view kOpener = "xdg-open";

// Opens the folder `path` in the file manager. Errors: "files.moved" (localized) when `path` is not an
// existing folder (links followed); the system's text when the file manager cannot be started.
Status open_folder(platform::Programs& programs, const std::filesystem::path& path);

// Shows the file or folder `path` in its folder. Errors: "files.moved" (localized) when nothing is at
// `path` (links followed); the system's text when the file manager cannot be started. It is the
// command "reveal_file".
Status reveal_file(platform::Programs& programs, std::string_view path);

}  // namespace quimbly::reveal
