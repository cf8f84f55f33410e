// Recognising the rules of an action's plan, rewriting an action's plan in a layer, and reading a plan as
// the main window sends it.
#include "teaching/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "testing/english.h"

namespace quimbly::teaching::plan {
namespace {

using Days = std::vector<std::uint8_t>;

// Only the label varies, since it is what a plan copies into the rules it writes.
CustomAction action(std::string label) {
  return {std::move(label), "assets/a.png", std::vector<std::uint32_t>(3, 100), std::nullopt};
}

// Gives every rule the label "Rule", unlike the rules a plan writes, which carry the action's
// label. A rule that should have been kept but was rewritten therefore compares unequal. Each name
// in `plays` becomes one step, in order.
Rule playing(std::string id, Trigger when, std::vector<std::string> plays = {"hop"}) {
  Rule rule{.id = std::move(id), .label = "Rule", .when = std::move(when)};
  for (auto& name : plays) rule.steps.push_back(Step{.play = std::move(name)});
  return rule;
}

Trigger double_click() { return Trigger{EventTrigger{"double-click"}}; }
Trigger random(double weight) { return Trigger{RandomTrigger{weight}}; }
// Without `days` the rule runs every day; the plan's weekdays option is the list 1 to 5.
Trigger daily(std::string at, std::optional<Days> days = std::nullopt) {
  return Trigger{ClockTrigger{.at = std::move(at), .days = std::move(days)}};
}

// Learned "hop", "spin" and an action named like the base action "waving".
Actions learned() {
  // "waving" and "sleep" are in the map like the others, yet plans must leave them out:
  // plan_action doesn't recognise rules that play them, and apply answers "No such action".
  Actions actions;
  actions["hop"] = action("Hop");
  actions["spin"] = action("Spin");
  actions["waving"] = action("Big wave");
  actions["sleep"] = action("Nap");
  return actions;
}

// `expected` is the name of the planned action, or nullopt when the rule isn't one a plan could
// have written.
struct RecogniseCase {
  const char* label;
  std::function<void(Rule&)> change;  // applied to a daily 09:00 rule playing "hop"
  std::optional<std::string> expected;
};

// Each row makes one change to a rule that is otherwise recognised, so the result hangs on that
// change. What counts is whether a field is present, not its effect: a cooldown of 0.0 already
// disqualifies the rule. A repeat of 1 is the exception and counts the same as none. For days, the
// list 1 to 5 passes and {0, 6} does not.
const RecogniseCase kRecognise[] = {
    {"DailyEveryDay", [](Rule&) {}, "hop"},
    {"DailyOnWeekdays", [](Rule& r) { r.when = daily("07:30", Days{1, 2, 3, 4, 5}); }, "hop"},
    {"DoubleClick", [](Rule& r) { r.when = double_click(); }, "hop"},
    {"RandomAnyWeight", [](Rule& r) { r.when = random(0.5); }, "hop"},
    {"RepeatOfOne", [](Rule& r) { r.steps[0].repeat = 1; }, "hop"},
    {"Disabled", [](Rule& r) { r.enabled = false; }, std::nullopt},
    {"WithAChance", [](Rule& r) { r.chance = 0.5; }, std::nullopt},
    {"WithACooldown", [](Rule& r) { r.cooldown_minutes = 0.0; }, std::nullopt},
    {"TwoSteps", [](Rule& r) { r.steps.push_back(Step{.play = "spin"}); }, std::nullopt},
    {"RepeatOfTwo", [](Rule& r) { r.steps[0].repeat = 2; }, std::nullopt},
    {"AWait", [](Rule& r) { r.steps[0] = Step{.wait = 100}; }, std::nullopt},
    {"ABaseActionsName", [](Rule& r) { r.steps[0].play = "waving"; }, std::nullopt},
    {"TheSleepStrip", [](Rule& r) { r.steps[0].play = "sleep"; }, std::nullopt},
    {"NotLearned", [](Rule& r) { r.steps[0].play = "jog"; }, std::nullopt},
    {"HourlyClock", [](Rule& r) { r.when = daily("*:15"); }, std::nullopt},
    {"AClockWindow", [](Rule& r) { std::get<ClockTrigger>(r.when.kind).window_minutes = 30.0; }, std::nullopt},
    {"WeekendDays", [](Rule& r) { r.when = daily("09:00", Days{0, 6}); }, std::nullopt},
    {"OtherEvent", [](Rule& r) { r.when = Trigger{EventTrigger{"click"}}; }, std::nullopt},
    {"EveryMinutes", [](Rule& r) { r.when = Trigger{EveryTrigger{5}}; }, std::nullopt},
};

class RecogniseTest : public ::testing::TestWithParam<RecogniseCase> {};

TEST_P(RecogniseTest, OnlyThePlanShapeIsAPlanRule) {
  // The starting rule is itself a plan rule, as the row with no change confirms.
  Rule rule = playing("r", daily("09:00"));
  GetParam().change(rule);
  EXPECT_EQ(plan_action(rule, learned()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RecogniseTest, ::testing::ValuesIn(kRecognise),
                         [](const auto& info) { return std::string(info.param.label); });

// The rule that apply is expected to write: labelled with the action's label, with one step and
// with enabled, chance, cooldown and repeat left at their defaults.
Rule planned(std::string id, Trigger when, std::string name, std::string label) {
  return Rule{.id = std::move(id), .label = std::move(label), .when = std::move(when), .steps = {Step{.play = std::move(name)}}};
}

class ApplyTest : public quimbly::testing::EnglishTest {
 protected:
  // Starts with no rules, so each test sets the full list whose order it checks.
  Layer layer() {
    Layer layer;
    layer.actions = learned();
    return layer;
  }
};

// Double-click belongs to one action at a time. The plan for "hop" drops the rule that plays
// "spin", the two-step one and the disabled one, although plan_action wouldn't recognise the last
// two. The daily "spin" rule stays, and "double-hop" goes to the end.
TEST_F(ApplyTest, ADoubleClickPlanTakesEveryDoubleClickRuleAndAppendsItsOwn) {
  Layer l = layer();
  Rule several = playing("dance", double_click(), {"spin", "hop"});
  Rule disabled = playing("quiet", double_click(), {"hop"});
  disabled.enabled = false;
  l.rules = {playing("double-spin", double_click(), {"spin"}), playing("keep", daily("10:00"), {"spin"}), several,
             disabled};
  // On success the result holds the action's label, not its name.
  ASSERT_EQ(apply(l, "hop", Plan{.double_click = true}), "Hop");
  EXPECT_EQ(l.rules, (std::vector<Rule>{playing("keep", daily("10:00"), {"spin"}),
                                        planned("double-hop", double_click(), "hop", "Hop")}));
}

// Random and daily rules are treated more narrowly than double-click: those of "hop" in plan shape
// are replaced, while the random rule for "spin" stays.
TEST_F(ApplyTest, AWholePlanIsAppendedInOrderAndSettingItAgainLeavesTheSameRules) {
  Layer l = layer();
  // Rules that play "hop" in another shape are no plan rules and stay where they are.
  Rule cooled = playing("random-hop", random(5));
  // The cooldown takes this rule out of the plan shape, so it stays and keeps the id "random-hop"
  // occupied. That is why the plan's own rule becomes "random-2".
  cooled.cooldown_minutes = 10.0;
  Rule chancy = playing("chancy", daily("08:00"));
  chancy.chance = 0.5;
  l.rules = {playing("old", daily("06:00")), cooled, chancy, playing("other", random(3), {"spin"})};
  // Sets all three parts at once; they are written in the order double-click, random, clock. The
  // weight of 100 is the highest accepted, as 100.5 is refused below.
  const Plan plan{.double_click = true, .random = 100, .clock = At{.at = "07:05", .weekdays = true}};
  ASSERT_TRUE(apply(l, "hop", plan));
  const std::vector<Rule> expected = {cooled, chancy, playing("other", random(3), {"spin"}),
                                      planned("double-hop", double_click(), "hop", "Hop"),
                                      planned("random-2", random(100), "hop", "Hop"),
                                      planned("daily-hop", daily("07:05", Days{1, 2, 3, 4, 5}), "hop", "Hop")};
  EXPECT_EQ(l.rules, expected);
  // The old plan rules must go before new ids are chosen. Otherwise "random-2" would still be
  // taken and the second run would write "random-3".
  ASSERT_TRUE(apply(l, "hop", plan));
  EXPECT_EQ(l.rules, expected);

  // An empty plan takes the action's plan rules away and nothing else.
  ASSERT_TRUE(apply(l, "hop", Plan{}));
  EXPECT_EQ(l.rules, (std::vector<Rule>{cooled, chancy, playing("other", random(3), {"spin"})}));
}

TEST_F(ApplyTest, IdsThatAreTakenOrTooLongGetTheNextFreeNumber) {
  Layer l = layer();
  const std::string long_name(36, 'a');  // "daily-" and 36 bytes make 42
  l.actions[long_name] = action("Long");
  Rule cooled = playing("random-hop", random(5));
  cooled.cooldown_minutes = 10.0;
  // The id is taken although this rule has another trigger and plays another action, since ids are
  // shared by all rules of the layer.
  l.rules = {cooled, playing("random-2", Trigger{EveryTrigger{5}}, {"spin"})};
  // Both "random-hop" and "random-2" are in use, so numbering goes on to "random-3".
  ASSERT_TRUE(apply(l, "hop", Plan{.random = 7}));
  // "daily-" plus the long name is free but too long, so the name is dropped for a number, and
  // numbering starts at 2.
  ASSERT_TRUE(apply(l, long_name, Plan{.clock = At{.at = "21:00"}}));
  ASSERT_EQ(l.rules.size(), 4u);
  EXPECT_EQ(l.rules[2], planned("random-3", random(7), "hop", "Hop"));
  EXPECT_EQ(l.rules[3], planned("daily-2", daily("21:00"), long_name, "Long"));
}

TEST_F(ApplyTest, RefusedPlans) {
  // NaN makes every ordered comparison false, so a check written only as "too low or too high"
  // would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* action;
    Plan plan;
    std::string expected;
  };
  // The action is checked even for an empty plan, as "jumping" and "jog" show. A frequency must be
  // finite, above 0 and at most 100. The time must have two digits on both sides and name one
  // moment of the day, so "*:30" is refused although clock triggers know that form.
  const Case cases[] = {
      {"waving", Plan{.double_click = true}, "No such action"},
      {"sleep", Plan{.double_click = true}, "No such action"},
      {"jumping", Plan{}, "No such action"},
      {"jog", Plan{}, "No such action"},
      {"hop", Plan{.random = 0}, "That is not a valid frequency"},
      {"hop", Plan{.random = -1}, "That is not a valid frequency"},
      {"hop", Plan{.random = 100.5}, "That is not a valid frequency"},
      {"hop", Plan{.random = nan}, "That is not a valid frequency"},
      {"hop", Plan{.random = std::numeric_limits<double>::infinity()}, "That is not a valid frequency"},
      {"hop", Plan{.clock = At{.at = "*:30"}}, "Write the time as HH:MM, like 09:30"},
      {"hop", Plan{.clock = At{.at = "24:00"}}, "Write the time as HH:MM, like 09:30"},
      {"hop", Plan{.clock = At{.at = "9:30"}}, "Write the time as HH:MM, like 09:30"},
      {"hop", Plan{.clock = At{.at = ""}}, "Write the time as HH:MM, like 09:30"},
  };
  for (const Case& c : cases) {
    // A new layer for each row, so no row depends on what an earlier one did.
    Layer l = layer();
    EXPECT_EQ(apply(l, c.action, c.plan), Result<std::string>(fail(c.expected))) << c.action;
  }
  // The layer's limits speak last: a label that no rule may carry.
  Layer l = layer();
  // The plan's rule would copy this 200-character label. The plan itself is valid, so the refusal
  // comes from checking the finished layer.
  l.actions["hop"].label = std::string(200, 'x');
  EXPECT_FALSE(apply(l, "hop", Plan{.double_click = true}));
}

// The JSON key for double_click is "double". An absent key and a null one both leave that part of
// the plan unset, while an unknown key, a wrong type or a clock without "at" is refused, also
// inside the clock object.
TEST(PlanReadTest, APlanReadsStrictly) {
  auto read = [](std::string_view text) { return json::read_text<Plan>(text); };
  EXPECT_EQ(read(R"({})"), Plan{});
  EXPECT_EQ(read(R"({"double": true, "random": 5, "clock": {"at": "08:00", "weekdays": true}})"),
            (Plan{.double_click = true, .random = 5, .clock = At{.at = "08:00", .weekdays = true}}));
  EXPECT_EQ(read(R"({"random": null, "clock": null})"), Plan{});
  EXPECT_FALSE(read(R"({"weekly": true})"));
  EXPECT_FALSE(read(R"({"clock": {"weekdays": true}})"));
  EXPECT_FALSE(read(R"({"clock": {"at": "08:00", "days": [1]}})"));
  EXPECT_FALSE(read(R"({"double": "yes"})"));
  EXPECT_FALSE(read(R"({"random": "often"})"));
}

}  // namespace
}  // namespace quimbly::teaching::plan
