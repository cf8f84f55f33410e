// Setting a learned action's plan through the real dispatcher on the in-process desktop, over a real pet,
// real strips and the real archive; and a plan set while another change of the same pet runs.
#include "teaching/commands/plans.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "teaching/archive/archive.h"
#include "teaching/archive/operations.h"
#include "teaching/commands/changes.h"
#include "teaching/commands/fixture.h"
#include "teaching/folders.h"
#include "teaching/pet_lock.h"
#include "testing/wait.h"

namespace quimbly::teaching {
namespace {

namespace fs = std::filesystem;
using namespace command_tests;
using testing::read_file;
using testing::write_file;

class ActionPlansTest : public TeachingCommandsTest {
 protected:
  void SetUp() override {
    TeachingCommandsTest::SetUp();
    clock.set(static_cast<std::int64_t>(kNow) * 1000);
    add_pet("mochi", "Mochi");
    install([] {
      auto attempt = std::async(std::launch::async, [] { return lock_pet("mochi").owns_lock(); });
      return testing::get(std::move(attempt));
    });
  }

  CustomAction learned(std::string label, std::string file, std::uint8_t shade) {
    write_file(custom_dir(data_dir(), "mochi") / "assets" / file, strip_png(3, shade));
    return CustomAction{.label = std::move(label), .image = "assets/" + file, .durations = {100, 100, 100}};
  }

  // Learned "hop" and "spin"; "spin" answers a double-click and "r-hop" plays "hop" twice every 5 minutes.
  Layer taught() {
    Layer layer;
    layer.actions["hop"] = learned("Hop", "hop.png", 10);
    layer.actions["spin"] = learned("Spin", "spin.png", 20);
    layer.rules = {
        Rule{.id = "double-spin", .label = "Spin", .when = Trigger{EventTrigger{"double-click"}}, .steps = {Step{.play = "spin"}}},
        Rule{.id = "r-hop", .label = "Hop twice", .when = Trigger{EveryTrigger{5}}, .steps = {Step{.play = "hop", .repeat = 2}}},
    };
    return layer;
  }

  void teach(const Layer& layer) { ASSERT_TRUE(archive::save_current(data_dir(), "mochi", layer, "Taught", clock)); }

  archive::Current current() {
    auto now = archive::current(data_dir(), "mochi", clock);
    EXPECT_TRUE(now) << now.error();
    return now ? *now : archive::Current{};
  }

  std::vector<std::string> rule_ids() {
    std::vector<std::string> ids;
    for (const Rule& rule : current().layer.rules) ids.push_back(rule.id);
    return ids;
  }

