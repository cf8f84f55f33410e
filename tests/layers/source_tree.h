// Where the checks of the sources find them.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace quimbly::testing {

// The project's src/ folder (from QUIMBLY_SOURCE_DIR), or an empty path when that is not set.
inline std::filesystem::path source_tree() {
  const char* root = std::getenv("QUIMBLY_SOURCE_DIR");
  return root != nullptr ? std::filesystem::path(root) / "src" : std::filesystem::path();
}

}  // namespace quimbly::testing
