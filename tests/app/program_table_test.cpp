// The assembled command table against the manifest of the program's commands.
#include "app/program_table.h"

#include <map>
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
  app::Program wiring;
  app::App app{desktop.services(), clock, 1};
  auto program = program_table::make(app, wiring);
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

// The commands whose calls need more of a transport that bounds calls than its defaults (1 MiB of body,
// 120 s for the answer) state it; every other command keeps the defaults.
TEST(ProgramTableTest, TheCommandsThatNeedALargerBodyOrALateAnswerStateIt) {
  platform::sim::Desktop desktop{platform::Folders{}};
  clock::TestClock clock;
  app::Program wiring;
  app::App app{desktop.services(), clock, 1};
  auto program = program_table::make(app, wiring);
  ASSERT_TRUE(program) << program.error();
  struct Needs {
    std::size_t body_at_least;  // the arguments' own limits together; 0: the default body
    bool late;
  };
  // A document of 20 MiB as Base64 and its text of up to 32 MiB; a pasted picture of 20,971,520 Base64
  // characters. A chat turn and the brain's "translate" have no time limit, its "preview" and "test"
  // 420 s, and the keychain's desktop prompt waits for the user.
  const std::map<std::string_view, Needs> needs = {
      {"import_document", {27'962'028 + 33'554'432, false}},
      {"send_chat", {20'971'520, true}},
      {"greet_user", {0, true}},
      {"todo_plan", {0, true}},
      {"model_setup_view", {0, true}},
      {"model_setup_models", {0, true}},
      {"model_setup_save_key", {0, true}},
      {"model_setup_clear_key", {0, true}},
      {"model_setup_test", {0, true}},
      {"model_setup_use", {0, true}},
      {"save_companion", {0, true}},
      {"save_voice_key", {0, true}},
      {"decide_tool_card", {0, true}},
      {"manage_catalog_tool", {0, true}},
      {"translate_selection", {0, true}},
      // A drag out of the pet answers when the user lets go.
      {"lab_drag", {0, true}},
      // The pet's picture for the phone page as an array of up to 2,000,000 numbers of up to 3 digits;
      // the phone settings as large as phone.json may be.
      {"phone_avatar", {8'000'000, false}},
      {"phone_save_settings", {8 << 20, false}},
  };
  for (const auto& name : program->names()) {
    SCOPED_TRACE(name);
    const platform::CallBounds bounds = program->bounds(name);
    auto found = needs.find(name);
    if (found == needs.end()) {
      EXPECT_EQ(bounds, platform::CallBounds{});
      continue;
    }
    if (found->second.body_at_least == 0) {
      EXPECT_EQ(bounds.max_body_bytes, 0u);
    } else {
      EXPECT_GT(bounds.max_body_bytes, found->second.body_at_least);
    }
    EXPECT_EQ(bounds.answers_late, found->second.late);
  }
  for (const auto& [name, _] : needs) EXPECT_NE(program->find(name), nullptr) << name;
  EXPECT_EQ(program->bounds("no_such_command"), platform::CallBounds{});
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
