// The assembled command table against the manifest of the program's commands.
#include "app/program_table.h"

#include <set>

#include <gtest/gtest.h>

#include "app/command_manifest.h"
#include "base/clock.h"
#include "core/app.h"
#include "platform/sim/services.h"

namespace quimbly {
namespace {

using testing::Stage;

TEST(ProgramTableTest, EveryRowIsInTheManifestAsBuiltWithItsModeAndWindowCheck) {
  platform::sim::Desktop desktop{platform::Folders{}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 1};
  auto program = program_table::make(app);
  ASSERT_TRUE(program) << program.error();
  std::set<std::string_view> listed;
  for (const auto& entry : testing::command_manifest()) {
    EXPECT_TRUE(listed.insert(entry.name).second) << "listed twice: " << entry.name;
    const commands::Row* row = program->find(entry.name);
    if (entry.stage == Stage::planned) {
      EXPECT_EQ(row, nullptr) << entry.name << " has a row: mark it built in the manifest";
      continue;
    }
    ASSERT_NE(row, nullptr) << entry.name << " is marked built but has no row";
    EXPECT_EQ(row->mode, entry.mode) << entry.name;
    EXPECT_EQ(row->window, entry.window) << entry.name;
    EXPECT_EQ(row->refusal_key, entry.refusal_key) << entry.name;
  }
  for (const auto& name : program->names()) EXPECT_TRUE(listed.contains(name)) << name << " is not in the manifest";
}

TEST(ProgramTableTest, ManifestRefusalsComeWithTheChecksThatRefuse) {
  using commands::WindowCheck;
  for (const auto& entry : testing::command_manifest()) {
    bool refuses = entry.window == WindowCheck::main_only || entry.window == WindowCheck::main_or_chat;
    EXPECT_EQ(entry.refusal_key.empty(), !refuses) << entry.name;
  }
}

}  // namespace
}  // namespace quimbly
