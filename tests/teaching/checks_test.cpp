// The checks of learned actions and layers against the contract's limits: each bound on both sides,
// the order in which faults are reported, and the times a clock trigger takes.
#include "teaching/checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "testing/english.h"

namespace quimbly::teaching {
namespace {

// Comparisons with NaN are false, so a range check written as "below the least or above the most"
// would let it through. The cases with it hold the checks to refusing it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity passes any lower bound, so it takes an upper bound or a test for finite values to
// refuse it.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Valid for 1 to 16 frames: 100 ms lies within the 40 to 2000 allowed for a frame, and no loop is
// set. Passing 0 frames or an empty label makes an action with just that fault. The action doesn't
// hold its own name, which is why the checks take it separately.
CustomAction action_of(std::size_t frames, std::string label = "Wave") {
  return {std::move(label), "wave.png", std::vector<std::uint32_t>(frames, 100), std::nullopt};
}

// Repeats whole pieces of text, so a character of several bytes stays intact: 40 times "挥" is 40
// characters but 120 bytes in UTF-8, which tells a character limit from a byte limit.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// play() and wait() each fill in only one kind of step. Cases that need both or neither build the
// Step directly.
Step play(std::string name, std::optional<std::uint32_t> repeat = std::nullopt) {
  return {std::move(name), repeat, std::nullopt};
}
Step wait(std::uint32_t ms) { return {std::nullopt, std::nullopt, ms}; }

// A rule that passes unless a case changes it. It plays "waving", a base action, so it stays valid
// in a layer that has no actions of its own. Chance and cooldown are left unset, which is allowed.
Rule rule(std::string id, Trigger when = {ClockTrigger{"09:00", std::nullopt, std::nullopt}},
          std::vector<Step> steps = {play("waving")}) {
  return {std::move(id), "Wave at nine", true, std::move(when), std::move(steps), std::nullopt, std::nullopt};
}

// The message a result carries, or "" when it passed.
std::string message(const Status& status) { return status ? "" : status.error(); }

// ---- One action ------------------------------------------------------------------------------------

struct ActionCase {
  // Becomes part of the gtest name, so it must be unique in the table and made of letters and
  // digits.
  const char* label;
  std::string name;
  // Applied to a valid action of eight frames, so a case states only what it changes.
  std::function<void(CustomAction&)> change;
  std::string expected;  // "" when the action passes
};

// For the cases where the name alone decides.
const auto kNoChange = [](CustomAction&) {};
// The longest name allowed; adding "a" makes the first one too long. It has to stay above the
// tables, because globals of one file are initialized in the order they are defined and the tables
// copy this string as they are built.
const std::string kForty(40, 'a');

// The loop cases count frames from 1 on an action of eight. {2, 7} is the widest loop allowed,
// leaving frame 1 before it and frame 8 after; {1, 7} and {2, 8} each lose one of those, and {4,
// 4} is a single frame. The replaceable base action "waving" may not loop at all, not even with
// {2, 7}. Cases named "...Before..." carry two faults and expect the message of the check that
// runs first.
const ActionCase kActionCases[] = {
    {"PlainName", "wave-2", kNoChange, ""},
    {"FortyByteName", kForty, kNoChange, ""},
    {"ReplaceableBaseName", "waving", kNoChange, ""},
    {"FocusedWorkIsReplaceable", "running", kNoChange, ""},
    {"IdleIsReserved", "idle", kNoChange, "The action name idle is invalid or clashes with a basic action"},
    {"RunningLeftIsReserved", "running-left", kNoChange,
     "The action name running-left is invalid or clashes with a basic action"},
    {"RunningRightIsReserved", "running-right", kNoChange,
     "The action name running-right is invalid or clashes with a basic action"},
    {"LeadingDash", "-wave", kNoChange, "The action name -wave is invalid or clashes with a basic action"},
    {"UpperCase", "Wave", kNoChange, "The action name Wave is invalid or clashes with a basic action"},
    {"Underscore", "wave_2", kNoChange, "The action name wave_2 is invalid or clashes with a basic action"},
    {"FortyOneBytes", kForty + "a", kNoChange,
     "The action name " + kForty + "a is invalid or clashes with a basic action"},
    {"EmptyName", "", kNoChange, "The action name  is invalid or clashes with a basic action"},
    // Labels count characters, not bytes, and blank ones are refused.
    {"FortyChineseCharacters", "wave", [](CustomAction& a) { a.label = repeated("挥", 40); }, ""},
    {"FortyOneCharacters", "wave", [](CustomAction& a) { a.label = repeated("挥", 41); },
     "The action wave needs a name of 1 to 40 characters"},
    {"SpacesOnly", "wave", [](CustomAction& a) { a.label = "   "; },
     "The action wave needs a name of 1 to 40 characters"},
    {"IdeographicSpacesOnly", "wave", [](CustomAction& a) { a.label = "\u3000\u3000"; },
     "The action wave needs a name of 1 to 40 characters"},
    {"SixteenFrames", "wave", [](CustomAction& a) { a.durations.assign(16, 100); }, ""},
    {"SeventeenFrames", "wave", [](CustomAction& a) { a.durations.assign(17, 100); },
     "The action wave must have 1 to 16 frames"},
    {"NoFrames", "wave", [](CustomAction& a) { a.durations.clear(); }, "The action wave must have 1 to 16 frames"},
    {"LoopInside", "wave", [](CustomAction& a) { a.loop_frames = {{2, 7}}; }, ""},
    {"LoopFromTheFirstFrame", "wave", [](CustomAction& a) { a.loop_frames = {{1, 7}}; },
     "The loop in action wave needs at least two frames, with one frame left before and after"},
    {"LoopToTheLastFrame", "wave", [](CustomAction& a) { a.loop_frames = {{2, 8}}; },
     "The loop in action wave needs at least two frames, with one frame left before and after"},
    {"LoopOfOneFrame", "wave", [](CustomAction& a) { a.loop_frames = {{4, 4}}; },
     "The loop in action wave needs at least two frames, with one frame left before and after"},
    {"ReplacedBaseActionLoops", "waving", [](CustomAction& a) { a.loop_frames = {{2, 7}}; },
     "This action stays unchanged. Only the six supported base actions and ordinary one-shot actions can be "
     "edited."},
    {"FrameTimesAtTheirBounds", "wave", [](CustomAction& a) { a.durations = {40, 2000}; }, ""},
    {"FrameTooShort", "wave", [](CustomAction& a) { a.durations = {100, 39}; }, "动作 wave 每帧时长应在 40–2000 毫秒"},
    {"FrameTooLong", "wave", [](CustomAction& a) { a.durations = {2001}; }, "动作 wave 每帧时长应在 40–2000 毫秒"},
    // The first fault in the order of the checks is the one reported.
    {"NameBeforeLabel", "Wave", [](CustomAction& a) { a.label = ""; },
     "The action name Wave is invalid or clashes with a basic action"},
    {"LabelBeforeFrames", "wave", [](CustomAction& a) { a.label = "", a.durations.clear(); },
     "The action wave needs a name of 1 to 40 characters"},
    {"ProtectionBeforeLoop", "waving", [](CustomAction& a) { a.loop_frames = {{1, 8}}; },
     "This action stays unchanged. Only the six supported base actions and ordinary one-shot actions can be "
     "edited."},
    {"LoopBeforeFrameTimes", "wave", [](CustomAction& a) { a.loop_frames = {{1, 7}}, a.durations[3] = 1; },
     "The loop in action wave needs at least two frames, with one frame left before and after"},
};

// The expected texts are those of the English setting, hence the EnglishTest base. The leading ::
// is needed to reach gtest, since a plain testing:: finds the project's own namespace here.
class ActionCheckTest : public testing::EnglishTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ActionCheckTest, ReportsTheFirstFault) {
  const ActionCase& c = GetParam();
  // Built anew for each case, so no change carries over into the next.
  CustomAction action = action_of(8);
  c.change(action);
  // The bounds come from limits() while the table writes them out as numbers, so changing a limit
  // makes the cases at its edges fail.
  EXPECT_EQ(message(check_action(c.name, action, limits())), c.expected);
}

// The label ends the test's name, as in
// ActionCheck/ActionCheckTest.ReportsTheFirstFault/IdleIsReserved, so one case can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(ActionCheck, ActionCheckTest, ::testing::ValuesIn(kActionCases),
                         [](const ::testing::TestParamInfo<ActionCase>& info) { return std::string(info.param.label); });

