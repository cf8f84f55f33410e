// The per-user base folders the program keeps its files under, as the desktop names them.
#pragma once

#include <filesystem>
#include <optional>

namespace quimbly::platform {

// Each is absent when the desktop names no such folder.
struct Folders {
  std::optional<std::filesystem::path> data_home;     // where user data lives
  std::optional<std::filesystem::path> cache_home;    // where caches live
  std::optional<std::filesystem::path> runtime_dir;   // private files of this login session
  std::optional<std::filesystem::path> resource_dir;  // the folder of the running executable
  std::optional<std::filesystem::path> config_home;   // where user configuration lives
};

}  // namespace quimbly::platform
