/*
 * Turns a SpawnRequest into one posix_spawn call and offers the matching wait. The request becomes
 * a list of file actions, a set of attributes and an argument array, all of which live until the
 * call returns. A caller that gets a pid owns the child and has to have it reaped, or it stays a
 * zombie after it ends.
 */
#include "platform/linux/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

extern char** environ;

namespace quimbly::platform::linux_ {
namespace {

// Frees posix_spawn's attribute and file-action objects however spawn() returns.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

Result<pid_t> spawn(const SpawnRequest& request) {
  SpawnSetup setup;
  if (request.standard_streams) {
    const auto& streams = *request.standard_streams;
    // File actions run in the child in the order added: the streams must be copied to 0, 1 and 2
    // before the closing step below removes the originals numbered 3 and up.
    posix_spawn_file_actions_adddup2(&setup.actions, streams[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, streams[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, streams[2], STDERR_FILENO);
  }
  // Handles opened elsewhere in the program without close-on-exec must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t defaults, empty;
  sigfillset(&defaults);
  // The system lets no process change the action of these two signals, so they are left out of the
  // set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&setup.attributes, flags);
  // Group 0 means a new group whose id is the child's pid; it takes effect only with the flag set
  // above.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);

  std::vector<std::string> words;
  words.reserve(request.args.size() + 1);
  words.push_back(request.program);
  words.insert(words.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `words`, so that vector must be complete before this
  // loop and stay unchanged until the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int error = request.search_path
                        ? ::posix_spawnp(&pid, words.front().c_str(), &setup.actions, &setup.attributes, argv.data(), environ)
                        : ::posix_spawn(&pid, words.front().c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (error != 0) return fail(files::os_error(error));
  return pid;
}

void reap(pid_t pid) {
  // An error other than an interruption, such as no such child, ends the loop too.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace quimbly::platform::linux_
