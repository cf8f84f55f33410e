// The material behind a window's page, by label, on the stand-in shell; and its command on the calling
// window.
#include "window_material/window_material.h"

#include <gtest/gtest.h>

#include "platform/sim/services.h"

namespace quimbly::window_material {
namespace {

// Checks the window material on a simulated desktop, with a fresh set of members for each test.
// The first test calls `window_material` directly and reads the effects, appearance and title bar
// style back from the shell. The second sends the same request through the command table and
// dispatcher, as a window's page would, and collects the answers.
class WindowMaterialTest : public ::testing::Test {
 protected:
  platform::sim::Shell& shell() { return desktop.shell; }

  platform::sim::Desktop desktop{platform::Folders{}};
  clock::TestClock clock;
  // Declared last because it is built from `desktop` and `clock`; it is also destroyed before
  // them.
  app::App app{desktop.services(), clock, 1};
};

TEST_F(WindowMaterialTest, FollowsTheLabel) {
  using platform::Appearance;
  using platform::Effect;
  using platform::TitleBarStyle;
  using platform::WindowEffects;
  // A failed ASSERT in here returns from the lambda only, so the test itself goes on.
  auto make = [&](std::string label, double width, double height) {
    platform::WindowConfig config;
    config.label = std::move(label);
    config.size = {width, height};
    ASSERT_TRUE(shell().create_window(config));
  };
  make("quimbly", 1080, 840);
  make("clock", 160, 76);
  make("chat", 400, 600);
  make("pet", 192, 208);

  struct Case {
    std::string label;
    bool on, dark, answer;
    WindowEffects effects;
    Appearance appearance;
  };
  // The clock's radius follows its height (76 / 2 = 38), while the chat's is 16 at height 600. The
  // last two rows expect false and a cleared look although `dark` is true: one for its label, the
  // other for `on` being false.
  const Case cases[] = {
      {"quimbly", true, true, true, {{Effect::liquid_glass_regular, Effect::sidebar}, std::nullopt}, Appearance::dark},
      {"clock", true, false, true, {{Effect::liquid_glass_clear, Effect::hud_window}, 38.0}, Appearance::light},
      {"chat", true, true, true, {{Effect::liquid_glass_regular, Effect::popover}, 16.0}, Appearance::dark},
      {"pet", true, true, false, {}, Appearance::follow_system},
      {"clock", false, true, false, {}, Appearance::follow_system},
  };
  for (const auto& c : cases) {
    // Start from some other look, so that clearing shows.
    ASSERT_TRUE(shell().set_effects(c.label, {{Effect::popover}, 3.0}));
    // Dark differs from what the light row and both follow_system rows expect, so a call that left
    // the appearance alone would fail there.
    ASSERT_TRUE(shell().set_appearance(c.label, Appearance::dark));
    EXPECT_EQ(window_material(shell(), c.label, c.on, c.dark), c.answer) << c.label;
    auto window = shell().window(c.label);
    EXPECT_EQ(window->effects, c.effects) << c.label << " on=" << c.on;
    EXPECT_EQ(window->appearance, c.appearance) << c.label << " on=" << c.on;
  }
  // Only the first row touched this window, with `on` true, so the overlay style is still in place
  // here.
  EXPECT_EQ(shell().window("quimbly")->title_bar_style, TitleBarStyle::overlay);
  window_material(shell(), "quimbly", false, false);
  EXPECT_EQ(shell().window("quimbly")->title_bar_style, TitleBarStyle::visible);
  EXPECT_EQ(shell().window("chat")->title_bar_style, TitleBarStyle::visible);  // only the Quimbly window's

  // The clock's corners are half its logical height on a display at scale 2 too.
  platform::Display hidpi = shell().displays().front();
  hidpi.scale_factor = 2;
  shell().set_displays({hidpi});
  ASSERT_TRUE(shell().destroy("clock"));
  make("clock", 160, 90);
  // The shell keeps physical pixels: 90 logical at scale 2 is 180. The radius below must therefore
  // be 45, not 90.
  EXPECT_EQ(shell().window("clock")->size.height, 180u);
  EXPECT_TRUE(window_material(shell(), "clock", true, true));
  EXPECT_EQ(shell().window("clock")->effects.corner_radius, 45.0);
}

TEST_F(WindowMaterialTest, TheCommandWorksOnTheCallingWindow) {
  platform::WindowConfig config;
  config.label = "chat";
  config.size = {400, 600};
  ASSERT_TRUE(shell().create_window(config));
  commands::Table table;
  ASSERT_TRUE(add_rows(table));
  commands::install(shell(), std::make_shared<commands::Dispatcher>(app, std::move(table)));
  std::vector<Result<json::Record>> answers;
  auto record = [&](Result<json::Record> answer) { answers.push_back(std::move(answer)); };
  shell().invoke("chat", "window_material", {{"on", true}, {"dark", true}}, record);
  // No pet window exists in this test, yet the answer is a plain false, not an error.
  shell().invoke("pet", "window_material", {{"on", true}, {"dark", true}}, record);
  shell().invoke("chat", "window_material", {{"on", true}}, record);
  // Takes the handler built on `app` out of the shell while `app` still lives, since `desktop`
  // outlives it.
  shell().set_command_handler({});
  // Fatal on a mismatch, because the lines below index all three answers.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], json::Record(true));
  EXPECT_EQ(shell().window("chat")->appearance, platform::Appearance::dark);
  EXPECT_EQ(answers[1], json::Record(false));  // the pet has no material
  EXPECT_EQ(answers[2].error(),
            "invalid args `dark` for command `window_material`: command window_material missing required key dark");
}

}  // namespace
}  // namespace quimbly::window_material
