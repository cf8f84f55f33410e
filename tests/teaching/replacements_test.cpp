// What a package may replace of a pet's current layer: base actions, "sleep" and learned looping actions
// are protected; an edit package redraws only the actions it names, keeping their frame count, frame
// times and loop, and may give them a new label.
#include "teaching/replacements.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/english.h"

namespace quimbly::teaching::replacements {
namespace {

// Runs check_replacements over a table of packages, each against a freshly built layer, and
// compares the first error it answers with the expected message. The builders below make a valid
// ordinary or edit package, and each row then bends one detail, so a failing row points at one
// rule. Rows near the end break several rules at once to pin the order of the checks. The message
// constants stand before the table because its rows copy them during static initialisation, which
// runs top to bottom within a source file.
const std::string kExplicit = "Use the edit-action workflow to replace a base action.";
// Answered for both kinds of package: an ordinary one that alters "work" or "sleep", and an edit
// one that lists a base action, "sleep" or a name the layer lacks.
const std::string kProtected =
    "This action stays unchanged. Only the six supported base actions and ordinary one-shot actions can be edited.";
// Covers the shape of an edit package: rules, removals, a missing base version, or listed names
// that differ from the actions held.
const std::string kOnly = "An edit-action package may only change its selected actions, not trigger rules.";
const std::string kTiming = "Keep the original frame count and playback timing.";

// Leaving out `loop` makes a one-shot action, which is what separates "wave" from "work" in the
// layer below.
CustomAction action(std::string label, std::string image, std::vector<std::uint32_t> durations,
                    std::optional<std::array<std::uint64_t, 2>> loop = std::nullopt) {
  return {std::move(label), std::move(image), std::move(durations), loop};
}

// The pet's layer: a one-shot "wave", a looping "work" (frames 2 to 4 repeat) and a learned "sleep".
Layer current_layer() {
  Layer layer;
  // The three frame times differ on purpose: reordered to 140, 120, 100 they keep the count of 3
  // and the total of 360, so only a frame-by-frame comparison notices.
  layer.actions["wave"] = action("Wave", "assets/1111.png", {100, 120, 140});
  layer.actions["work"] = action("Work", "assets/2222.png", {100, 100, 100, 100, 100}, {{2, 4}});
  // It has no loop, so the rows that refuse a changed "sleep" show that its name protects it, not
  // its looping.
  layer.actions["sleep"] = action("Sleep", "assets/3333.png", {300, 300, 300});
  return layer;
}

// With no replace_actions and no base_version, this is the plain package that `edit` turns into an
// edit package.
Teaching ordinary() { return Teaching{.kind = "pet-teaching", .schema_version = 1, .pet_id = "momo", .summary = "New"}; }

// An edit package made at revision 3 that redraws `name` with `redrawn`.
Teaching edit(std::string name, CustomAction redrawn) {
  // The listed name and the key in `actions` must agree, so both are set from `name`; rows that
  // want them to disagree change one side afterwards.
  Teaching package = ordinary();
  package.replace_actions = {name};
  package.base_version = 3;
  package.actions[name] = std::move(redrawn);
  return package;
}

// The current layer's action `name` with a new picture and label: a redrawing that keeps the timing.
CustomAction redrawn(const std::string& name) {
  // `at` throws for a name the layer does not hold, which is why the "ghost" row builds its action
  // by hand instead.
  CustomAction out = current_layer().actions.at(name);
  // For "wave" this gives the label "Redrawn Wave" and the image "actions/wave.webp", while
  // durations and loop stay as copied.
  out.label = "Redrawn " + out.label;
  out.image = "actions/" + name + ".webp";
  return out;
}

// A filled-in rule that plays "wave" at 09:00; the rows using it expect a refusal because an edit
// package carries a rule at all.
Rule rule(std::string id) {
  return {std::move(id), "Wave at nine", true, {ClockTrigger{"09:00", std::nullopt, std::nullopt}},
          {{"wave", std::nullopt, std::nullopt}}, std::nullopt, std::nullopt};
}

struct Case {
  const char* label;
  // A function rather than a finished package, so each test builds its own when it runs and shares
  // nothing with other rows.
  std::function<Teaching()> package;
  std::string expected;  // "" when the package passes
  // Does nothing unless a row sets it; the row that erases "sleep" uses it to show that the name
  // is free while the layer has no such action.
  std::function<void(Layer&)> change_layer = [](Layer&) {};
};

// The same action as the layer's `name`, changed by `change`.
Teaching ordinary_with(const std::string& name, std::function<void(CustomAction&)> change) {
  // The action is copied from a new current_layer(), so `change` cannot touch the layer the
  // package is checked against. An empty `change` gives an exact repeat, which passes even for
  // protected actions.
  Teaching package = ordinary();
  CustomAction changed = current_layer().actions.at(name);
  change(changed);
  package.actions[name] = changed;
  return package;
}

// The same base name gets different answers by package kind: "waving" in an ordinary package
// yields kExplicit, but listed in an edit package it yields kProtected.
const Case kCases[] = {
    // Ordinary packages.
    {"NewAction", [] { auto p = ordinary(); p.actions["hop"] = action("Hop", "actions/hop.png", {100}); return p; }, ""},
    {"BaseActionName",
     [] { auto p = ordinary(); p.actions["waving"] = action("Wave", "actions/waving.png", {100}); return p; },
     kExplicit},
    {"ReservedBaseActionName",
     [] { auto p = ordinary(); p.actions["idle"] = action("Idle", "actions/idle.png", {100}); return p; }, kExplicit},
    {"OneShotReplacedSilently",
     [] { return ordinary_with("wave", [](CustomAction& a) { a.label = "Big wave", a.durations = {50}; }); }, ""},
    {"LoopingRepeatedUnchanged", [] { return ordinary_with("work", [](CustomAction&) {}); }, ""},
    {"LoopingNewLabel", [] { return ordinary_with("work", [](CustomAction& a) { a.label = "Busy"; }); }, kProtected},
    {"LoopingNewImage", [] { return ordinary_with("work", [](CustomAction& a) { a.image = "actions/work.png"; }); },
     kProtected},
    {"LoopingNewFrameTime", [] { return ordinary_with("work", [](CustomAction& a) { a.durations[0] = 101; }); },
     kProtected},
    {"LoopingLoopMoved", [] { return ordinary_with("work", [](CustomAction& a) { a.loop_frames = {{2, 3}}; }); },
     kProtected},
    {"LoopingLoopDropped", [] { return ordinary_with("work", [](CustomAction& a) { a.loop_frames.reset(); }); },
     kProtected},
    {"SleepRepeatedUnchanged", [] { return ordinary_with("sleep", [](CustomAction&) {}); }, ""},
    {"SleepNewLabel", [] { return ordinary_with("sleep", [](CustomAction& a) { a.label = "Nap"; }); }, kProtected},
    {"SleepNewImage", [] { return ordinary_with("sleep", [](CustomAction& a) { a.image = "actions/sleep.png"; }); },
     kProtected},
    {"SleepOneFrameMore", [] { return ordinary_with("sleep", [](CustomAction& a) { a.durations.push_back(300); }); },
     kProtected},
    {"SleepGetsALoop", [] { return ordinary_with("sleep", [](CustomAction& a) { a.loop_frames = {{2, 2}}; }); },
     kProtected},
    {"SleepAddedWhereThereIsNone",
     [] { auto p = ordinary(); p.actions["sleep"] = action("Nap", "actions/sleep.png", {500, 500}); return p; }, "",
     [](Layer& l) { l.actions.erase("sleep"); }},
    {"AnyBaseVersionOnAnOrdinaryPackage",
     [] { auto p = ordinary_with("wave", [](CustomAction& a) { a.label = "Big wave"; }); p.base_version = 99; return p; },
     ""},

    // Edit packages that redraw what they may.
    {"RedrawOneShot", [] { return edit("wave", redrawn("wave")); }, ""},
    {"RedrawLooping", [] { return edit("work", redrawn("work")); }, ""},
    {"RedrawTwo",
     [] {
       auto p = edit("wave", redrawn("wave"));
       // List and map must grow together; adding only the name is the refused row
       // "EditListingTwoHoldingOne".
       p.replace_actions.push_back("work");
       p.actions["work"] = redrawn("work");
       return p;
     },
     ""},

    // Edit packages that do more than redrawing, or redraw what they may not.
    {"EditListingABaseAction", [] { return edit("waving", action("Wave", "actions/waving.png", {100, 100})); },
     kProtected},
    {"EditListingSleep", [] { return edit("sleep", redrawn("sleep")); }, kProtected},
    {"EditListingAMissingAction", [] { return edit("ghost", action("Ghost", "actions/ghost.png", {100})); },
     kProtected},
    {"EditWithARule", [] { auto p = edit("wave", redrawn("wave")); p.rules.push_back(rule("r")); return p; }, kOnly},
    {"EditRemovingAnAction",
     [] { auto p = edit("wave", redrawn("wave")); p.remove.actions = {"hop"}; return p; }, kOnly},
    {"EditRemovingARule", [] { auto p = edit("wave", redrawn("wave")); p.remove.rules = {"r"}; return p; }, kOnly},
    {"EditWithoutBaseVersion", [] { auto p = edit("wave", redrawn("wave")); p.base_version.reset(); return p; },
     kOnly},
    {"EditListingTwoHoldingOne",
     [] { auto p = edit("wave", redrawn("wave")); p.replace_actions.push_back("work"); return p; }, kOnly},
    {"EditListingOneNameTwice",
     [] {
       // Two names listed and two actions held, so comparing counts alone would let this through;
       // "hop" is held without being listed.
       auto p = edit("wave", redrawn("wave"));
       p.replace_actions.push_back("wave");
       p.actions["hop"] = action("Hop", "actions/hop.png", {100});
       return p;
     },
     kOnly},
    {"EditHoldingAnotherActionThanListed",
     [] {
       // One listed and one held again, but "wave" against "hop": the names must match, not just
       // the numbers.
       auto p = edit("wave", redrawn("wave"));
       p.actions.erase("wave");
       p.actions["hop"] = action("Hop", "actions/hop.png", {100});
       return p;
     },
     kOnly},

    // A redrawn action keeps its timing exactly.
    {"RedrawOneFrameMore", [] { auto a = redrawn("wave"); a.durations.push_back(140); return edit("wave", a); },
     kTiming},
    {"RedrawOtherFrameTime", [] { auto a = redrawn("wave"); a.durations[1] = 121; return edit("wave", a); }, kTiming},
    {"RedrawFramesReordered", [] { auto a = redrawn("wave"); a.durations = {140, 120, 100}; return edit("wave", a); },
     kTiming},
    {"RedrawAddsALoop", [] { auto a = redrawn("wave"); a.loop_frames = {{2, 2}}; return edit("wave", a); }, kTiming},
    {"RedrawLoopMovedByOne", [] { auto a = redrawn("work"); a.loop_frames = {{3, 4}}; return edit("work", a); },
     kTiming},
    {"RedrawLoopDropped", [] { auto a = redrawn("work"); a.loop_frames.reset(); return edit("work", a); }, kTiming},

    // The pass over every action comes first, then the shape of an edit package, then each name.
    {"BaseNameBeforeEditShape",
     [] {
       // Three faults together: a base name, an unlisted action and a rule. The answer must be the
       // one about the base name.
       auto p = edit("wave", redrawn("wave"));
       p.actions["idle"] = action("Idle", "actions/idle.png", {100});
       p.rules.push_back(rule("r"));
       return p;
     },
     kExplicit},
    {"ShapeBeforeTiming",
     [] { auto a = redrawn("wave"); a.durations = {1}; auto p = edit("wave", a); p.rules.push_back(rule("r")); return p; },
     kOnly},
};

// EnglishTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ReplacementCheckTest : public testing::EnglishTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ReplacementCheckTest, AnswersTheFirstFault) {
  const Case& c = GetParam();
  Layer layer = current_layer();
  // Must run before the check, since the row's expectation describes the changed layer.
  c.change_layer(layer);
  const Status status = check_replacements(layer, c.package());
  // One comparison covers both outcomes: a pass becomes "", so an unexpected pass, an unexpected
  // refusal and a wrong message all fail and show the text.
  EXPECT_EQ(status ? "" : status.error(), c.expected);
}

// The row's label becomes part of the test's name, so labels must be unique and use only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Replacements, ReplacementCheckTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace quimbly::teaching::replacements
