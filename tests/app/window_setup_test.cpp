// The setup hook brings the pet window in line with the stored settings and starts listening for the
// page events meant for the Quimbly window: the whole program on a sim desktop, its loop on a thread.
#include <gtest/gtest.h>

#include "app/sim_program.h"
#include "testing/page_events.h"

namespace quimbly {
namespace {

TEST(WindowSetupTest, StartShowsTheStoredPetAndKeepsPageEventsForTheFirstBuild) {
  testing::TempDir dir;
  auto data = dir / "data" / "app.quimbly.desktop";
  testing::write_file(data / "pets" / "mochi" / "pet.json",
                      R"({"id": "mochi", "displayName": "Mochi", "spritesheetPath": "spritesheet.webp"})");
  testing::write_file(data / "settings.json", R"({"activeId": "mochi", "visible": true, "size": 120})");

  testing::SimProgram program(testing::folders_in(dir));
  auto& desktop = program.desktop();
  program.start_and_wait_ready();

  // The setup hook's refresh showed the active pet at its size and told the pages.
  auto pet = desktop.shell.window("pet");
  EXPECT_TRUE(pet->visible);
  EXPECT_EQ(pet->size, (platform::PhysicalSize{120, 130}));
  auto emitted = desktop.events.all();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().target, "*");
  EXPECT_EQ(emitted.back().event, "library-changed");
  EXPECT_EQ(emitted.back().payload["pets"][0]["id"], "mochi");

  // A page asks for a section of the absent Quimbly window: it waits for the build.
  desktop.shell.page_emit("pet", "companion-open", json::Value("memory"));
  EXPECT_EQ(program.call("pet", "open_quimbly"), json::Record(nullptr));
  // The window is made, then shown at once, before its page is ready.
  testing::eventually([&] { return desktop.shell.has_window("quimbly") && desktop.shell.window("quimbly")->visible; });
  EXPECT_EQ(program.call("quimbly", "quimbly_ready"), json::Record(nullptr));
  EXPECT_TRUE(desktop.shell.window("quimbly")->visible);
  auto last = desktop.events.all().back();
  EXPECT_EQ(last.target, "quimbly");
  EXPECT_EQ(last.event, "companion-open");
  EXPECT_EQ(last.payload, json::Record("memory"));

  EXPECT_EQ(program.call("quimbly", "quit_app"), json::Record(nullptr));
  EXPECT_EQ(program.status(), 0);
  EXPECT_EQ(program.err(), "");
}

}  // namespace
}  // namespace quimbly
