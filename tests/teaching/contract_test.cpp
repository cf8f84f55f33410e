// The built-in teaching contract: its text as agents get it, the limits the program reads from it, the
// base actions packages may take over, and its agreement with the sprite-atlas contract and the atlas
// code about the pet's base actions.
#include "teaching/contract.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/resources.h"
#include "library/atlas.h"
#include "teaching/replacements.h"

namespace quimbly::teaching {
namespace {

TEST(TeachingContract, IsTheOnePackedTextAgentsAreGiven) {
  const std::string_view text = contract_text();
  EXPECT_EQ(text.size(), 2866u);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(text.data(), resources::find(kContractPath)->data());
  EXPECT_EQ(contract()["idPattern"], "^[a-z0-9][a-z0-9-]{0,39}$");
}

TEST(TeachingContract, LimitsAreReadFromTheContract) {
  const Limits read = limits();
  EXPECT_EQ(read.max_frames, 16u);
  EXPECT_EQ(read.min_frame_ms, 40u);
  EXPECT_EQ(read.max_frame_ms, 2000u);
  EXPECT_EQ(read.max_actions, 40u);
  EXPECT_EQ(read.max_rules, 40u);
  EXPECT_EQ(read.max_steps, 12u);
  EXPECT_EQ(read.max_repeat, 10u);
  EXPECT_EQ(read.max_wait_ms, 60000u);
  EXPECT_EQ(read.max_image_bytes, 4194304u);
  EXPECT_EQ(read.max_label, 40u);
  EXPECT_EQ(read.max_summary, 200u);
  EXPECT_EQ(read.max_minutes, 10080.0);
  EXPECT_EQ(read.events, (std::vector<std::string>{"appear", "break-start", "click", "double-click", "drag",
                                                   "drop", "focus-done", "focus-start", "hover"}));
}

TEST(TeachingContract, OnlyTheListedBaseActionsAreReplaceable) {
  for (std::string_view name : library::BASE_ACTIONS) {
    const bool listed = name != "idle" && name != "running-right" && name != "running-left";
    EXPECT_EQ(replacements::replaceable_base(name), listed) << name;
  }
  for (std::string_view name : {"Waving", "waving ", "wav", "sleep", ""}) {
    EXPECT_FALSE(replacements::replaceable_base(name)) << name;
  }
}

// The two packed contracts and the atlas code describe the same nine base actions: the same names, one
// per row in the same order, the same frame counts, and where both give a label, the same label.
TEST(TeachingContract, AgreesWithTheSpriteAtlasAboutTheBaseActions) {
  // Not const: a name missing from either makes a null entry that fails the comparisons below.
  json::Value teaching = contract()["baseActions"];
  json::Value atlas = json::parse(*resources::find("frontend/assets/sprite-atlas.json")).value()["animations"];
  std::set<std::string> in_code(library::BASE_ACTIONS.begin(), library::BASE_ACTIONS.end());
  std::set<std::string> in_teaching, in_atlas;
  for (const auto& entry : teaching.items()) in_teaching.insert(entry.key());
  for (const auto& entry : atlas.items()) in_atlas.insert(entry.key());
  EXPECT_EQ(in_teaching, in_code);
  EXPECT_EQ(in_atlas, in_code);

  for (std::size_t row = 0; row < library::BASE_ACTIONS.size(); ++row) {
    const std::string name(library::BASE_ACTIONS[row]);
    SCOPED_TRACE(name);
    json::Value& taught = teaching[name];
    json::Value& drawn = atlas[name];
    EXPECT_EQ(taught["row"], row);
    EXPECT_EQ(drawn["row"], row);
    EXPECT_EQ(taught["frames"], library::USED_CELLS[row]);
    EXPECT_EQ(drawn["durations"].size(), library::USED_CELLS[row]);
    EXPECT_EQ(taught["label"], drawn["label"]);
  }
}

}  // namespace
}  // namespace quimbly::teaching
