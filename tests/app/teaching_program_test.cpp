// The teaching road through the program's own command table: a teaching package picked for import
// becomes a draft that the library snapshot lists, the draft is accepted, and removing its pet takes the
// pet's other drafts along; the hooks the program gives the library are what these go through.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/program_table.h"
#include "app/snapshot.h"
#include "core/commands.h"
#include "core/state.h"
#include "teaching/archive/operations.h"
#include "teaching/commands/fixture.h"
#include "teaching/records.h"
#include "testing/page_events.h"

namespace quimbly {
namespace {

namespace fs = std::filesystem;
using teaching::command_tests::Outcome;
using teaching::command_tests::strip_png;
using testing::write_file;

class TeachingProgramTest : public teaching::command_tests::TeachingCommandsTest {
 protected:
  void SetUp() override {
    TeachingCommandsTest::SetUp();
    fs::create_directories(data_dir() / "pets");
    add_pet("mochi", "Mochi");
    state = std::make_shared<State>(data_dir(), Settings{});
    app.manage(state);
    program.root = state;
    auto table = program_table::make(app, program);
    ASSERT_TRUE(table) << table.error();
    commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(*table)));
  }

  // A package teaching `name` to mochi, played on a double-click.
  fs::path package(const std::string& name, std::uint8_t shade) {
    teaching::Teaching manifest{.kind = "pet-teaching", .schema_version = 1, .pet_id = "mochi", .summary = "Learns " + name};
    manifest.actions[name] = teaching::CustomAction{.label = name, .image = name + ".png", .durations = {100, 100}};
    manifest.rules.push_back(teaching::Rule{.id = "double-" + name, .label = name,
                                            .when = teaching::Trigger{teaching::EventTrigger{"double-click"}},
                                            .steps = {teaching::Step{.play = name}}});
    const fs::path folder = dir / name;
    write_file(folder / (name + ".png"), strip_png(2, shade));
    write_file(folder / "teaching.json", json::pretty(json::Record(to_json(manifest))));
    return folder;
  }

  json::Record last_snapshot() {
    json::Record last;
    for (const auto& emitted : desktop.events.all()) {
      if (emitted.event == kLibraryChangedEvent) last = emitted.payload;
    }
    return last;
  }

  app::Program program;
};

TEST_F(TeachingProgramTest, AnImportedPackageIsListedAcceptedAndGoesWithItsPet) {
  const Outcome imported = call("import_pet", {{"path", package("hop", 10).string()}});
  ASSERT_TRUE(imported) << imported.error();
  const std::string id = (*imported)["draft"]["id"];
  EXPECT_EQ((*imported)["draft"]["addedActions"], json::Record::array({"hop"}));
  // The pages are told, the draft among the snapshot's.
  ASSERT_EQ(last_snapshot()["drafts"].size(), 1u);
  EXPECT_EQ(last_snapshot()["drafts"][0]["id"], id);

  const Outcome accepted = call("accept_draft", {{"id", id}});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(last_snapshot()["drafts"], json::Record::array());
  EXPECT_TRUE(teaching::archive::current(data_dir(), "mochi", clock).value().layer.actions.contains("hop"));

  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(call("import_pet", {{"path", package("spin", 20).string()}}));
  ASSERT_EQ(last_snapshot()["drafts"].size(), 1u);
  ASSERT_TRUE(call("remove_pet", {{"id", "mochi"}}));
  EXPECT_FALSE(fs::exists(data_dir() / "pets" / "mochi"));
  EXPECT_TRUE(fs::is_empty(data_dir() / "drafts"));
}

}  // namespace
}  // namespace quimbly
