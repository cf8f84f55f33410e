// The files held beside the pet in the whole program on a sim desktop: at start the holding area reads
// its document and the pet window grows around the pet and its pile, the staging folder's orphans are
// cleared away from the setup, a file dropped on the pet from the temporary folder reaches the pages
// as a copy, made on the worker pool, and the page's save of it lands in files.json.
#include <gtest/gtest.h>

#include "app/sim_program.h"
#include "testing/page_events.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

namespace fs = std::filesystem;

TEST(HoldingProgramTest, ThePetWindowHoldsThePileAndDropsArriveAsCopies) {
  testing::TempDir dir;  // in the temporary folder: its files are copied when dropped
  const fs::path data = dir / "data" / "app.quimbly.desktop";
  const fs::path staged = dir / "cache" / "app.quimbly.desktop" / "file-transfer-staged";
  testing::write_file(data / "pets" / "mochi" / "pet.json",
                      R"({"id": "mochi", "displayName": "Mochi", "spritesheetPath": "spritesheet.webp"})");
  testing::write_file(data / "settings.json",
                      R"({"activeId": "mochi", "visible": true, "size": 160, "position": [800, 500], "positionScale": 1.0})");
  const fs::path held = staged / "1-fffffff0-0" / "held.txt";
  const fs::path orphan = staged / "2-fffffff0-1" / "orphan.txt";
  testing::write_file(held, "held");
  testing::write_file(orphan, "orphan");
  testing::write_file(data / "file-transfer" / "files.json",
                      R"({"layoutVersion":4,"positions":{},"state":{"items":[{"id":"h","kind":"file","paths":[")" +
                          held.string() + R"("]}],"lastRemoved":[]}})");

  testing::SimProgram program(testing::folders_in(dir));
  auto& shell = program.desktop().shell;
  program.start_and_wait_ready();

  // The pet stays at its place; its window reaches 16 points above it and 60 right of it for the pile.
  auto pet = shell.window("pet");
  EXPECT_EQ(pet->position, (platform::PhysicalPosition{800, 484}));
  EXPECT_EQ(pet->size, (platform::PhysicalSize{220, 190}));
  auto document = json::parse(testing::read_file(data / "file-transfer" / "files.json"));
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["positions"], json::parse(R"({"h":{"x":136.0,"y":0.0}})").value());
  testing::eventually([&] { return !fs::exists(orphan.parent_path()); });
  EXPECT_TRUE(fs::exists(held));

  // The pet page asks for its layout when it starts: the pet 16 points down in its window.
  auto geometry = program.call("pet", "lab_geometry");
  ASSERT_TRUE(geometry) << geometry.error();
  EXPECT_EQ(json::parse(json::compact((*geometry)["origin"])).value(), json::parse(R"({"x":0.0,"y":16.0})").value());
  EXPECT_EQ(json::parse(json::compact((*geometry)["positions"])).value(), (*document)["positions"]);

  // A file from the temporary folder dropped on the pet's middle (window-local: 80, 16 + 87).
  const fs::path dropped = dir / "report.txt";
  testing::write_file(dropped, "report");
  ASSERT_TRUE(shell.user_drags("pet", platform::WindowEventKind::drag_entered, {dropped.string()}, {80, 103}));
  ASSERT_TRUE(shell.user_drags("pet", platform::WindowEventKind::dropped, {dropped.string()}, {80, 103}));
  std::optional<json::Value> drop;
  testing::eventually([&] {
    for (const auto& e : program.desktop().events.all()) {
      if (e.event == "lab-drop") drop = json::parse(json::compact(e.payload)).value();
    }
    return drop.has_value();
  });
  ASSERT_EQ((*drop)["paths"].size(), 1u);
  const fs::path copy = (*drop)["paths"][0].get<std::string>();
  EXPECT_EQ(copy.parent_path().parent_path(), staged);
  EXPECT_EQ(testing::read_file(copy), "report");

  // The page keeps the copy with the file it held: the document on disk has both piles, a card apart,
  // and the window grows for the second one.
  json::Value view = *document;
  view["state"]["items"].push_back({{"id", "r"}, {"kind", "file"}, {"paths", {copy.string()}}});
  ASSERT_TRUE(program.call("pet", "lab_save", {{"view", view}}));
  auto saved = json::parse(testing::read_file(data / "file-transfer" / "files.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["state"]["items"], view["state"]["items"]);
  EXPECT_EQ((*saved)["positions"], json::parse(R"({"h":{"x":136.0,"y":0.0},"r":{"x":220.0,"y":0.0}})").value());
  EXPECT_EQ(json::parse(json::compact(*program.call("pet", "lab_load"))).value(), *saved);

  EXPECT_EQ(program.call("pet", "quit_app"), json::Record(nullptr));
  EXPECT_EQ(program.status(), 0);
}

}  // namespace
}  // namespace quimbly
