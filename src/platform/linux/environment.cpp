#include "platform/linux/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/linux/process.h"

namespace quimbly::platform::linux_ {
namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute_variable("HOME")) return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                               *entry->pw_dir == '/') {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> base_folder(const char* variable, std::string_view below_home) {
  if (auto path = absolute_variable(variable)) return path;
  if (auto home = home_folder()) return *home / below_home;
  return std::nullopt;
}

}  // namespace

Folders folders_from_environment() {
  Folders folders;
  folders.data_home = base_folder("XDG_DATA_HOME", ".local/share");
  folders.cache_home = base_folder("XDG_CACHE_HOME", ".cache");
  folders.runtime_dir = absolute_variable("XDG_RUNTIME_DIR");
  if (auto exe = current_executable()) folders.resource_dir = exe->parent_path();
  folders.config_home = base_folder("XDG_CONFIG_HOME", ".config");
  return folders;
}

}  // namespace quimbly::platform::linux_
