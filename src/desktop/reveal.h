// Showing a folder or a file in the desktop's file manager.
//
// `open_folder` opens the folder itself, `reveal_file` opens the folder that holds the item. The path
// is checked and made absolute here, so that no page-given text starting with "-" can reach the file
// manager as an option.
//
// Stateless; runs on the caller's thread. `files` is the platform's file manager.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/programs.h"

namespace quimbly::desktop {

// Opens the folder `path` in the file manager. Errors: "files.moved" (localized) when `path` is not an
// existing folder (links followed); "files.noFileManager" (localized, with the folder) when the desktop
// has no file manager; the system's text when the file manager cannot be started.
Status open_folder(platform::FileManager& files, const std::filesystem::path& path);

// Shows the file or folder `path` in its folder. Errors: "files.moved" (localized) when nothing is at
// `path` (links followed); "files.noFileManager" (localized, with the folder) when the desktop has no
// file manager; the system's text when the file manager cannot be started. It is the command
// "reveal_file".
Status reveal_file(platform::FileManager& files, std::string_view path);

}  // namespace quimbly::desktop
