// What the program learns from its environment: the user's folders.
//
// This is the only place that reads environment variables; the core gets the results through the
// shell or through these functions, called once at start by `main` and the runtime.
// Thread-safe (reads only).
#pragma once

#include <filesystem>
#include <optional>

namespace quimbly::platform {

// The per-user base folders. Each is absent when neither its variable nor a home folder is known.
struct Folders {
  std::optional<std::filesystem::path> data_home;   // $XDG_DATA_HOME, else $HOME/.local/share
  std::optional<std::filesystem::path> cache_home;  // $XDG_CACHE_HOME, else $HOME/.cache
  std::optional<std::filesystem::path> runtime_dir; // $XDG_RUNTIME_DIR, absent when unset
  std::optional<std::filesystem::path> resource_dir; // the folder of the running executable
};

// Reads the folders the freedesktop way: a variable counts only when it holds an absolute path (a
// relative one is ignored, as if unset); the home folder is $HOME, else the user database's entry.
Folders folders_from_environment();

}  // namespace quimbly::platform
