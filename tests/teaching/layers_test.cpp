// Applying a package to a layer (removals, additions, replacements, where rules end up, and which check
// speaks first) and reading an older version's layer from the files older data directories kept.
#include "teaching/layers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "teaching/folders.h"
#include "testing/english.h"
#include "testing/temp_dir.h"

namespace quimbly::teaching {
namespace {

namespace fs = std::filesystem;
using quimbly::testing::write_file;

// The frame count sets both the image path and the number of durations: action("Hop", 4) has the
// image "assets/4.png" and four frames of 100. A replacement with another count therefore differs
// from the old action in label, image and durations, and a half-done replacement shows up.
CustomAction action(std::string label, std::size_t frames = 3) {
  return {std::move(label), "assets/" + std::to_string(frames) + ".png", std::vector<std::uint32_t>(frames, 100),
          std::nullopt};
}

// Each rule has the same daily 09:00 trigger and one step, so two rules differ only by id, played
// action and label. No chance or cooldown is set.
Rule rule(std::string id, std::string plays, std::string label = "Play it") {
  return {std::move(id), std::move(label), true, {ClockTrigger{"09:00", std::nullopt, std::nullopt}},
          {{std::move(plays), std::nullopt, std::nullopt}}, std::nullopt, std::nullopt};
}

// The pet's layer: learned "wave" and "hop"; "r1" plays wave, "r2" hop, "r3" the base action "jumping".
Layer current_layer() {
  // The positions in the rules list matter as much as the ids: the cases below address r1 as the
  // first element and r2 as index 1. Reordering or adding rules here changes what those cases
  // expect.
  Layer layer;
  layer.actions["wave"] = action("Wave");
  layer.actions["hop"] = action("Hop", 4);
  layer.rules = {rule("r1", "wave"), rule("r2", "hop"), rule("r3", "jumping")};
  return layer;
}

// Actions, rules and removals stay empty, so merging this package as it stands must leave the
// layer unchanged, which is the "Nothing" case. Each case fills in just the part it is about.
Teaching package() { return Teaching{.kind = "pet-teaching", .schema_version = 1, .pet_id = "momo", .summary = "New"}; }

std::vector<std::string> rule_ids(const Layer& layer) {
  std::vector<std::string> ids;
  for (const Rule& r : layer.rules) ids.push_back(r.id);
  return ids;
}

// One row either expects a merged layer or a refusal. An empty `error` means success and needs
// `expect`; a refusal row passes {} for it, and calling that empty std::function would throw.
struct MergeCase {
  const char* label;
  // Changes a fresh package in place, so no row sees what another row put in.
  std::function<void(Teaching&)> fill;
  // The expected layer, made from the current one; unused when `error` is set.
  std::function<void(Layer&)> expect;
  // Compared as the whole message, so a refusal for a different reason fails the test too.
  std::string error = "";
};

// Rules are matched by id. With r1, r2, r3 in the layer and r9, r8, r1 in the package, r1 is
// replaced at the front and the rest follow in package order, giving r1, r2, r3, r9, r8. Removals
// work one at a time, so naming "hop" twice fails on the second, when it is already gone. Rows
// about order of checks carry two faults, and the expected message tells which check ran first. A
// removed action that a rule still plays is refused only if the package doesn't bring it back.
const MergeCase kMergeCases[] = {
    {"Nothing", [](Teaching&) {}, [](Layer&) {}},
    {"AddsAnAction", [](Teaching& p) { p.actions["spin"] = action("Spin", 5); },
     [](Layer& l) { l.actions["spin"] = action("Spin", 5); }},
    {"ReplacesAnActionOfTheSameName", [](Teaching& p) { p.actions["wave"] = action("Big wave", 6); },
     [](Layer& l) { l.actions["wave"] = action("Big wave", 6); }},
    {"RemovesAnActionWithItsRule", [](Teaching& p) { p.remove = {{"hop"}, {"r2"}}; },
     [](Layer& l) { l.actions.erase("hop"), l.rules.erase(l.rules.begin() + 1); }},
    {"RemovesAndBringsBackAnAction",
     [](Teaching& p) { p.remove.actions = {"wave"}, p.actions["wave"] = action("Wave again", 2); },
     [](Layer& l) { l.actions["wave"] = action("Wave again", 2); }},
    {"RemovesARuleOnly", [](Teaching& p) { p.remove.rules = {"r1"}; }, [](Layer& l) { l.rules.erase(l.rules.begin()); }},
    {"SameRuleIdReplacedWhereItStands", [](Teaching& p) { p.rules = {rule("r2", "wave", "Wave instead")}; },
     [](Layer& l) { l.rules[1] = rule("r2", "wave", "Wave instead"); }},
    {"NewRuleIdAppended", [](Teaching& p) { p.rules = {rule("r9", "hop")}; },
     [](Layer& l) { l.rules.push_back(rule("r9", "hop")); }},
    {"PackageRulesInTheirOrder", [](Teaching& p) { p.rules = {rule("r9", "hop"), rule("r8", "wave"), rule("r1", "hop")}; },
     [](Layer& l) { l.rules = {rule("r1", "hop"), rule("r2", "hop"), rule("r3", "jumping"), rule("r9", "hop"),
                               rule("r8", "wave")}; }},
    // The removal comes first: a rule removed and brought back goes to the end.
    {"RuleRemovedAndBroughtBackGoesLast", [](Teaching& p) { p.remove.rules = {"r1"}, p.rules = {rule("r1", "hop")}; },
     [](Layer& l) { l.rules = {rule("r2", "hop"), rule("r3", "jumping"), rule("r1", "hop")}; }},
    {"RuleForANewActionOfThePackage", [](Teaching& p) { p.actions["spin"] = action("Spin"), p.rules = {rule("r4", "spin")}; },
     [](Layer& l) { l.actions["spin"] = action("Spin"), l.rules.push_back(rule("r4", "spin")); }},

    // Refusals.
    {"RemovedActionStillPlayed", [](Teaching& p) { p.remove.actions = {"hop"}; }, {},
     "Rule r2 uses an action that doesn't exist: hop"},
    {"RemovingAMissingAction", [](Teaching& p) { p.remove.actions = {"wave", "ghost"}; }, {},
     "The action to remove doesn't exist: ghost"},
    {"RemovingAnActionTwice", [](Teaching& p) { p.remove = {{"hop", "hop"}, {"r2"}}; }, {},
     "The action to remove doesn't exist: hop"},
    {"RemovingAMissingRule", [](Teaching& p) { p.remove.rules = {"r7"}; }, {}, "The rule to remove doesn't exist: r7"},
    {"RemovingARuleTwice", [](Teaching& p) { p.remove.rules = {"r1", "r1"}; }, {},
     "The rule to remove doesn't exist: r1"},
    {"ReplacementCheckBeforeRemovals",
     [](Teaching& p) { p.actions["waving"] = action("Wave"), p.remove.actions = {"ghost"}; }, {},
     "Use the edit-action workflow to replace a base action."},
    {"RemovalsBeforeTheLayerCheck",
     [](Teaching& p) { p.actions["long"] = action("Long", 17), p.remove.rules = {"r7"}; }, {},
     "The rule to remove doesn't exist: r7"},
    {"TheMergedLayerIsChecked", [](Teaching& p) { p.actions["long"] = action("Long", 17); }, {},
     "The action long must have 1 to 16 frames"},
};

// The parameter comes in through WithParamInterface because EnglishTest already brings the gtest
// base class; TestWithParam would add a second one.
class MergeTest : public testing::EnglishTest, public ::testing::WithParamInterface<MergeCase> {};

// Each row runs against its own package and its own current layer, then takes one of two paths:
// compare the message and stop, or build the expected layer by hand and compare it with the merged
// one.
TEST_P(MergeTest, AppliesThePackageOrAnswersTheFirstFault) {
  const MergeCase& c = GetParam();
  Teaching p = package();
  c.fill(p);
  auto merged = merge(current_layer(), p);
  if (!c.error.empty()) {
    // Fatal on purpose, since reading error() from a successful result on the next line would not
    // be valid.
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error(), c.error);
    // Leaves before `expect` is called, because refusal rows have none.
    return;
  }
  ASSERT_TRUE(merged.has_value()) << merged.error();
  // Starts from the same layer that was merged, so a row's `expect` states just the difference the
  // package should make.
  Layer expected = current_layer();
  c.expect(expected);
  // Checks the order of ids first, which gives a short failure message when a rule landed in the
  // wrong place; the full comparison after it covers the contents.
  EXPECT_EQ(rule_ids(*merged), rule_ids(expected));
  EXPECT_EQ(*merged, expected);
}

// The label becomes part of the test name, so it must be unique in the table and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Merge, MergeTest, ::testing::ValuesIn(kMergeCases),
                         [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.label); });