// ---- A whole layer ---------------------------------------------------------------------------------

struct LayerCase {
  // Used as the gtest name, under the same rule as in ActionCase: unique, letters and digits only.
  const char* label;
  std::function<void(Layer&)> change;  // applied to a layer of the action "wave" and the rule "r"
  std::string expected;                // "" when the layer passes
};

// Takes any kind of trigger and wraps it in a Trigger. It writes to rules[0] without looking, so
// the layer must still have a rule when it is called.
void set_when(Layer& layer, auto kind) { layer.rules[0].when = Trigger{kind}; }

// The longest times are whole spans in minutes: 10080 is 7 * 24 * 60, a week, and 720 is 12 * 60,
// half a day. The next value tried is half a minute more, which shows that fractions aren't
// rounded away. Lower bounds differ by field: a clock window starts at 1, an active time may be
// 0.5, a cooldown may be 0, and a chance must be above 0. Two rules with the same bad id report
// the bad id, so form is checked before repetition.
const LayerCase kLayerCases[] = {
    {"TheBaseLayer", [](Layer&) {}, ""},
    {"EmptyLayer", [](Layer& l) { l = Layer{}; }, ""},
    // Counts come first, before any action is looked at.
    {"FortyActions", [](Layer& l) { for (int i = 1; i < 40; ++i) l.actions["a" + std::to_string(i)] = action_of(2); },
     ""},
    {"FortyOneActions",
     [](Layer& l) { for (int i = 0; i < 41; ++i) l.actions["Bad " + std::to_string(i)] = action_of(0); },
     "最多 40 个自定义动作、40 条规则"},
    {"FortyOneRules", [](Layer& l) { l.rules.assign(41, rule("Bad id")); }, "最多 40 个自定义动作、40 条规则"},
    // Actions in name order, then rules.
    {"FirstBadActionByName",
     [](Layer& l) { l.actions["b-wave"] = action_of(0), l.actions["a-wave"] = action_of(2, ""); },
     "The action a-wave needs a name of 1 to 40 characters"},
    {"ActionsBeforeRules", [](Layer& l) { l.actions["idle"] = action_of(2), l.rules[0].id = "Bad"; },
     "The action name idle is invalid or clashes with a basic action"},
    // Ids.
    {"RepeatedId", [](Layer& l) { l.rules.push_back(rule("r")); }, "Rule ID r is used twice"},
    {"RepeatedInvalidId", [](Layer& l) { l.rules.assign(2, rule("Bad")); }, "Invalid rule ID Bad"},
    {"IdOfFortyOneBytes", [](Layer& l) { l.rules[0].id = kForty + "a"; }, "Invalid rule ID " + kForty + "a"},
    {"BaseNameAsId", [](Layer& l) { l.rules[0].id = "idle"; }, ""},
    // Labels.
    {"RuleLabelOfFortyOne", [](Layer& l) { l.rules[0].label = repeated("a", 41); },
     "Rule r needs a description of 1 to 40 characters"},
    {"RuleLabelBlank", [](Layer& l) { l.rules[0].label = " \t"; }, "Rule r needs a description of 1 to 40 characters"},
    // Triggers, kind by kind.
    {"ClockEveryHour", [](Layer& l) { set_when(l, ClockTrigger{"*:05", std::nullopt, std::nullopt}); }, ""},
    {"ClockBadTime", [](Layer& l) { set_when(l, ClockTrigger{"24:00", std::nullopt, std::nullopt}); },
     "Rule r has an invalid trigger"},
    {"ClockNoDays", [](Layer& l) { set_when(l, ClockTrigger{"09:00", std::vector<std::uint8_t>{}, std::nullopt}); }, ""},
    {"ClockEveryDay",
     [](Layer& l) { set_when(l, ClockTrigger{"09:00", std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6}, std::nullopt}); },
     ""},
    {"ClockDaySeven", [](Layer& l) { set_when(l, ClockTrigger{"09:00", std::vector<std::uint8_t>{1, 7}, std::nullopt}); },
     "Rule r has an invalid trigger"},
    {"ClockWindowBounds", [](Layer& l) { set_when(l, ClockTrigger{"09:00", std::nullopt, 720.0}); }, ""},
    {"ClockWindowLeastIsOne", [](Layer& l) { set_when(l, ClockTrigger{"09:00", std::nullopt, 1.0}); }, ""},
    {"ClockWindowHalfMinute", [](Layer& l) { set_when(l, ClockTrigger{"09:00", std::nullopt, 0.5}); },
     "Rule r has an invalid trigger"},
    {"ClockWindowPastHalfADay", [](Layer& l) { set_when(l, ClockTrigger{"09:00", std::nullopt, 720.5}); },
     "Rule r has an invalid trigger"},
    {"ClockWindowNaN", [](Layer& l) { set_when(l, ClockTrigger{"09:00", std::nullopt, kNaN}); },
     "Rule r has an invalid trigger"},
    {"EveryAWeek", [](Layer& l) { set_when(l, EveryTrigger{10080}); }, ""},
    {"EveryPastAWeek", [](Layer& l) { set_when(l, EveryTrigger{10080.5}); }, "Rule r has an invalid trigger"},
    {"PetIdleZero", [](Layer& l) { set_when(l, PetIdleTrigger{0, std::nullopt}); }, "Rule r has an invalid trigger"},
    {"IdleNegative", [](Layer& l) { set_when(l, IdleTrigger{-1}); }, "Rule r has an invalid trigger"},
    {"ActiveInfinite", [](Layer& l) { set_when(l, ActiveTrigger{kInfinity}); }, "Rule r has an invalid trigger"},
    {"ActiveFraction", [](Layer& l) { set_when(l, ActiveTrigger{0.5}); }, ""},
    {"RandomWeightHundred", [](Layer& l) { set_when(l, RandomTrigger{100}); }, ""},
    {"RandomWeightZero", [](Layer& l) { set_when(l, RandomTrigger{0}); }, "Rule r has an invalid trigger"},
    {"RandomWeightPastHundred", [](Layer& l) { set_when(l, RandomTrigger{100.5}); }, "Rule r has an invalid trigger"},
    {"KnownEvent", [](Layer& l) { set_when(l, EventTrigger{"focus-done"}); }, ""},
    {"UnknownEvent", [](Layer& l) { set_when(l, EventTrigger{"triple-click"}); }, "Rule r has an invalid trigger"},
    // Steps.
    {"NoSteps", [](Layer& l) { l.rules[0].steps.clear(); }, "Rule r must have 1 to 12 steps"},
    {"TwelveSteps", [](Layer& l) { l.rules[0].steps.assign(12, play("wave")); }, ""},
    {"ThirteenSteps", [](Layer& l) { l.rules[0].steps.assign(13, play("wave")); }, "Rule r must have 1 to 12 steps"},
    {"PlayAndWait", [](Layer& l) { l.rules[0].steps = {Step{"wave", std::nullopt, 100}}; },
     "Each step of rule r must be play or wait"},
    {"NeitherPlayNorWait", [](Layer& l) { l.rules[0].steps = {Step{}}; }, "Each step of rule r must be play or wait"},
    {"WaitWithRepeat", [](Layer& l) { l.rules[0].steps = {Step{std::nullopt, 2, 100}}; },
     "Each step of rule r must be play or wait"},
    {"WaitBounds", [](Layer& l) { l.rules[0].steps = {play("wave"), wait(1), wait(60000)}; }, ""},
    {"WaitZero", [](Layer& l) { l.rules[0].steps = {play("wave"), wait(0)}; }, "Each step of rule r must be play or wait"},
    {"WaitPastAMinute", [](Layer& l) { l.rules[0].steps = {play("wave"), wait(60001)}; },
     "Each step of rule r must be play or wait"},
    {"PlaysEveryBaseAction",
     [](Layer& l) {
       // Nine base actions, none of them in the layer. "idle" and the two sideways runs can be
       // played here even though a layer may not define them. "sleep" isn't among the nine, so the
       // cases below need it taught first.
       l.rules[0].steps = {play("idle"),    play("running-right"), play("running-left"), play("waving"),
                           play("jumping"), play("failed"),        play("waiting"),      play("running"),
                           play("review")};
     },
     ""},
    {"PlaysARemovedAction", [](Layer& l) { l.actions.clear(), l.rules[0].steps = {play("wave")}; },
     "Rule r uses an action that doesn't exist: wave"},
    {"PlaysSleepUntaught", [](Layer& l) { l.rules[0].steps = {play("sleep")}; },
     "Rule r uses an action that doesn't exist: sleep"},
    {"PlaysSleepTaught", [](Layer& l) { l.actions["sleep"] = action_of(4), l.rules[0].steps = {play("sleep")}; }, ""},
    {"RepeatBounds", [](Layer& l) { l.rules[0].steps = {play("wave", 1), play("wave", 10)}; }, ""},
    {"RepeatZero", [](Layer& l) { l.rules[0].steps = {play("wave", 0)}; }, "Rule r's repeat count must be 1 to 10"},
    {"RepeatEleven", [](Layer& l) { l.rules[0].steps = {play("wave", 11)}; }, "Rule r's repeat count must be 1 to 10"},
    {"MissingActionBeforeRepeat", [](Layer& l) { l.rules[0].steps = {play("gone", 11)}; },
     "Rule r uses an action that doesn't exist: gone"},
    // A drag loops the first action.
    {"DragWaitsFirst",
     [](Layer& l) { set_when(l, EventTrigger{"drag"}), l.rules[0].steps = {wait(100), play("wave")}; },
     "Rule r: when dragged, the first step must be an action"},
    {"DragPlaysThenWaits",
     [](Layer& l) { set_when(l, EventTrigger{"drag"}), l.rules[0].steps = {play("wave"), wait(100)}; }, ""},
    {"DropMayWaitFirst",
     [](Layer& l) { set_when(l, EventTrigger{"drop"}), l.rules[0].steps = {wait(100), play("wave")}; }, ""},
    // Chance and cooldown.
    {"ChanceOne", [](Layer& l) { l.rules[0].chance = 1.0; }, ""},
    {"ChanceZero", [](Layer& l) { l.rules[0].chance = 0.0; }, "Rule r's chance must be between 0 and 1"},
    {"ChanceAboveOne", [](Layer& l) { l.rules[0].chance = 1.01; }, "Rule r's chance must be between 0 and 1"},
    {"ChanceNaN", [](Layer& l) { l.rules[0].chance = kNaN; }, "Rule r's chance must be between 0 and 1"},
    {"CooldownZero", [](Layer& l) { l.rules[0].cooldown_minutes = 0.0; }, ""},
    {"CooldownNegativeZero", [](Layer& l) { l.rules[0].cooldown_minutes = -0.0; }, ""},
    {"CooldownAWeek", [](Layer& l) { l.rules[0].cooldown_minutes = 10080.0; }, ""},
    {"CooldownNegative", [](Layer& l) { l.rules[0].cooldown_minutes = -1.0; }, "Rule r has an invalid cooldown"},
    {"CooldownPastAWeek", [](Layer& l) { l.rules[0].cooldown_minutes = 10080.5; }, "Rule r has an invalid cooldown"},
    {"CooldownInfinite", [](Layer& l) { l.rules[0].cooldown_minutes = kInfinity; }, "Rule r has an invalid cooldown"},
    // Within a rule, the first fault in the order of the checks.
    {"LabelBeforeTrigger", [](Layer& l) { l.rules[0].label = "", set_when(l, RandomTrigger{0}); },
     "Rule r needs a description of 1 to 40 characters"},
    {"TriggerBeforeSteps", [](Layer& l) { set_when(l, RandomTrigger{0}), l.rules[0].steps.clear(); },
     "Rule r has an invalid trigger"},
    {"ChanceBeforeCooldown", [](Layer& l) { l.rules[0].chance = 2.0, l.rules[0].cooldown_minutes = -1.0; },
     "Rule r's chance must be between 0 and 1"},
    {"FirstBadRuleInListOrder", [](Layer& l) { l.rules = {rule("z"), rule("a", Trigger{RandomTrigger{0}})}; },
     "Rule a has an invalid trigger"},
};

