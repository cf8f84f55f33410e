// Screen snips in the whole program on the sim desktop (one display of 1920 × 1080), with the stand-in
// brain answering that its model can see: the "vision" shortcut opens a card snip's overlay and a close
// request of that overlay ends the snip; the "chat-snip" shortcut hides the shown chat panel for its
// overlay, and a close request of that overlay brings the panel back.
#include <string>

#include <gtest/gtest.h>

#include "app/sim_program.h"
#include "base/digest.h"
#include "base/image.h"
#include "platform/sim/keychain.h"
#include "testing/page_events.h"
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
  quimbly::testing::SimDesktop& desktop = program.desktop();
  program.wait_brain_ready();
  // What the bubble was told, for a failure's message.
  auto told = [&] {
    std::string said;
    for (const auto& sent : desktop.events.all()) {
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

// A card snip in the whole program: its finish presents the card, which the card's page sizes and
// shows, whose picture a chat turn takes to the brain, and which the window's close request dismisses.
TEST(SnipProgram, ACardSnipsCardIsShownTakenByAChatTurnAndDismissedByItsWindowsCloseRequest) {
  testing::TempDir dir;
  const auto companion_dir = dir / "data" / "app.quimbly.desktop" / "brain" / "shared-v1";
  testing::write_file(companion_dir / "migration.json", R"({"version": 1})");
  testing::write_file(companion_dir / "settings.json", R"({"credentialRef": "none", "enabled": true, "language": "en"})");
  testing::Scenario scenario(
      *json::parse(R"({"visionInfo": [{"result": {"canSee": true}}, {"result": {"canSee": true}}]})"), dir / "record.jsonl");
  platform::sim::Keychain keychain;  // outlives the program
  testing::SimProgram program(testing::folders_in(dir));
  program.keychain = &keychain;
  program.brain_program = [] { return Result<std::filesystem::path>(testing::stand_in_brain()); };
  program.start_and_wait_ready();
  quimbly::testing::SimDesktop& desktop = program.desktop();
  program.wait_brain_ready();
  auto visible = [&](std::string_view label) {
    auto shown = desktop.shell.is_visible(label);
    return shown && *shown;
  };

  testing::eventually([&] { return desktop.global_shortcuts.press("Control+Shift+4"); });
  testing::eventually([&] { return visible("snip-1-1"); });
  // The card's window is made before the screen is frozen, hidden.
  ASSERT_TRUE(desktop.shell.has_window("snipcard"));
  ASSERT_TRUE(program.call("snip-1-1", "finish_snip", {{"generation", 1}, {"region", json::Value::array({0.25, 0.25, 0.5, 0.5})}}));
  auto card = program.call("snipcard", "snip_card");
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ((*card)["generation"], 1);
  EXPECT_EQ((*card)["canVision"], true);
  EXPECT_FALSE(visible("snipcard"));
  ASSERT_TRUE(program.call("snipcard", "size_snip_card", {{"generation", 1}, {"width", 520}, {"height", 380}}));
  EXPECT_TRUE(visible("snipcard"));

  // A turn about the card takes its picture, as cut.
  auto answered = program.call("bubble", "send_chat",
                               {{"at", 1}, {"text", "What is this?"}, {"token", "t1"}, {"screenshot", 1}, {"screenshotTopic", nullptr}});
  ASSERT_TRUE(answered) << answered.error();
  json::Value asked;
  for (const auto& line : testing::received_by_brain(dir / "record.jsonl")) {
    if (line.value("method", "") == "chat") asked = line["params"];
  }
  ASSERT_TRUE(asked.contains("image")) << json::compact(asked).substr(0, 300);
  auto png = digest::base64_decode(asked["image"].value("data", ""));
  ASSERT_TRUE(png);
  auto picture = image::decode(*png);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, 480u);
  EXPECT_EQ(picture->height, 270u);
  // The card's topic choice: the active pet's topics, the one just asked in current.
  const json::Value topic_id = json::Value(*answered).value("topicId", json::Value(nullptr));
  ASSERT_TRUE(topic_id.is_number_integer()) << json::compact(*answered);
  auto topics = program.call("snipcard", "snip_topics");
  ASSERT_TRUE(topics) << topics.error();
  EXPECT_EQ((*topics)["current"], topic_id);
  ASSERT_EQ((*topics)["topics"].size(), 1u) << json::compact(*topics);
  EXPECT_EQ((*topics)["topics"][0]["id"], topic_id);
  // A turn about a card that is gone is refused.
  EXPECT_EQ(program.call("bubble", "send_chat", {{"at", 2}, {"text", "And?"}, {"token", "t2"}, {"screenshot", 9}}).error(),
            "Please take the screenshot again");

  // The copied picture enters the clipboard history as the user's own copy would.
  ASSERT_TRUE(program.call("quimbly", "clip_configure", {{"prefs", {{"enabled", true}}}}));
  ASSERT_TRUE(program.call("snipcard", "snip_copy_image", {{"generation", 1}}));
  json::Record clips;
  testing::eventually([&] {
    program.clock().advance(std::chrono::milliseconds(500));
    auto found = program.call("quimbly", "clip_search", {{"query", ""}, {"offset", 0}, {"kind", nullptr}});
    if (!found || !found->is_array() || found->empty()) return false;
    clips = *found;
    return true;
  });
  ASSERT_EQ(clips.size(), 1u) << json::compact(clips);
  EXPECT_EQ(clips[0].value("kind", ""), "image") << json::compact(clips);

  // The desktop's close request of the card's window ends the card; the pet takes off its glasses.
  ASSERT_TRUE(desktop.shell.user_closes("snipcard"));
  testing::eventually([&] { return !desktop.shell.has_window("snipcard"); });
  EXPECT_EQ(program.call("snipcard", "snip_card"), json::Record(nullptr));
  const auto emitted = desktop.events.all();
  ASSERT_FALSE(emitted.empty());
  bool glasses_off = false;
  for (const auto& sent : emitted) {
    if (sent.target == "pet" && sent.event == "companion-glasses") glasses_off = sent.payload == json::Record(false);
  }
  EXPECT_TRUE(glasses_off);

  EXPECT_EQ(program.call("quimbly", "quit_app"), json::Record(nullptr));
  EXPECT_EQ(program.status(), 0);
}

}  // namespace
}  // namespace quimbly
