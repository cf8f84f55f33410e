// The per-user base folders the program keeps its files under, as the desktop names them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace quimbly::platform {

// Each is absent when the desktop names no such folder.
struct Folders {
  std::optional<std::filesystem::path> data_home;     // where user data lives
  std::optional<std::filesystem::path> cache_home;    // where caches live
  std::optional<std::filesystem::path> runtime_dir;   // private files of this login session
  std::optional<std::filesystem::path> resource_dir;  // the folder of the running executable
  std::optional<std::filesystem::path> config_home;   // where user configuration lives
  std::optional<std::filesystem::path> download_dir;  // the user's Downloads folder

  // The application's own folders, named by its identifier, as both window shells answer them.
  // Errors: "no home folder for the application data" / "… cache", "no resource folder".
  Result<std::filesystem::path> app_data_dir(std::string_view identifier) const {
    if (!data_home) return fail("no home folder for the application data");
    return *data_home / identifier;
  }
  Result<std::filesystem::path> app_cache_dir(std::string_view identifier) const {
    if (!cache_home) return fail("no home folder for the application cache");
    return *cache_home / identifier;
  }
  Result<std::filesystem::path> resources() const {
    if (!resource_dir) return fail("no resource folder");
    return *resource_dir;
  }
};

}  // namespace quimbly::platform