// Built like ActionCheckTest, with the English setting for the expected messages.
class LayerCheckTest : public testing::EnglishTest, public ::testing::WithParamInterface<LayerCase> {};

TEST_P(LayerCheckTest, ReportsTheFirstFault) {
  const LayerCase& c = GetParam();
  Layer layer;
  layer.actions["wave"] = action_of(8);
  // The rule plays "waving" and not the layer's "wave", so a case can clear or replace the actions
  // without breaking the rule as well.
  layer.rules = {rule("r")};
  // Runs on a layer that passes as it stands, which "TheBaseLayer" confirms, so the message can
  // only come from the case's own change.
  c.change(layer);
  EXPECT_EQ(message(check_layer(layer, limits())), c.expected);
}

// Names each case by its label, for example
// LayerCheck/LayerCheckTest.ReportsTheFirstFault/ChanceNaN.
INSTANTIATE_TEST_SUITE_P(LayerCheck, LayerCheckTest, ::testing::ValuesIn(kLayerCases),
                         [](const ::testing::TestParamInfo<LayerCase>& info) { return std::string(info.param.label); });

// The messages are looked up in the language current when the check fails.
TEST(LayerCheckLanguage, MessagesFollowTheCurrentLanguage) {
  // Kept as a string of its own, because the calls to set() below change the current language.
  const std::string saved(locale::current());
  Layer layer;
  // An event that isn't known is the only fault, so both languages must report the same message
  // about the trigger.
  layer.rules = {rule("r", Trigger{EventTrigger{"nope"}})};
  locale::set("zh");
  // EXPECT and not ASSERT: a failure must not skip the last line, which restores the language.
  EXPECT_EQ(message(check_layer(layer, limits())), "规则 r 的触发条件无效");
  locale::set("ja");
  EXPECT_EQ(message(check_layer(layer, limits())), "ルール r のトリガーが無効です");
  // The language is shared by the whole process and this test has no fixture to reset it, so
  // without this line later tests would see Japanese messages.
  locale::set(saved);
}

