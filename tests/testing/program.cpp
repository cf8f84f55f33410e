/*
 * Starts the command under `timeout` with its stdout and stderr joined on one pipe, reads that
 * pipe to its end, and only then reaps the child. The order matters: a child that fills the pipe
 * blocks until someone reads, so waiting first could stall both sides.
 */
#include "testing/program.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace quimbly::testing {

ScriptRun run_bounded(const std::vector<std::string>& command,
                      const std::vector<std::pair<std::string, std::string>>& environment) {
  // Far beyond any run that goes well; the program is killed past it.
  std::vector<std::string> argv = {"/usr/bin/timeout", "--kill-after=5", "120"};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> raw_argv;
  // These pointers go into the strings of `argv`, so it must not change from here until the spawn.
  for (std::string& argument : argv) raw_argv.push_back(argument.data());
  raw_argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view item(*entry);
    bool replaced = false;
    // The `=` keeps a name from matching a longer one: overriding PATH drops `PATH=/bin` but keeps
    // `PATHEXT=x`. Dropping the inherited entry leaves one value for the name.
    for (const auto& [name, value] : environment) replaced = replaced || item.starts_with(name + "=");
    if (!replaced) env.emplace_back(item);
  }
  for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
  std::vector<char*> raw_env;
  for (std::string& item : env) raw_env.push_back(item.data());
  raw_env.push_back(nullptr);

  ScriptRun run;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    run.output = std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0].c_str(), &actions, nullptr, raw_argv.data(), raw_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end of its own, the read loop below would never see end of
  // file.
  close(pipe_ends[1]);
  if (spawned != 0) {
    close(pipe_ends[0]);
    run.output = std::strerror(spawned);
    return run;
  }
  char buffer[4096];
  for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status, hence -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace quimbly::testing
