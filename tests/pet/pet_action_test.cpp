// The actions the companion may ask a pet to play, over real pet folders, and the pacing of the
// motions that answers trigger, on a moved clock.
#include "pet/pet_action.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::pet_action {
namespace {

using namespace std::chrono_literals;

// Seeds three pets into a fresh temporary data directory for each test, so the functions under
// test read real pet.json files. The pets differ only in what decides sleep: mochi has no strip,
// sleepy names one, and pimsy names none but is still expected to sleep.
class PetActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed("mochi", "");
    seed("sleepy", R"(, "sleepStrip": "sleep.png")");
    seed("pimsy", "");
  }

  // Writes a minimal pet.json, with the id doubling as the display name. The extra text is spliced
  // in just before the closing brace, so it must be empty or start with a comma, as sleepy's does;
  // anything else makes the JSON invalid.
  void seed(std::string_view id, std::string_view extra) {
    testing::write_file(data_dir / "pets" / id / "pet.json",
                        fmt::format(R"({{"id": "{}", "displayName": "{}", "spritesheetPath": "sheet.webp"{}}})", id, id,
                                    extra));
  }

  // A learned layer for every pet.
  struct Layer final : LearnedActions {
    explicit Layer(LearnedLayer actions) : actions(std::move(actions)) {}
    Result<LearnedLayer> read(const std::filesystem::path&, std::string_view) const override { return actions; }
    LearnedLayer actions;
  };
  static Layer layer(LearnedLayer actions) { return Layer(std::move(actions)); }

  // Flattens each choice to one string so that a single comparison covers name, sleep flag, label
  // and order. A sleeping choice gets a star after its name: "sleep*=睡觉" has the flag set,
  // "sleep=nap" does not.
  static std::vector<std::string> names(const std::vector<Choice>& offered) {
    std::vector<std::string> out;
    for (const auto& choice : offered) out.push_back(choice.name + (choice.sleep ? "*" : "") + "=" + choice.label);
    return out;
  }

  testing::TempDir dir;
  // Initialised from dir, so it must stay declared after it: members are built in declaration
  // order.
  std::filesystem::path data_dir = dir / "data";
};

const std::vector<std::string> kBuiltins = {"waving=打招呼", "jumping=跳跃", "failed=失落", "waiting=等待",
                                            "review=观察"};

