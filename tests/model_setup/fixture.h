// A companion on a data folder of its own, with the in-process keychain and the stand-in brain, for the
// model set-up tests.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "companion/runtime/companion.h"
#include "model_setup/draft.h"
#include "testing/companion.h"

namespace quimbly::testing {

// A draft for DeepSeek's chat model, as the catalogue describes it.
inline model_setup::draft::Draft deepseek() {
  return model_setup::draft::Draft{.service = "deepseek",
                                   .base_url = "https://api.deepseek.com",
                                   .model = "deepseek-chat",
                                   .vision_model = "",
                                   .can_see = false,
                                   .context_window = 65536,
                                   .protocol = "openai-completions"};
}

class SetupTest : public CompanionFixture {
 protected:
  void SetUp() override {
    CompanionFixture::SetUp();
    companion = open_managed();
    ASSERT_TRUE(companion);
  }

  // Makes `settings` the record in force, on disk and in memory (the brain is not started).
  void put_in_force(const companion::Settings& settings) {
    write_file(companion->dir() / "settings.json", companion::pretty(settings));
    companion->replace_settings(settings);
  }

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
