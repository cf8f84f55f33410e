// Forgetting learned things and going back to an older version, through the real dispatcher on the
// in-process desktop, over a real pet (its sheet a real PNG), real strips and the real archive; and two
// changes of one pet made at once from two threads.
#include "teaching/commands/changes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "base/image.h"
#include "base/json_files.h"
#include "core/commands.h"
#include "core/state.h"
#include "library/atlas.h"
#include "library/pets.h"
#include "platform/sim/services.h"
#include "teaching/archive/archive.h"
#include "teaching/archive/operations.h"
#include "teaching/commands/commands.h"
#include "teaching/folders.h"
#include "teaching/pet_lock.h"
#include "teaching/commands/fixture.h"
#include "testing/english.h"
#include "testing/page_call.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::teaching {
namespace {

namespace fs = std::filesystem;
using namespace command_tests;
using testing::read_file;
using testing::write_file;

Rule rule_playing(std::string id, std::string label, std::vector<std::string> plays) {
  Rule rule{.id = std::move(id), .label = std::move(label), .when = Trigger{EveryTrigger{5}}};
  for (auto& name : plays) rule.steps.push_back(Step{.play = std::move(name)});
  return rule;
}

class LayerChangesTest : public TeachingCommandsTest {
 protected:
  void SetUp() override {
    TeachingCommandsTest::SetUp();
    clock.set(static_cast<std::int64_t>(kNow) * 1000);
    add_pet("mochi", "Mochi");
    // The change is saved by the time the pages are refreshed: the pet's lock is free.
    install([] {
      auto attempt = std::async(std::launch::async, [] { return lock_pet("mochi").owns_lock(); });
      return testing::get(std::move(attempt));
    });
  }

  fs::path custom() const { return custom_dir(data_dir(), "mochi"); }
  std::string archive_bytes() const { return read_file(archive::file_path(data_dir(), "mochi")); }

  CustomAction learned(std::string label, std::string file, std::uint8_t shade) {
    write_file(custom() / "assets" / file, strip_png(3, shade));
    return CustomAction{.label = std::move(label), .image = "assets/" + file, .durations = {100, 100, 100}};
  }

  // Three learned actions, one of them named like a base action, and rules that play them.
  Layer taught() {
    Layer layer;
    layer.actions["hop"] = learned("Hop", "hop.png", 10);
    layer.actions["spin"] = learned("Spin", "spin.png", 20);
    layer.actions["waving"] = learned("Big wave", "waving.png", 30);
    layer.rules = {rule_playing("r-hop", "Hop often", {"hop"}), rule_playing("r-wave", "Wave hello", {"waving"}),
                   rule_playing("r-dance", "Dance", {"spin", "hop"}), rule_playing("r-spin", "Spin round", {"spin"}),
                   rule_playing("r-idle", "Rest", {"idle"})};
    return layer;
  }

  void teach(const Layer& layer) { ASSERT_TRUE(archive::save_current(data_dir(), "mochi", layer, "Taught", clock)); }

