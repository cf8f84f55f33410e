// The one way this program starts another (but for the desktop's session bus, which must end with the
// program: platform/linux/session_bus.h): posix_spawn, never a shell, each argument handed over as one
// argument. The child gets default signal actions and an empty signal mask, whatever the calling
// thread's, and none of our file handles but the three standard ones.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quimbly::platform::linux_ {

struct SpawnRequest {
  std::string program;             // looked up in PATH when `search_path` and it holds no "/"
  std::vector<std::string> args;   // not including the program name
  bool search_path = false;
  bool own_group = false;          // a process group of its own, killed as one
  // Handles that become the child's standard input, output and error; none: the child shares ours.
  std::optional<std::array<int, 3>> standard_streams;
};

// The child's pid. Error: the system's text ("No such file or directory (os error 2)").
Result<pid_t> spawn(const SpawnRequest& request);

// Waits for the child `pid` to end and reaps it, retrying when interrupted.
void reap(pid_t pid);

}  // namespace quimbly::platform::linux_
