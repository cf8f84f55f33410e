// Screen snips in the whole program on the sim desktop (one display of 1920 × 1080), with the stand-in
// brain answering that its model can see: the "vision" shortcut opens a card snip's overlay and a close
// request of that overlay ends the snip; the "chat-snip" shortcut hides the shown chat panel for its
// overlay, and a close request of that overlay brings the panel back.
#include <string>

#include <gtest/gtest.h>

#include "app/sim_program.h"
#include "platform/sim/keychain.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

TEST(SnipProgram, TheShortcutsStartSnipsAndAnOverlaysCloseRequestEndsThemAsACancelDoes) {
  testing::TempDir dir;
  const auto companion_dir = dir / "data" / "app.quimbly.desktop" / "brain" / "shared-v1";
  testing::write_file(companion_dir / "migration.json", R"({"version": 1})");
  testing::write_file(companion_dir / "settings.json",
                      R"({"credentialRef": "none", "enabled": true, "language": "en", "chatSnipShortcut": "Control+Shift+5"})");
  testing::Scenario scenario(*json::parse(R"({"visionInfo": [{"result": {"canSee": true}}]})"), dir / "record.jsonl");
  platform::sim::Keychain keychain;  // outlives the program
  testing::SimProgram program(testing::folders_in(dir));
  program.keychain = &keychain;
  program.brain_program = [] { return Result<std::filesystem::path>(testing::stand_in_brain()); };
  program.start_and_wait_ready();
  platform::sim::Desktop& desktop = program.desktop();
  testing::eventually([&] {
    for (const auto& sent : desktop.shell.emitted()) {
      if (sent.event == "brain-event" && sent.payload.value("method", "") == "ready") return true;
    }
    return false;
  });
  // What the bubble was told, for a failure's message.
  auto told = [&] {
    std::string said;
    for (const auto& sent : desktop.shell.emitted()) {
      if (sent.target == "bubble") said += sent.event + " " + json::compact(sent.payload) + "\n";
    }
    return said;
  };
  auto overlays = [&] {
    std::vector<std::string> live;
    for (const auto& label : desktop.shell.window_labels()) {
      if (label.starts_with("snip-")) live.push_back(label);
    }
    return live;
  };
  auto visible = [&](std::string_view label) {
    auto shown = desktop.shell.is_visible(label);
    return shown && *shown;
  };

  // The card snip: its overlay over the one display, ended by the desktop's close request.
  testing::eventually([&] { return desktop.global_shortcuts.press("Control+Shift+4"); });
  testing::eventually([&] { return overlays() == std::vector<std::string>{"snip-1-1"} && visible("snip-1-1"); });
  ASSERT_TRUE(desktop.shell.user_closes("snip-1-1"));
  testing::eventually([&] { return overlays().empty(); });

  // The chat snip hides the shown panel; the close request of its overlay shows the panel again.
  ASSERT_TRUE(program.call("quimbly", "open_chat_window"));
  testing::eventually([&] { return visible("chat"); });
  ASSERT_TRUE(desktop.global_shortcuts.press("Control+Shift+5"));
  // The panel is hidden (after the brain said its model can see), then given time to leave the screen
  // before the display is captured: the test moves the program's clock on.
  testing::eventually([&] { return !visible("chat"); });
  testing::eventually([&] {
    program.clock().advance(std::chrono::milliseconds(150));
    return overlays() == std::vector<std::string>{"snip-3-1"};
  });
  EXPECT_FALSE(visible("chat")) << told();  // still, while its overlay is up
  ASSERT_TRUE(desktop.shell.user_closes("snip-3-1"));
  testing::eventually([&] { return overlays().empty() && visible("chat"); });

  EXPECT_EQ(program.call("quimbly", "quit_app"), json::Record(nullptr));
  EXPECT_EQ(program.status(), 0);
}

}  // namespace
}  // namespace quimbly