// ---- Clock times -----------------------------------------------------------------------------------

struct ClockCase {
  // The text as a rule would hold it: an hour or "*", a colon and a minute.
  const char* at;
  bool ok;
};

// Each part is exactly two characters, with "*" allowed for the hour only. A plus sign may stand
// for the first of the two, so "+9:05" and "*:+0" pass, while "0+:00", "+:00" and "-1:00" don't.
// "9:00:" has the right length but its colon in the wrong place. "24:00" and "*:60" have the right
// form but are out of range. The full-width digits are refused too: only ASCII digits count.
const ClockCase kClockCases[] = {
    {"00:00", true},   {"23:59", true},  {"*:05", true},   {"09:30", true},  {"+9:05", true},  {"12:+5", true},
    {"*:+0", true},    {"24:00", false}, {"9:00", false},  {"09:60", false}, {"0900", false},  {"", false},
    {"09:5", false},   {"09:005", false}, {"**:05", false}, {"*:*", false},  {"09:00:00", false}, {"9:00:", false},
    {"-1:00", false},  {"+:00", false},  {"++:00", false}, {"0+:00", false}, {" 9:00", false}, {"09: 5", false},
    {"１２:00", false}, {"*:60", false},  {":00", false},   {"09:", false},
};

TEST(ClockTime, TakesTwoCharacterHoursAndMinutes) {
  // EXPECT goes on after a mismatch, so one run lists all the wrong times. The quotes make an
  // empty text or a stray space visible in the output.
  for (const ClockCase& c : kClockCases) EXPECT_EQ(clock_ok(c.at), c.ok) << '"' << c.at << '"';
}

}  // namespace
}  // namespace quimbly::teaching