std::vector<std::string> with(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// A looping learned action is not offered, which is why spin is missing and waving disappears.
// Sleep is the exception: a looping learned sleep sets the flag and keeps the label 睡觉 rather than
// "nap", while a one-shot one takes the place of sleepy's own strip, giving a single unflagged
// entry.
TEST_F(PetActionTest, ChoicesFollowThePetAndItsLearnedLayer) {
  struct Case {
    std::string what;
    std::string pet;
    LearnedLayer learned;
    std::vector<std::string> expected;
  } cases[] = {
      {"no learned actions, no sleep strip", "mochi", {}, kBuiltins},
      {"its own sleep strip", "sleepy", {}, with(kBuiltins, {"sleep*=睡觉"})},
      {"the sample pet always sleeps", "pimsy", {}, with(kBuiltins, {"sleep*=睡觉"})},
      {"a looping waving is taken off",
       "mochi",
       {{"waving", {"wave on", true}}},
       {"jumping=跳跃", "failed=失落", "waiting=等待", "review=观察"}},
      {"a one-shot waving keeps its place with its own label",
       "mochi",
       {{"waving", {"hello!", false}}},
       {"waving=hello!", "jumping=跳跃", "failed=失落", "waiting=等待", "review=观察"}},
      {"base names never on their own; learned ones after the built-ins in byte order",
       "mochi",
       {{"idle", {"i", false}}, {"running", {"r", false}}, {"running-left", {"l", false}}, {"zebra", {"Z", false}},
        {"apple", {"A", false}}, {"spin", {"S", true}}},
       with(kBuiltins, {"apple=A", "zebra=Z"})},
      {"a looping learned sleep makes the pet sleep", "mochi", {{"sleep", {"nap", true}}},
       with(kBuiltins, {"sleep*=睡觉"})},
      {"a one-shot learned sleep is an ordinary choice, once", "sleepy", {{"sleep", {"nap", false}}},
       with(kBuiltins, {"sleep=nap"})},
  };
  for (const auto& c : cases) EXPECT_EQ(names(choices(data_dir, c.pet, layer(c.learned))), c.expected) << c.what;
}

TEST_F(PetActionTest, NoChoicesWhenThePetOrItsLayerCannotBeRead) {
  struct Broken final : LearnedActions {
    Result<LearnedLayer> read(const std::filesystem::path&, std::string_view) const override { return fail("bad"); }
  };
  EXPECT_TRUE(choices(data_dir, "mochi", Broken{}).empty());
  EXPECT_TRUE(choices(data_dir, "nobody").empty());
  EXPECT_TRUE(choices(data_dir, "../mochi").empty());
  // Cut off after the comma, so the file exists but does not parse, unlike "nobody", which has no
  // folder at all.
  testing::write_file(data_dir / "pets" / "torn" / "pet.json", R"({"id": "torn", )");
  EXPECT_TRUE(choices(data_dir, "torn").empty());
  EXPECT_FALSE(after_answer(data_dir, "nobody", {{"action", "waving"}, {"reason", "asked"}}, 0));
}

// A choice writes its sleep key only when true, but a motion writes it even when false. The exact
// strings also fix the key order, label before name.
TEST_F(PetActionTest, TheChoicesJsonLeavesSleepOutUnlessTrue) {
  EXPECT_EQ(json::compact(to_json(Choice{"waving", "打招呼", false})), R"({"label":"打招呼","name":"waving"})");
  EXPECT_EQ(json::compact(to_json(Choice{"sleep", "睡觉", true})), R"({"label":"睡觉","name":"sleep","sleep":true})");
  EXPECT_EQ(json::compact(to_json(Motion{"jumping", false})), R"({"action":"jumping","sleep":false})");
}

TEST(BuiltinLabelTest, ComesFromTheAtlasContractElseIsTheName) {
  EXPECT_EQ(builtin_label("idle"), "待机");
  EXPECT_EQ(builtin_label("running"), "专心工作");
  EXPECT_EQ(builtin_label("review"), "观察");
  EXPECT_EQ(builtin_label("moonwalk"), "moonwalk");
  EXPECT_EQ(builtin_label(""), "");
}

// Answers for pet "mochi" at the clock's time, through one pacer.
class PacingTest : public PetActionTest {
 protected:
  // Without a reason the key is left out entirely, which makes the answer subject to pacing. The
  // time is read from the test clock at the call, so advance the clock before calling.
  std::optional<Motion> answer(std::string_view action, std::optional<std::string> reason = std::nullopt) {
    json::Value value = {{"action", action}};
    if (reason) value["reason"] = *reason;
    return after_answer(data_dir, "mochi", value, clock.now_ms(), no_learned_actions(), pacer);
  }

  clock::TestClock clock;
  Pacer pacer;
};

TEST_F(PacingTest, AnyTwoMotionsAreAMinuteApart) {
  EXPECT_EQ(answer("waving"), (Motion{"waving", false}));
  clock.advance(30s);
  EXPECT_FALSE(answer("jumping"));
  clock.advance(30s - 1ms);  // 59.999 s after the motion: the refusal at 30 s recorded nothing
  EXPECT_FALSE(answer("jumping"));
  // Exactly 60 s after waving: the limit itself is already far enough.
  clock.advance(1ms);
  EXPECT_EQ(answer("jumping"), (Motion{"jumping", false}));
  clock.advance(61s);
  EXPECT_EQ(answer("failed"), (Motion{"failed", false}));
}

TEST_F(PacingTest, TheSameActionIsFiveMinutesApart) {
  ASSERT_TRUE(answer("waving"));
  clock.advance(61s);
  EXPECT_FALSE(answer("waving"));
  // Brings the total to 4:00 since the first waving, well past the one-minute gap, so only the
  // rule for repeating an action can refuse here.
  clock.advance(4min - 61s);
  EXPECT_FALSE(answer("waving"));
  clock.advance(1min - 1ms);
  EXPECT_FALSE(answer("waving"));  // 4:59.999
  // Exactly five minutes after the first waving, which is allowed. The refusals in between did not
  // restart the wait.
  clock.advance(1ms);
  EXPECT_EQ(answer("waving"), (Motion{"waving", false}));
}

TEST_F(PacingTest, AnAskedAnswerPlaysAtOnceAndMovesNoPacingTime) {
  ASSERT_TRUE(answer("waving"));
  clock.advance(1s);
  EXPECT_EQ(answer("jumping", "asked"), (Motion{"jumping", false}));
  EXPECT_EQ(answer("waving", "asked"), (Motion{"waving", false}));
  // If the asked jumping had been recorded, the next one would come 59 s after it and be refused
  // under both rules.
  clock.advance(59s);  // a minute after the last paced motion, not after the asked ones
  EXPECT_EQ(answer("jumping"), (Motion{"jumping", false}));
}

TEST_F(PacingTest, AClockSetBackCountsAsTooSoon) {
  ASSERT_TRUE(answer("waving"));
  // The elapsed time becomes minus ten minutes, which must not pass as a long wait.
  clock.set(clock.now_ms() - std::chrono::milliseconds(10min).count());
  EXPECT_FALSE(answer("jumping"));
}

TEST_F(PacingTest, SleepOnlyWhenAskedAndOnlyActionsThePetOffers) {
  // Uses the same pacer as answer(), so a motion wrongly recorded for either pet would block the
  // final waving.
  auto sleepy = [&](json::Value value) {
    return after_answer(data_dir, "sleepy", value, clock.now_ms(), no_learned_actions(), pacer);
  };
  EXPECT_FALSE(sleepy({{"action", "sleep"}}));
  // The reason is matched with its case, so "Asked" does not count as asked.
  EXPECT_FALSE(sleepy({{"action", "sleep"}, {"reason", "Asked"}}));
  EXPECT_EQ(sleepy({{"action", "sleep"}, {"reason", "asked"}}), (Motion{"sleep", true}));
  EXPECT_FALSE(answer("sleep", "asked"));  // mochi cannot sleep
  EXPECT_FALSE(answer("dance"));
  EXPECT_FALSE(after_answer(data_dir, "mochi", {{"action", 3}}, clock.now_ms(), no_learned_actions(), pacer));
  EXPECT_FALSE(after_answer(data_dir, "mochi", json::Value("waving"), clock.now_ms(), no_learned_actions(), pacer));
  // None of the refusals counted as a motion.
  EXPECT_EQ(answer("waving"), (Motion{"waving", false}));
}

// Half the threads ask for waving and half for jumping, so the shared one-minute gap has to stop
// them, not just the rule for repeating an action. The clock stands still, so whichever answer is
// recorded first refuses the other seven. This holds only if the pacer checks and records in one
// step.
TEST_F(PacingTest, TwoAnswersAtTheSameMomentCannotBothPass) {
  std::atomic<int> played = 0;
  std::vector<testing::Thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { played += answer(i % 2 ? "waving" : "jumping").has_value(); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(played, 1);
}

TEST_F(PetActionTest, AReminderPlaysThePetsOwnChoiceUnpaced) {
  Pacer pacer;
  // Records a waving at time 0, yet the reminder below plays waving again: for_reminder is given
  // neither a pacer nor a time.
  ASSERT_TRUE(after_answer(data_dir, "sleepy", {{"action", "waving"}}, 0, no_learned_actions(), pacer));
  EXPECT_EQ(for_reminder(data_dir, "sleepy", "sleep"), (Motion{"sleep", true}));
  EXPECT_EQ(for_reminder(data_dir, "sleepy", "waving"), (Motion{"waving", false}));
  EXPECT_EQ(for_reminder(data_dir, "mochi", "sleep"), std::nullopt);
  // Apple is no built-in; it is accepted only because the learned layer passed here offers it.
  EXPECT_EQ(for_reminder(data_dir, "mochi", "apple", layer({{"apple", {"A", false}}})), (Motion{"apple", false}));
  EXPECT_EQ(for_reminder(data_dir, "mochi", "Waving"), std::nullopt);
}

}  // namespace
}  // namespace quimbly::pet_action
