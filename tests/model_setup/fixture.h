// A companion on a data folder of its own, with the in-process keychain and the stand-in brain, for the
// model set-up tests.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/stand_in.h"
#include "base/clock.h"
#include "companion/credentials.h"
#include "companion/runtime/companion.h"
#include "core/app.h"
#include "core/shortcuts.h"
#include "platform/sim/keychain.h"
#include "platform/sim/services.h"
#include "testing/companion.h"
#include "testing/english.h"
#include "testing/temp_dir.h"

namespace quimbly::testing {

class SetupTest : public EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    app.manage(std::make_shared<shortcuts::Bindings>());
    companion = open();
    ASSERT_TRUE(companion);
    plug(*companion, app);
    app.manage(companion);
  }

  std::shared_ptr<companion::runtime::Companion> open() {
    companion::runtime::Launch launch{
        .secrets = std::make_shared<credentials::SystemSecrets>(keychain),
        .brain_program = [] { return Result<std::filesystem::path>(stand_in_brain()); },
    };
    auto opened = companion::runtime::Companion::open(data.path(), std::move(launch));
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : nullptr;
  }

  // Makes `settings` the record in force, on disk and in memory (the brain is not started).
  void put_in_force(const companion::Settings& settings) {
    write_file(companion->dir() / "settings.json", companion::pretty(settings));
    companion->replace_settings(settings);
  }

  // What the stand-in brains received with each call of `method`, in order.
  std::vector<json::Value> received(const std::string& method) {
    std::vector<json::Value> params;
    for (const auto& line : received_by_brain(record)) {
      if (line.value("method", "") == method) params.push_back(line["params"]);
    }
    return params;
  }

  TempDir data;
  std::filesystem::path record = data / "brain-record.jsonl";
  platform::sim::Keychain keychain;
  platform::sim::Desktop desktop{platform::Folders{}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 2};
  std::shared_ptr<companion::runtime::Companion> companion;
};

// The process ids of this process's children that are still in the process table (zombies included).
inline std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command name may hold spaces and brackets, so read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

}  // namespace quimbly::testing
