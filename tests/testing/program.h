// Runs another program for a test, bounded in time: a program that hangs is killed (status 124)
// and fails the test instead of stalling it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quimbly::testing {

struct ScriptRun {
  int status = -1;  // the exit status (124: killed past the bound; 127: not found); -1 when it could not be run or was killed
  std::string output;  // what it wrote to stdout and stderr, interleaved
};

// `command` (its first item looked up in PATH), with the process's environment plus `environment`,
// from the current folder, killed after two minutes.
ScriptRun run_bounded(const std::vector<std::string>& command,
                      const std::vector<std::pair<std::string, std::string>>& environment = {});

}  // namespace quimbly::testing
