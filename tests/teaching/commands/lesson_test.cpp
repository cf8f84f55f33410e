// The whole road of a lesson: the teach-desktop-pet skill's own script (run with python3 from the skill
// folder the program writes) builds a teaching package from a small request, an agent hands it in through
// the inbox, and the page accepts the draft; the pet's layer then holds the new action and its plan.
#include <gtest/gtest.h>

#include <filesystem>

#include "inbox/inbox.h"
#include "skill_paths/skill_paths.h"
#include "teaching/archive/archive.h"
#include "teaching/archive/operations.h"
#include "teaching/commands/fixture.h"
#include "teaching/drafts/delivery.h"
#include "teaching/drafts/drafts.h"
#include "teaching/folders.h"
#include "testing/python.h"

namespace quimbly::teaching {
namespace {

namespace fs = std::filesystem;
using namespace command_tests;
using testing::read_file;
using testing::write_file;

class LessonTest : public TeachingCommandsTest {
 protected:
  void SetUp() override {
    TeachingCommandsTest::SetUp();
    add_pet("mochi", "Mochi");
    install([] { return true; });
    auto written = skill_paths::bundled_skill_paths(dir / "app", data_dir(), "teach-desktop-pet");
    ASSERT_TRUE(written) << written.error();
    scripts = written->manifest.parent_path() / "scripts";
  }

  void teach(const std::vector<std::string>& arguments) {
    const auto run = testing::run_python(scripts / "teach.py", arguments, {{"QUIMBLY_DATA", data_dir().string()}});
    ASSERT_EQ(run.status, 0) << run.output;
  }

  fs::path scripts;
};

TEST_F(LessonTest, APackageTheSkillBuildsIsTakenInFromTheInboxAndAccepted) {
  // The agent builds the package beside the inbox and renames it in, as the skill tells it.
  const fs::path building = data_dir() / "inbox" / ".tmp-stretch";
  const std::string strip = strip_png(3, 90);
  write_file(dir / "stretch.png", strip);
  teach({"new", building.string(), "--pet", "mochi", "--summary", "Mochi learns to stretch."});
  teach({"action", building.string(), "stretch", "--label", "Stretch", "--strip", (dir / "stretch.png").string(),
         "--durations", "120,400,120"});
  teach({"plan", building.string(), "stretch", "--double-click", "--daily", "07:30", "--weekdays"});
  teach({"check", building.string()});
  fs::rename(building, data_dir() / "inbox" / "stretch");

  const auto outcomes = inbox::scan(data_dir(), clock, std::vector{delivery()});
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0]) << outcomes[0].error();
  EXPECT_EQ(outcomes[0]->kind, "teaching");
  const std::vector<Draft> waiting = drafts(data_dir(), clock);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].id, outcomes[0]->fields["draftId"]);
  EXPECT_EQ(waiting[0].added_rules, (std::vector<std::string>{"double-stretch", "daily-stretch"}));

  const Outcome accepted = call("accept_draft", {{"id", waiting[0].id}});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ((*accepted)["summary"], "Mochi learns to stretch.");
  const Layer layer = archive::current(data_dir(), "mochi", clock).value().layer;
  ASSERT_TRUE(layer.actions.contains("stretch"));
  EXPECT_EQ(layer.actions.at("stretch").durations, (std::vector<std::uint32_t>{120, 400, 120}));
  EXPECT_EQ(read_file(custom_dir(data_dir(), "mochi") / layer.actions.at("stretch").image), strip);
  ASSERT_EQ(layer.rules.size(), 2u);
  EXPECT_EQ(layer.rules[1].when, (Trigger{ClockTrigger{.at = "07:30", .days = std::vector<std::uint8_t>{1, 2, 3, 4, 5}}}));
  EXPECT_TRUE(drafts(data_dir(), clock).empty());
}

}  // namespace
}  // namespace quimbly::teaching
