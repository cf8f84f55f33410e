/*
 * Puts the interpreter and the script ahead of the arguments and hands the whole to run_bounded,
 * whose time limit and joined output apply unchanged.
 */
#include "testing/python.h"

namespace quimbly::testing {

ScriptRun run_python(const std::filesystem::path& script, const std::vector<std::string>& arguments,
                     const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::string> command = {"/usr/bin/python3", "-B", script.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return run_bounded(command, environment);
}

}  // namespace quimbly::testing