  archive::Current current() {
    auto now = archive::current(data_dir(), "mochi", clock);
    EXPECT_TRUE(now) << now.error();
    return now ? *now : archive::Current{};
  }
};

TEST_F(LayerChangesTest, ForgettingActionsTakesTheRulesThatPlayThemButNotThoseOfABaseName) {
  teach(taught());
  const std::uint32_t before = current().revision;

  const Outcome answer =
      call("forget_custom", {{"petId", "mochi"}, {"actions", {"hop", "waving"}}, {"rules", {"r-idle"}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["version"], before + 1);
  EXPECT_EQ((*answer)["acceptedAt"], kNow);
  // The actions in the order asked, then the rules in the layer's order.
  EXPECT_EQ((*answer)["summary"],
            "Removed action “Hop”, action “Big wave”, rule “Hop often”, rule “Dance”, rule “Rest”");
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(refreshes_under_lock, 0);

  const archive::Current now = current();
  EXPECT_EQ(now.revision, before + 1);
  Layer expected = taught();
  expected.actions.erase("hop");
  expected.actions.erase("waving");
  // "r-wave" goes on playing the pet's own waving row.
  expected.rules = {expected.rules[1], expected.rules[3]};
  EXPECT_EQ(now.layer, expected);

  // A rule alone, in Chinese: the list separator is the locale's.
  locale::set("zh");
  const Outcome rule_only = call("forget_custom", {{"petId", "mochi"}, {"actions", json::Value::array()}, {"rules", {"r-spin", "r-wave"}}});
  ASSERT_TRUE(rule_only) << rule_only.error();
  EXPECT_EQ((*rule_only)["summary"], "移除了规则「Wave hello」、规则「Spin round」");
  EXPECT_EQ(current().layer.rules, std::vector<Rule>{});
  EXPECT_EQ(current().layer.actions.size(), 1u);
}

TEST_F(LayerChangesTest, ARefusedForgetChangesNothingAndRefreshesNothing) {
  teach(taught());
  const std::string stored = archive_bytes();
  const json::Value none = json::Value::array();
  struct Case {
    std::string pet;
    json::Value actions;
    json::Value rules;
    std::string expected;
  };
  const Case cases[] = {
      {"mochi", none, none, "Nothing to remove"},
      {"mochi", {"jump"}, none, "No such action"},
      // A base action the layer does not take over is no learned action.
      {"mochi", {"idle"}, none, "No such action"},
      // The second removal finds nothing.
      {"mochi", {"hop", "hop"}, none, "No such action"},
      {"mochi", none, {"r-none"}, "No such rule"},
      {"mochi", {"hop"}, {"r-idle", "r-none"}, "No such rule"},
      {"../mochi", {"hop"}, none, "Invalid pet ID"},
      {"nobody", {"hop"}, none, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("forget_custom", {{"petId", c.pet}, {"actions", c.actions}, {"rules", c.rules}}), failure(c.expected))
        << c.pet << " " << c.actions.dump() << " " << c.rules.dump();
  }
  EXPECT_EQ(archive_bytes(), stored);
  EXPECT_EQ(refreshes, 0);
  EXPECT_FALSE(fs::exists(custom_dir(data_dir(), "nobody")));
}

class VersionsTest : public LayerChangesTest {
 protected:
  // The history an older data directory kept: versions 1 and 2 listed, a layer file for each. Version 2's
  // layer was written before today's checks: its rule plays an action it does not have.
  void write_history() {
    write_file(custom() / "history.json",
               R"({"current": 2, "versions": [{"version": 1, "summary": "One", "acceptedAt": 10},
                                            {"version": 2, "summary": "Two", "acceptedAt": 20}]})");
    write_file(custom() / "versions" / "1.json", json::pretty(to_json(version_one())));
    Layer broken = version_one();
    broken.rules.push_back(rule_playing("r-ghost", "Ghost", {"ghost"}));
    write_file(custom() / "versions" / "2.json", json::pretty(to_json(broken)));
  }

  Layer version_one() {
    Layer layer;
    layer.actions["spin"] = learned("Spin", "spin.png", 20);
    layer.rules = {rule_playing("r-spin", "Spin round", {"spin"})};
    return layer;
  }
};

TEST_F(VersionsTest, AVersionsLayerIsReadFromTheHistoryAndZeroIsAlwaysEmpty) {
  EXPECT_EQ(call("version_layer", {{"petId", "mochi"}, {"version", 0}}),
            json::Record(to_json(Layer{})));
  EXPECT_EQ(call("version_layer", {{"petId", "mochi"}, {"version", 1}}), failure("No such version"));
  write_history();
  EXPECT_EQ(call("version_layer", {{"petId", "mochi"}, {"version", 1}}), json::Record(to_json(version_one())));
  EXPECT_EQ(call("version_layer", {{"petId", "mochi"}, {"version", 3}}), failure("No such version"));
  EXPECT_EQ(call("version_layer", {{"petId", "../mochi"}, {"version", 0}}), failure("Invalid pet ID"));
  EXPECT_EQ(call("version_layer", {{"petId", "nobody"}, {"version", 0}}),
            failure("No such file or directory (os error 2)"));
  EXPECT_FALSE(call("version_layer", {{"petId", "mochi"}, {"version", -1}}).has_value());
  EXPECT_EQ(refreshes, 0);
}

TEST_F(VersionsTest, GoingBackMakesACheckedVersionCurrentWithAnEmptySummary) {
  teach(taught());
  write_history();
  const std::uint32_t before = current().revision;
  const std::string stored = archive_bytes();

  // Refused: nothing saved, nothing refreshed.
  EXPECT_EQ(call("revert_custom", {{"petId", "mochi"}, {"version", 2}}),
            failure("Rule r-ghost uses an action that doesn't exist: ghost"));
  EXPECT_EQ(call("revert_custom", {{"petId", "mochi"}, {"version", 7}}), failure("No such version"));
  EXPECT_EQ(call("revert_custom", {{"petId", "nobody"}, {"version", 0}}),
            failure("No such file or directory (os error 2)"));
  EXPECT_EQ(archive_bytes(), stored);
  EXPECT_EQ(refreshes, 0);

  EXPECT_EQ(call("revert_custom", {{"petId", "mochi"}, {"version", 1}}), kNull);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(refreshes_under_lock, 0);
  EXPECT_EQ(current().revision, before + 1);
  EXPECT_EQ(current().layer, version_one());

  // Back to the beginning: the empty layer.
  EXPECT_EQ(call("revert_custom", {{"petId", "mochi"}, {"version", 0}}), kNull);
  EXPECT_EQ(current().layer, Layer{});
  EXPECT_EQ(current().revision, before + 2);
  // The legacy files are only read.
  EXPECT_TRUE(fs::exists(custom() / "history.json"));
  EXPECT_TRUE(fs::exists(custom() / "versions" / "2.json"));
}

// The page calls of one window run one after another on the event loop; the pet's lock is what keeps
// changes made from other threads (a worker accepting a draft, say) from losing each other. Each round
// starts two forgets of different actions at the same moment: both must be gone afterwards.
TEST_F(LayerChangesTest, TwoChangesOfOnePetAtOnceAreBothKept) {
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    teach(taught());
    const std::uint32_t before = current().revision;
    std::latch start(2);
    Result<Version> hop = fail("not run");
    Result<Version> spin = fail("not run");
    {
      testing::Thread first([&] {
        start.arrive_and_wait();
        hop = commands::forget_custom(data_dir(), "mochi", {"hop"}, {}, clock);
      });
      testing::Thread second([&] {
        start.arrive_and_wait();
        spin = commands::forget_custom(data_dir(), "mochi", {"spin"}, {}, clock);
      });
      first.join();
      second.join();
    }
    ASSERT_TRUE(hop) << hop.error();
    ASSERT_TRUE(spin) << spin.error();
    const archive::Current now = current();
    EXPECT_FALSE(now.layer.actions.contains("hop"));
    EXPECT_FALSE(now.layer.actions.contains("spin"));
    EXPECT_EQ(now.revision, before + 2);
    EXPECT_NE(hop->version, spin->version);
  }
}

