// The application's own per-user folders, named by the identifier the shell was started with.
//
// Threads: every method may be called from any thread.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace quimbly::platform {

class AppFolders {
 public:
  virtual ~AppFolders() = default;

  // The per-user application data folder: "$XDG_DATA_HOME/<identifier>" (default
  // "~/.local/share/<identifier>"). Not created here. Error: "no home folder for the application
  // data".
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // The per-user cache folder: "$XDG_CACHE_HOME/<identifier>" (default "~/.cache/<identifier>").
  // Error: "no home folder for the application cache".
  virtual Result<std::filesystem::path> app_cache_dir() const = 0;
  // The folder of the installed application's resources (the folder of the executable).
  // Error: "no resource folder".
  virtual Result<std::filesystem::path> resource_dir() const = 0;
};

}  // namespace quimbly::platform
