// The layers hold: every #include under src/ stays within its module and the modules its module.cmake
// declares, and only the platform backends and the top talk to the operating system directly.
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "source_tree.h"
#include "testing/temp_dir.h"

namespace quimbly {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::source_tree;

struct Module {
  std::string name;                // its folder under src/, as "platform/sim"
  std::set<std::string> uses;      // the modules it declares by name
  std::set<std::string> backends;  // the backends it takes through "${QUIMBLY_BACKENDS}"

  bool may_use(const std::string& other) const { return uses.contains(other) || backends.contains(other); }
};

// Every module of `src`: each folder holding a module.cmake with `quimbly_module(<name> USES ...)`.
std::map<std::string, Module> read_modules(const fs::path& src) {
  std::map<std::string, Module> modules;
  const std::regex call(R"(quimbly_module\(([^)]*)\))");
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.path().filename() != "module.cmake") continue;
    const std::string text = read_file(entry.path());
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
  // The top links them all to choose among them, so they count as declared without being named.
  for (auto& [name, module] : modules) {
    if (module.uses.erase("${QUIMBLY_BACKENDS}") == 0) continue;
    for (const auto& [other, unused] : modules) {
      if (other.starts_with("platform/")) module.backends.insert(other);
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

// One include of a header of another module: the including file, its module, the header, the header's
// module.
struct Include {
  std::string file;
  std::string from;
  std::string header;
  std::string to;
};

// Every include under `src` of a header of another module (or of a file outside every module).
std::vector<Include> includes_across(const fs::path& src, const std::map<std::string, Module>& modules) {
  const std::regex include(R"(^\s*#\s*include\s*\"([^\"]+)\")");
  std::vector<Include> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const std::string file = fs::relative(entry.path(), src).generic_string();
    const std::string from = owner(modules, file);
    std::istringstream lines(read_file(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, include)) continue;
      const std::string header = match[1].str();
      const std::string to = owner(modules, header);
      if (to.empty() || to == from) continue;
      found.push_back({file, from, header, to});
    }
  }
  return found;
}

// Every include of a header under `src` that crosses to an undeclared module, as
// "<file>: <header> (<module> does not use <other>)".
std::vector<std::string> crossings(const fs::path& src) {
  const auto modules = read_modules(src);
  std::vector<std::string> found;
  for (const Include& include : includes_across(src, modules)) {
    if (include.from.empty() || !modules.at(include.from).may_use(include.to)) {
      found.push_back(include.file + ": " + include.header + " (" + (include.from.empty() ? "no module" : include.from) +
                      " does not use " + include.to + ")");
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Every module a module.cmake under `src` names in USES that none of the module's files includes, as
// "<module> uses <other> without including it". A declaration is a promise of what a module reaches;
// one it does not keep lets the module grow a dependency nobody decided on.
std::vector<std::string> unused_declarations(const fs::path& src) {
  const auto modules = read_modules(src);
  std::set<std::pair<std::string, std::string>> included;
  for (const Include& include : includes_across(src, modules)) included.emplace(include.from, include.to);
  std::vector<std::string> found;
  for (const auto& [name, module] : modules) {
    for (const std::string& use : module.uses) {
      if (!included.contains({name, use})) found.push_back(name + " uses " + use + " without including it");
    }
  }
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
      {"pthread_setname_np", std::regex(R"(\bpthread_setname_np\b)")},
      {"a desktop program", std::regex(R"(\"(xdg-open|xdg-mime|gio|gnome-control-center|systemsettings|nautilus|dolphin)\")")},
  };
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file() || !is_source(entry.path())) continue;
    const std::string file = fs::relative(entry.path(), src).generic_string();
    if (file.starts_with("platform/") || file.starts_with("app/")) continue;
    const std::string text = read_file(entry.path());
    for (const auto& [what, pattern] : forbidden) {
      if (std::regex_search(text, pattern)) found.push_back(file + ": " + what);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Writes each file of `files` (its path below `root`, its text).
void write_tree(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, text] : files) testing::write_file(root / path, text);
}

TEST(LayersTest, EveryIncludeStaysWithinTheDeclaredModules) {
  const fs::path src = source_tree();
  ASSERT_FALSE(src.empty()) << "QUIMBLY_SOURCE_DIR is not set";
  ASSERT_FALSE(read_modules(src).empty());
  EXPECT_EQ(crossings(src), std::vector<std::string>{});
}

TEST(LayersTest, EveryDeclaredModuleIsIncluded) {
  const fs::path src = source_tree();
  ASSERT_FALSE(src.empty()) << "QUIMBLY_SOURCE_DIR is not set";
  EXPECT_EQ(unused_declarations(src), std::vector<std::string>{});
}

TEST(LayersTest, OnlyThePlatformAndTheTopTalkToTheSystemDirectly) {
  const fs::path src = source_tree();
  ASSERT_FALSE(src.empty()) << "QUIMBLY_SOURCE_DIR is not set";
  EXPECT_EQ(direct_system_calls(src), std::vector<std::string>{});
}

TEST(LayersTest, TheCheckCatchesAnIncludeFromBelowIntoTheTop) {
  testing::TempDir dir;
  write_tree(dir.path(),
             {{"base/module.cmake", "quimbly_module(base LIBS fmt::fmt)\n"},
              {"library/module.cmake", "quimbly_module(library\n  USES base)\n"},
              {"app/module.cmake", "quimbly_module(app USES base ${QUIMBLY_BACKENDS} library)\n"},
              {"platform/module.cmake", "quimbly_module(platform USES base)\n"},
              {"platform/sim/module.cmake", "quimbly_module(platform/sim USES base platform)\n"},
              {"base/a.h", "#pragma once\n"},
              {"app/top.h", "#pragma once\n#include \"library/pets.h\"\n#include \"platform/sim/shell.h\"\n"},
              {"platform/sim/shell.h", "#include \"platform/shell.h\"\n"},
              {"library/pets.h", "#include \"base/a.h\"\n#include <vector>\n#include \"library/x.h\"\n"}});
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

TEST(LayersTest, TheCheckCatchesADeclaredModuleNoFileIncludes) {
  struct Case {
    const char* name;
    const char* library_module;  // library/module.cmake
    const char* library_file;    // library/pets.cpp
    std::vector<std::string> unused;
  };
  const std::vector<Case> cases = {
      {"declared and included", "quimbly_module(library USES base platform)\n",
       "#include \"base/a.h\"\n#include \"platform/shell.h\"\n", {}},
      {"declared, never included", "quimbly_module(library\n  USES base platform LIBS platform)\n",
       "#include \"base/a.h\"\n#include \"library/pets.h\"\n", {"library uses platform without including it"}},
      {"included only in a comment", "quimbly_module(library USES base)\n", "// #include \"base/a.h\"\n",
       {"library uses base without including it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_tree(dir.path(),
               {{"base/module.cmake", "quimbly_module(base LIBS fmt::fmt)\n"},
                {"base/a.h", "#pragma once\n"},
                {"platform/module.cmake", "quimbly_module(platform USES base)\n"},
                {"platform/shell.h", "#include \"base/a.h\"\n"},
                {"platform/sim/module.cmake", "quimbly_module(platform/sim USES platform)\n"},
                {"platform/sim/shell.h", "#include \"platform/shell.h\"\n"},
                {"platform/gtk/module.cmake", "quimbly_module(platform/gtk USES platform)\n"},
                {"platform/gtk/shell.h", "#include \"platform/shell.h\"\n"},
                // The top takes every backend to choose among them, whether it includes each or not.
                {"app/module.cmake", "quimbly_module(app USES base ${QUIMBLY_BACKENDS} library)\n"},
                {"app/main.cpp", "#include \"base/a.h\"\n#include \"library/pets.h\"\n#include \"platform/sim/shell.h\"\n"},
                {"library/module.cmake", c.library_module},
                {"library/pets.h", "#pragma once\n"},
                {"library/pets.cpp", c.library_file}});
    EXPECT_EQ(unused_declarations(dir.path()), c.unused);
  }
}

}  // namespace
}  // namespace quimbly