// ---- Older versions ---------------------------------------------------------------------------------

class VersionLayerTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    // The override hides the base version, so the base's set-up has to be called by hand.
    EnglishTest::SetUp();
    // Makes "momo" a known pet. No history or version file is written here; each test adds those
    // it needs.
    write_file(data_ / "pets" / "momo" / "pet.json",
               R"({"id": "momo", "displayName": "Momo", "spritesheetPath": "sheet.webp"})");
  }

  fs::path custom() const { return custom_dir(data_, "momo"); }

  // history.json listing versions 1 and 2, and the layer file of each one in `with_files`.
  void write_history(std::initializer_list<std::uint32_t> with_files) {
    // Versions 1 and 2 are listed whatever `with_files` holds, so a test can list a version and
    // leave its file out. The current version is 2, which makes 1 the older one.
    write_file(custom() / "history.json",
               R"({"current": 2, "versions": [{"version": 1, "summary": "One", "acceptedAt": 10},
                                            {"version": 2, "summary": "Two", "acceptedAt": 20}]})");
    for (std::uint32_t version : with_files) write_version(version, layer_of(version));
  }
  // Leaves history.json alone, so a file can also exist for a version that isn't listed.
  void write_version(std::uint32_t version, const Layer& layer) {
    write_file(custom() / "versions" / (std::to_string(version) + ".json"), json::pretty(to_json(layer)));
  }
  // The number goes into the label ("Wave 1", "Wave 2"), so reading the wrong version's file gives
  // an unequal layer.
  static Layer layer_of(std::uint32_t version) {
    Layer layer;
    layer.actions["wave"] = action("Wave " + std::to_string(version));
    return layer;
  }

  quimbly::testing::TempDir temp_;
  // Built from temp_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path data_ = temp_.path() / "data";
};

