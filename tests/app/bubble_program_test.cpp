// The speech bubble in the whole program on a sim desktop: made hidden at start, opened on the question
// box by a click on the pet beside the pet window, and the way from the bubble to the companion settings
// in the Quimbly window.
#include <gtest/gtest.h>

#include "app/sim_program.h"
#include "testing/page_events.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

class BubbleProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { program.start_and_wait_ready(); }
  void TearDown() override {
    EXPECT_EQ(program.call("quimbly", "quit_app"), json::Record(nullptr));
    EXPECT_EQ(program.status(), 0);
  }

  // The events sent to `label` since the start, as "<event> <payload>".
  std::vector<std::string> sent_to(std::string_view label) {
    std::vector<std::string> found;
    for (const auto& emitted : program.desktop().events.all()) {
      if (emitted.target == label) found.push_back(emitted.event + " " + json::compact(emitted.payload));
    }
    return found;
  }

  testing::TempDir dir;
  testing::SimProgram program{testing::folders_in(dir)};
};

TEST_F(BubbleProgramTest, AClickOnThePetOpensTheQuestionBoxAboveThePet) {
  auto& shell = program.desktop().shell;
  ASSERT_TRUE(shell.has_window("bubble"));
  EXPECT_FALSE(shell.window("bubble")->visible);
  EXPECT_EQ(program.call("pet", "open_chat", {{"fromPet", true}}), json::Record(nullptr));
  const auto bubble = *shell.window("bubble");
  const auto pet = *shell.window("pet");
  EXPECT_TRUE(bubble.visible);
  EXPECT_TRUE(bubble.focused);
  EXPECT_EQ(bubble.position.y + static_cast<std::int32_t>(bubble.size.height), pet.position.y);
  const auto events = sent_to("bubble");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with(R"(bubble-anchor {"maxHeight":)")) << events[0];
  EXPECT_EQ(events[1], R"(bubble-open {"at":)" + std::to_string(program.clock().now_ms()) + R"(,"mode":"input"})");
}

TEST_F(BubbleProgramTest, TheCompanionPageOpensOnItsSectionOrItsHistory) {
  struct Case {
    json::Value args;
    std::string event;
  };
  const Case cases[] = {
      {{{"history", false}, {"section", "access"}}, R"(settings-section "access")"},
      {{{"history", true}, {"section", "tools"}}, R"(settings-section "tools")"},
      {{{"history", true}}, "companion-open true"},
      {{{"history", false}, {"section", "memory"}}, "companion-open false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto before = sent_to("quimbly").size();
    EXPECT_EQ(program.call("bubble", "open_companion_page", c.args), json::Record(nullptr));
    // Sent once the Quimbly window's page is ready (at once when it already is).
    testing::eventually([&] { return program.desktop().shell.has_window("quimbly"); });
    EXPECT_EQ(program.call("quimbly", "quimbly_ready"), json::Record(nullptr));
    auto after = sent_to("quimbly");
    std::vector<std::string> added(after.begin() + static_cast<std::ptrdiff_t>(before), after.end());
    EXPECT_EQ(added, std::vector<std::string>{c.event});
    EXPECT_TRUE(program.desktop().shell.window("quimbly")->visible);
  }
}

}  // namespace
}  // namespace quimbly
