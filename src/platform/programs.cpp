#include "platform/programs.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/files.h"

extern char** environ;

namespace quimbly::platform {

Status SpawnedPrograms::start(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int code = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); code != 0) {
    return fail(files::os_error(code));
  }
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the ended child stays a zombie until the program ends; it was started all the same.
  }
  return ok();
}

}  // namespace quimbly::platform
