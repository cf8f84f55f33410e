/*
 * Starts desktop programs as child processes and opens folders and links by handing them to the
 * opener program. Both openers go through the Programs object they were given, and SpawnedPrograms
 * turns such a request into a spawn and a detached reaper thread. Opening a folder first searches
 * the data folders for an application that takes folders, because a successful start says nothing
 * about what the opener does afterwards.
 */
#include "platform/linux/programs.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "platform/linux/spawn.h"
#include "platform/thread_name.h"

namespace quimbly::platform::linux_ {

Status SpawnedPrograms::start(const std::string& program, const std::vector<std::string>& args) {
  const pid_t pid = QUIMBLY_TRY(spawn({.program = program, .args = args, .search_path = true}));
  // Reaping blocks until the child ends, so it gets its own thread and the caller goes on at once.
  try {
    std::thread([pid] {
      name_this_thread("child reaper");
      reap(pid);
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the ended child stays a zombie until the program ends; it was started all the same.
  }
  return ok();
}

namespace {

namespace fs = std::filesystem;

// A desktop entry or an association list is a small text file; anything larger is not read.
constexpr std::uint64_t kMostEntryBytes = 256 * 1024;
// How many files of an "applications" folder are looked at, at most.
constexpr int kMostEntries = 4000;

bool takes_folders(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // A desktop entry's "MimeType=a;b;" or an association list's "inode/directory=app.desktop".
    if (line.starts_with("MimeType=")) {
      // The added ";" closes a last type written without one: "text/plain;inode/directory" becomes
      // "text/plain;inode/directory;" and matches. Requiring ";" or the start before the type
      // keeps a longer name that merely ends in it from matching.
      std::string types(line.substr(9));
      types += ';';
      if (types.find("inode/directory;") == 0 || types.find(";inode/directory;") != std::string::npos) return true;
    } else if (line.starts_with("inode/directory=") && line.size() > 16) {
      return true;
    }
  }
  return false;
}

bool has_folder_handler(const std::vector<fs::path>& data_dirs) {
  for (const fs::path& data : data_dirs) {
    std::error_code error;
    fs::recursive_directory_iterator entries(data / "applications", error), end;
    int looked = 0;
    // A missing or unreadable folder sets `error`, which ends the walk of this data folder only;
    // the next one is still tried.
    for (; !error && entries != end && looked < kMostEntries; entries.increment(error), ++looked) {
      const fs::path& path = entries->path();
      if (path.extension() != ".desktop" && path.filename() != "mimeapps.list") continue;
      auto text = files::read_picked(path, kMostEntryBytes, {});
      if (text && takes_folders(*text)) return true;
    }
  }
  return false;
}

// Splits a colon-separated list and drops entries that are not absolute: "/a:b::/c" gives "/a" and
// "/c". A null or empty list gives no folders, which the caller takes as the sign to use defaults.
std::vector<fs::path> absolute_folders(const char* list) {
  std::vector<fs::path> folders;
  std::string_view rest = list == nullptr ? "" : list;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view one = rest.substr(0, colon);
    if (one.starts_with('/')) folders.emplace_back(one);
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  return folders;
}

}  // namespace

std::vector<fs::path> XdgFileManager::xdg_data_dirs() {
  std::vector<fs::path> dirs = absolute_folders(std::getenv("XDG_DATA_HOME"));
  if (dirs.empty()) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
      dirs.push_back(fs::path(home) / ".local/share");
    }
  }
  std::vector<fs::path> system = absolute_folders(std::getenv("XDG_DATA_DIRS"));
  // Also reached when the variable is set but holds no absolute folder.
  if (system.empty()) system = {"/usr/local/share", "/usr/share"};
  dirs.insert(dirs.end(), system.begin(), system.end());
  return dirs;
}

Status XdgFileManager::open_folder(const std::filesystem::path& folder) {
  // Searched again on each call, so an application installed while the program runs is found.
  if (!has_folder_handler(data_dirs_)) return fail(std::string(kNoFileManager));
  return programs_.start(std::string(kOpener), {folder.string()});
}

Status XdgBrowser::open_link(const std::string& url) { return programs_.start(std::string(kOpener), {url}); }

}  // namespace quimbly::platform::linux_
