// A whole folder read back, to tell that an upgrade left it as it was.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "testing/temp_dir.h"

namespace quimbly::testing {

// Every path under `folder` with its content (folders as "/").
inline std::map<std::string, std::string> tree(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    files[name] = entry.is_directory() ? "/" : read_file(entry.path());
  }
  return files;
}

}  // namespace quimbly::testing