  std::string archive_bytes() const { return read_file(archive::file_path(data_dir(), "mochi")); }
};

TEST_F(ActionPlansTest, APlanBecomesRulesOfANewVersion) {
  teach(taught());
  const std::uint32_t before = current().revision;

  const json::Value plan = {{"double", true}, {"random", 12.5}, {"clock", {{"at", "08:30"}, {"weekdays", true}}}};
  ASSERT_EQ(call("set_action_plan", {{"petId", "mochi"}, {"action", "hop"}, {"plan", plan}}), kNull);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(refreshes_under_lock, 0);
  EXPECT_EQ(current().revision, before + 1);
  // Only one action answers a double-click; the other rule of "hop" is no plan rule and stays.
  EXPECT_EQ(rule_ids(), (std::vector<std::string>{"r-hop", "double-hop", "random-hop", "daily-hop"}));
  const Rule daily = current().layer.rules[3];
  EXPECT_EQ(daily.label, "Hop");
  EXPECT_EQ(std::get<ClockTrigger>(daily.when.kind), (ClockTrigger{.at = "08:30", .days = std::vector<std::uint8_t>{1, 2, 3, 4, 5}}));


  // An empty plan takes them away again.
  ASSERT_EQ(call("set_action_plan", {{"petId", "mochi"}, {"action", "hop"}, {"plan", json::Value::object()}}), kNull);
  EXPECT_EQ(rule_ids(), std::vector<std::string>{"r-hop"});
  EXPECT_EQ(current().revision, before + 2);
}

TEST_F(ActionPlansTest, ARefusedPlanChangesNothingAndRefreshesNothing) {
  teach(taught());
  const std::string stored = archive_bytes();
  struct Case {
    std::string pet;
    std::string action;
    json::Value plan;
    std::string expected;  // empty: refused by the reading of the arguments, whatever its text
  };
  const Case cases[] = {
      {"mochi", "waving", {{"double", true}}, "No such action"},
      {"mochi", "sleep", json::Value::object(), "No such action"},
      {"mochi", "jog", json::Value::object(), "No such action"},
      {"mochi", "hop", {{"random", 0}}, "That is not a valid frequency"},
      {"mochi", "hop", {{"random", -3}}, "That is not a valid frequency"},
      {"mochi", "hop", {{"random", 100.5}}, "That is not a valid frequency"},
      {"mochi", "hop", {{"clock", {{"at", "*:30"}}}}, "Write the time as HH:MM, like 09:30"},
      {"mochi", "hop", {{"clock", {{"at", "25:00"}}}}, "Write the time as HH:MM, like 09:30"},
      {"../mochi", "hop", json::Value::object(), "Invalid pet ID"},
      {"nobody", "hop", json::Value::object(), "No such file or directory (os error 2)"},
      {"mochi", "hop", {{"weekly", true}}, ""},
      {"mochi", "hop", {{"clock", {{"weekdays", true}}}}, ""},
      {"mochi", "hop", {{"clock", {{"at", "08:00"}, {"days", {1}}}}}, ""},
      {"mochi", "hop", {{"double", "yes"}}, ""},
      {"mochi", "hop", "often", ""},
  };
  for (const Case& c : cases) {
    const Outcome answer = call("set_action_plan", {{"petId", c.pet}, {"action", c.action}, {"plan", c.plan}});
    if (c.expected.empty()) {
      EXPECT_FALSE(answer.has_value()) << c.plan.dump();
    } else {
      EXPECT_EQ(answer, failure(c.expected)) << c.pet << " " << c.action << " " << c.plan.dump();
    }
  }
  EXPECT_EQ(archive_bytes(), stored);
  EXPECT_EQ(refreshes, 0);
  EXPECT_FALSE(fs::exists(custom_dir(data_dir(), "nobody")));
}

// A plan set while the user forgets another action (or a draft is accepted on a worker): both changes
// are kept, whichever comes second.
TEST_F(ActionPlansTest, APlanAndAnotherChangeOfThePetAtOnceAreBothKept) {
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Layer layer = taught();
    layer.actions["wag"] = learned("Wag", "wag.png", 30);
    teach(layer);
    const std::uint32_t before = current().revision;
    std::latch start(2);
    Status planned = fail("not run");
    Result<Version> forgot = fail("not run");
    {
      testing::Thread first([&] {
        start.arrive_and_wait();
        planned = plan::set_plan(data_dir(), "mochi", "hop", plan::Plan{.clock = plan::At{.at = "12:00"}}, clock);
      });
      testing::Thread second([&] {
        start.arrive_and_wait();
        forgot = commands::forget_custom(data_dir(), "mochi", {"wag"}, {}, clock);
      });
      first.join();
      second.join();
    }
    ASSERT_TRUE(planned) << planned.error();
    ASSERT_TRUE(forgot) << forgot.error();
    const archive::Current now = current();
    EXPECT_FALSE(now.layer.actions.contains("wag"));
    EXPECT_EQ(rule_ids(), (std::vector<std::string>{"double-spin", "r-hop", "daily-hop"}));
    EXPECT_EQ(now.revision, before + 2);
  }
}

// Forgetting the very action whose plan is set: the plan comes first and goes with the action, or comes
// second and is refused. Never a plan rule left playing an action that is gone.
TEST_F(ActionPlansTest, APlanForAnActionForgottenMeanwhileIsRefusedOrForgottenWithIt) {
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    teach(taught());
    std::latch start(2);
    Status planned = fail("not run");
    Result<Version> forgot = fail("not run");
    {
      testing::Thread first([&] {
        start.arrive_and_wait();
        planned = plan::set_plan(data_dir(), "mochi", "hop", plan::Plan{.double_click = true}, clock);
      });
      testing::Thread second([&] {
        start.arrive_and_wait();
        forgot = commands::forget_custom(data_dir(), "mochi", {"hop"}, {}, clock);
      });
      first.join();
      second.join();
    }
    ASSERT_TRUE(forgot) << forgot.error();
    if (!planned) {
      EXPECT_EQ(planned.error(), "No such action");
      EXPECT_EQ(rule_ids(), std::vector<std::string>{"double-spin"});
    } else {
      // The plan took spin's double-click away before hop and its rules were forgotten.
      EXPECT_EQ(rule_ids(), std::vector<std::string>{});
    }
    EXPECT_FALSE(current().layer.actions.contains("hop"));
  }
}

}  // namespace
}  // namespace quimbly::teaching