TEST_F(VersionLayerTest, ReadsTheLayerOfAListedVersion) {
  write_history({1, 2});
  auto layer = version_layer(data_, "momo", 1);
  ASSERT_TRUE(layer.has_value()) << layer.error();
  EXPECT_EQ(*layer, layer_of(1));
}

// At first the pet has neither a history nor version files, and version 0 still reads as an empty
// layer.
TEST_F(VersionLayerTest, VersionZeroIsTheEmptyLayerWhateverTheHistory) {
  auto layer = version_layer(data_, "momo", 0);
  ASSERT_TRUE(layer.has_value()) << layer.error();
  EXPECT_EQ(*layer, Layer{});

  // Version files without a history make every other version fail, but not version 0.
  write_version(5, layer_of(5));
  layer = version_layer(data_, "momo", 0);
  ASSERT_TRUE(layer.has_value()) << layer.error();
  EXPECT_EQ(*layer, Layer{});
  layer = version_layer(data_, "momo", 5);
  ASSERT_FALSE(layer.has_value());
  EXPECT_EQ(layer.error(), "The action history is missing, but old versions remain. Writing stopped");
}

// Version 0 needs no stored file, so a refusal here must come from the pet id.
TEST_F(VersionLayerTest, RefusesAnUnknownPetEvenForVersionZero) {
  EXPECT_FALSE(version_layer(data_, "nobody", 0).has_value());
  EXPECT_FALSE(version_layer(data_, "../momo", 0).has_value());
}

TEST_F(VersionLayerTest, AVersionTheHistoryDoesNotListIsNoVersion) {
  write_history({1, 2});
  write_version(3, layer_of(3));  // a file alone does not make a version
  auto layer = version_layer(data_, "momo", 3);
  ASSERT_FALSE(layer.has_value());
  EXPECT_EQ(layer.error(), "No such version");

  // Only ".json" files count as versions: other files leave an empty history.
  fs::remove_all(custom());
  // The folder was emptied first, because the earlier history lists version 1 and would let it be
  // read. With just a .txt file left, the answer is "No such version" and not the missing-history
  // error that 5.json caused above.
  write_file(custom() / "versions" / "1.txt", "{}");
  layer = version_layer(data_, "momo", 1);
  ASSERT_FALSE(layer.has_value());
  EXPECT_EQ(layer.error(), "No such version");
}

TEST_F(VersionLayerTest, AListedVersionWithoutItsFileNamesThePath) {
  // Version 1 is listed, but only 2.json is written.
  write_history({2});
  auto layer = version_layer(data_, "momo", 1);
  ASSERT_FALSE(layer.has_value());
  // Looks for the path alone and leaves the rest of the wording open.
  EXPECT_NE(layer.error().find((custom() / "versions" / "1.json").string()), std::string::npos) << layer.error();
}

TEST_F(VersionLayerTest, ALinkedVersionsFolderIsNotFollowed) {
  // Writes the history without any version file, so no "versions" folder exists yet and the link
  // below can take its name.
  write_history({});
  const fs::path elsewhere = temp_.path() / "elsewhere";
  // A valid layer for the listed version 1: if the link were followed, the read would succeed, so
  // the refusal can only come from the link.
  write_file(elsewhere / "1.json", json::pretty(to_json(layer_of(1))));
  fs::create_symlink(elsewhere, custom() / "versions");
  auto layer = version_layer(data_, "momo", 1);
  EXPECT_FALSE(layer.has_value());
}

}  // namespace
}  // namespace quimbly::teaching
