// The setup hook brings the pet window in line with the stored settings and starts listening for the
// page events meant for the Quimbly window: the whole program on a sim desktop, its loop on a thread.
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "app/app_runtime.h"
#include "platform/sim/services.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

TEST(WindowSetupTest, StartShowsTheStoredPetAndKeepsPageEventsForTheFirstBuild) {
  testing::TempDir dir;
  auto data = dir / "data" / "app.quimbly.desktop";
  testing::write_file(data / "pets" / "mochi" / "pet.json",
                      R"({"id": "mochi", "displayName": "Mochi", "spritesheetPath": "spritesheet.webp"})");
  testing::write_file(data / "settings.json", R"({"activeId": "mochi", "visible": true, "size": 120})");

  platform::sim::Desktop desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, dir / "bin"}};
  clock::TestClock clock;
  std::ostringstream err;
  std::promise<void> ready;
  std::promise<int> status;
  testing::Thread program([&] {
    status.set_value(app_runtime::run(
        {{"quimbly"}, desktop.services(), clock, err, {}, [&](app::App&) { ready.set_value(); }}));
  });
  auto call = [&](std::string label, std::string command) {
    std::promise<Result<json::Record>> answer;
    desktop.shell.invoke(std::move(label), std::move(command), json::Value::object(),
                         [&](Result<json::Record> outcome) { answer.set_value(std::move(outcome)); });
    return testing::get(answer.get_future());
  };
  testing::wait(ready.get_future());

  // The setup hook's refresh showed the active pet at its size and told the pages.
  auto pet = desktop.shell.window("pet");
  EXPECT_TRUE(pet->visible);
  EXPECT_EQ(pet->size, (platform::PhysicalSize{120, 130}));
  auto emitted = desktop.shell.emitted();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().target, "*");
  EXPECT_EQ(emitted.back().event, "library-changed");
  EXPECT_EQ(emitted.back().payload["pets"][0]["id"], "mochi");

  // A page asks for a section of the absent Quimbly window: it waits for the build.
  desktop.shell.page_emit("pet", "companion-open", json::Value("memory"));
  EXPECT_EQ(call("pet", "open_quimbly"), json::Record(nullptr));
  testing::eventually([&] { return desktop.shell.has_window("quimbly"); });
  EXPECT_EQ(call("quimbly", "quimbly_ready"), json::Record(nullptr));
  EXPECT_TRUE(desktop.shell.window("quimbly")->visible);
  auto last = desktop.shell.emitted().back();
  EXPECT_EQ(last.target, "quimbly");
  EXPECT_EQ(last.event, "companion-open");
  EXPECT_EQ(last.payload, json::Record("memory"));

  EXPECT_EQ(call("quimbly", "quit_app"), json::Record(nullptr));
  EXPECT_EQ(testing::get(status.get_future()), 0);
  program.join();
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace quimbly
