// The layers hold: every #include under src/ stays within its module and the modules its module.cmake
// declares, and only the platform backends and the top talk to the operating system directly.
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quimbly {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Module {
  std::string name;            // its folder under src/, as "platform/sim"
  std::set<std::string> uses;  // the modules it declares
};

// Every module of `src`: each folder holding a module.cmake with `quimbly_module(<name> USES ...)`.
std::map<std::string, Module> read_modules(const fs::path& src) {
  std::map<std::string, Module> modules;
  const std::regex call(R"(quimbly_module\(([^)]*)\))");
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.path().filename() != "module.cmake") continue;
    const std::string text = slurp(entry.path());
    std::smatch found;
    if (!std::regex_search(text, found, call)) continue;
    std::istringstream words(found[1].str());
    Module module;
    words >> module.name;
    bool in_uses = false;
    for (std::string word; words >> word;) {
      if (word == "USES" || word == "LIBS") {
        in_uses = word == "USES";
      } else if (in_uses) {
        module.uses.insert(word);
      }
    }
    modules[module.name] = module;
  }
  // "${QUIMBLY_BACKENDS}" stands for every platform backend that is built: each folder below platform/.
  for (auto& [name, module] : modules) {
    if (module.uses.erase("${QUIMBLY_BACKENDS}") == 0) continue;
    for (const auto& [other, unused] : modules) {
      if (other.starts_with("platform/")) module.uses.insert(other);
    }
  }
  return modules;
}

// The module that owns `path` (relative to src/): the deepest module folder that holds it.
std::string owner(const std::map<std::string, Module>& modules, const std::string& path) {
  std::string best;
  for (const auto& [name, module] : modules) {
    if (path.starts_with(name + "/") && name.size() > best.size()) best = name;
  }
  return best;
}

bool is_source(const fs::path& path) { return path.extension() == ".h" || path.extension() == ".cpp"; }

// Every include of a header under `src` that crosses to an undeclared module, as
// "<file>: <header> (<module> does not use <other>)".
std::vector<std::string> crossings(const fs::path& src) {
  const auto modules = read_modules(src);
  const std::regex include(R"(^\s*#\s*include\s*\"([^\"]+)\")");
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const std::string file = fs::relative(entry.path(), src).generic_string();
    const std::string from = owner(modules, file);
    std::istringstream lines(slurp(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, include)) continue;
      const std::string header = match[1].str();
      const std::string to = owner(modules, header);
      if (to.empty() || to == from) continue;
      if (from.empty() || !modules.at(from).uses.contains(to)) {
        found.push_back(file + ": " + header + " (" + (from.empty() ? "no module" : from) + " does not use " + to + ")");
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Calls that reach the operating system or the desktop directly, outside platform/ and app/, as
// "<file>: <what>".
std::vector<std::string> direct_system_calls(const fs::path& src) {
  const std::vector<std::pair<std::string, std::regex>> forbidden = {
      {"getenv", std::regex(R"(\bgetenv\s*\()")},
      {"fork", std::regex(R"(\b(v?fork)\s*\()")},
      {"posix_spawn", std::regex(R"(\bposix_spawnp?\b)")},
      {"kill", std::regex(R"((::|\b)kill\s*\()")},
      {"system_clock::now", std::regex(R"(system_clock::now)")},
      {"a desktop program", std::regex(R"(\"(xdg-open|xdg-mime|gio|gnome-control-center|systemsettings|nautilus|dolphin)\")")},
  };
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const std::string file = fs::relative(entry.path(), src).generic_string();
    if (file.starts_with("platform/") || file.starts_with("app/")) continue;
    const std::string text = slurp(entry.path());
    for (const auto& [what, pattern] : forbidden) {
      if (std::regex_search(text, pattern)) found.push_back(file + ": " + what);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

fs::path source_tree() {
  const char* root = std::getenv("QUIMBLY_SOURCE_DIR");
  return root != nullptr ? fs::path(root) / "src" : fs::path();
}

TEST(LayersTest, EveryIncludeStaysWithinTheDeclaredModules) {
  const fs::path src = source_tree();
  ASSERT_FALSE(src.empty()) << "QUIMBLY_SOURCE_DIR is not set";
  ASSERT_FALSE(read_modules(src).empty());
  EXPECT_EQ(crossings(src), std::vector<std::string>{});
}

TEST(LayersTest, OnlyThePlatformAndTheTopTalkToTheSystemDirectly) {
  const fs::path src = source_tree();
  ASSERT_FALSE(src.empty()) << "QUIMBLY_SOURCE_DIR is not set";
  EXPECT_EQ(direct_system_calls(src), std::vector<std::string>{});
}

TEST(LayersTest, TheCheckCatchesAnIncludeFromBelowIntoTheTop) {
  testing::TempDir dir;
  testing::write_file(dir / "base/module.cmake", "quimbly_module(base LIBS fmt::fmt)\n");
  testing::write_file(dir / "library/module.cmake", "quimbly_module(library\n  USES base)\n");
  testing::write_file(dir / "app/module.cmake", "quimbly_module(app USES base ${QUIMBLY_BACKENDS} library)\n");
  testing::write_file(dir / "platform/module.cmake", "quimbly_module(platform USES base)\n");
  testing::write_file(dir / "platform/sim/module.cmake", "quimbly_module(platform/sim USES base platform)\n");
  testing::write_file(dir / "base/a.h", "#pragma once\n");
  testing::write_file(dir / "app/top.h", "#pragma once\n#include \"library/pets.h\"\n#include \"platform/sim/shell.h\"\n");
  testing::write_file(dir / "platform/sim/shell.h", "#include \"platform/shell.h\"\n");
  testing::write_file(dir / "library/pets.h", "#include \"base/a.h\"\n#include <vector>\n#include \"library/x.h\"\n");
  EXPECT_EQ(crossings(dir.path()), std::vector<std::string>{});

  testing::write_file(dir / "library/pets.cpp", "#include \"library/pets.h\"\n  #include \"app/top.h\"\n");
  testing::write_file(dir / "platform/shell.h", "#include \"platform/sim/shell.h\"\n");
  EXPECT_EQ(crossings(dir.path()),
            (std::vector<std::string>{"library/pets.cpp: app/top.h (library does not use app)",
                                      "platform/shell.h: platform/sim/shell.h (platform does not use platform/sim)"}));

  testing::write_file(dir / "library/clock.cpp", "auto t = std::chrono::system_clock::now();\n");
  testing::write_file(dir / "platform/sim/env.cpp", "auto v = std::getenv(\"HOME\");\n");
  EXPECT_EQ(direct_system_calls(dir.path()), std::vector<std::string>{"library/clock.cpp: system_clock::now"});
}

}  // namespace
}  // namespace quimbly
