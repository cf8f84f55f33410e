// Runs a skill's helper script the way an outside agent runs it: Debian's python3, the script's own
// arguments, the data directory given through the environment. The run is bounded by `timeout`, so a
// script that hangs fails the test instead of stalling it.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/program.h"

namespace quimbly::testing {

// `python3 -B <script> <arguments...>` (-B: no byte-code caches written beside the script), with the
// process's environment plus `environment`, from the current folder.
ScriptRun run_python(const std::filesystem::path& script, const std::vector<std::string>& arguments,
                     const std::vector<std::pair<std::string, std::string>>& environment = {});

}  // namespace quimbly::testing