// A forget and a going back at once: whichever comes second sees the first's layer. Going back second
// leaves version 1's layer; forgetting second finds no "hop" in it and is refused. Either way the pet
// ends with version 1's layer, never with a forget saved over the layer it went back to.
TEST_F(VersionsTest, AForgetAndAGoingBackAtOnceNeverLoseOne) {
  constexpr int kRounds = 25;
  write_history();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    teach(taught());
    std::latch start(2);
    Result<Version> forgot = fail("not run");
    Status went_back = fail("not run");
    {
      testing::Thread first([&] {
        start.arrive_and_wait();
        forgot = commands::forget_custom(data_dir(), "mochi", {"hop"}, {}, clock);
      });
      testing::Thread second([&] {
        start.arrive_and_wait();
        went_back = commands::revert_custom(data_dir(), "mochi", 1, clock);
      });
      first.join();
      second.join();
    }
    ASSERT_TRUE(went_back) << went_back.error();
    if (!forgot) {
      EXPECT_EQ(forgot.error(), "No such action");
    }
    EXPECT_EQ(current().layer, version_one());
  }
}

// Changes of different pets do not wait for each other.
TEST(PetLockTest, AnotherPetsLockIsFreeWhileOneIsHeld) {
  const auto held = lock_pet("mochi");
  auto other = std::async(std::launch::async, [] { return lock_pet("kiki").owns_lock(); });
  EXPECT_TRUE(testing::get(std::move(other)));
}

}  // namespace
}  // namespace quimbly::teaching
