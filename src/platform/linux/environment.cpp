/*
 * Works out the user's folders from environment variables, with fallbacks below the home folder.
 * `folders_from_environment` fills the fields one by one; a folder that cannot be determined stays
 * unset rather than failing the call. The configuration folder also leads to the settings file
 * that may name the Downloads folder.
 */
#include "platform/linux/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "platform/linux/process.h"

namespace quimbly::platform::linux_ {
namespace {

// Unset, empty and relative values all give nothing, so callers have one case to fall back from.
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

// With XDG_CACHE_HOME unset and HOME=/home/u, ".cache" gives /home/u/.cache.
std::optional<std::filesystem::path> base_folder(const char* variable, std::string_view below_home) {
  if (auto path = absolute_variable(variable)) return path;
  if (auto home = home_folder()) return *home / below_home;
  return std::nullopt;
}

// The Downloads folder the user's folder settings name ("XDG_DOWNLOAD_DIR" in user-dirs.dirs, a path
// in quotes that may begin with "$HOME/"), else "Downloads" in the home folder.
std::optional<std::filesystem::path> download_folder(const std::optional<std::filesystem::path>& config_home) {
  const auto home = home_folder();
  if (config_home) {
    if (auto text = files::read_bounded(*config_home / "user-dirs.dirs", 64 << 10)) {
      std::string_view rest(*text);
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
        // Only a line that starts with the key and ends with the quote counts, so commented or
        // indented lines are passed over. The first line with a usable path wins.
        if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
        std::string_view value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
        // The 6 characters of "$HOME/" go, slash included, since joining a path that starts with
        // "/" would replace the home folder. "$HOME/Loads" gives Loads inside it.
        if (value.starts_with("$HOME/") && home) return *home / std::string(value.substr(6));
        if (value.starts_with('/')) return std::filesystem::path(std::string(value));
      }
    }
  }
  if (home) return *home / "Downloads";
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
  // Needs `config_home`, so it must come after that is set.
  folders.download_dir = download_folder(folders.config_home);
  return folders;
}

}  // namespace quimbly::platform::linux_
