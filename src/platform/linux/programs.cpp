#include "platform/linux/programs.h"

#include <system_error>
#include <thread>

#include "platform/linux/spawn.h"
#include "platform/thread_name.h"

namespace quimbly::platform::linux_ {

Status SpawnedPrograms::start(const std::string& program, const std::vector<std::string>& args) {
  const pid_t pid = QUIMBLY_TRY(spawn({.program = program, .args = args, .search_path = true}));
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

Status XdgFileManager::open_folder(const std::filesystem::path& folder) {
  return programs_.start(std::string(kOpener), {folder.string()});
}

Status XdgBrowser::open_link(const std::string& url) { return programs_.start(std::string(kOpener), {url}); }

}  // namespace quimbly::platform::linux_
