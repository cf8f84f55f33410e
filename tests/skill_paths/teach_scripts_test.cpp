// The teach-desktop-pet helper scripts, run with python3 from the skill folder the program writes: a
// teaching package built step by step holds exactly the manifest and strips the teaching format asks
// for, each step refuses what the contract refuses and leaves the package as it was, and an edit
// package for a learned action keeps that action's timing and names the pet's current revision.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/image.h"
#include "base/json_reader.h"
#include "library/package_fixtures.h"
#include "library/store.h"
#include "skill_paths/skill_paths.h"
#include "testing/english.h"
#include "testing/python.h"
#include "testing/temp_dir.h"

namespace quimbly::skill_paths {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A strip of `frames` cells of 192 × 208, each with one visible pixel; `shade` tells strips apart.
std::string strip_png(std::uint32_t frames, std::uint8_t shade = 90, std::uint32_t height = 208) {
  // Cells stand side by side in one row, so three frames make a picture 576 pixels wide.
  image::Picture picture = image::Picture::blank(frames * 192, height);
  for (std::uint32_t frame = 0; frame < frames; ++frame) {
    // The pixel sits in the middle of its cell: for frame 1, x is 192 + 96 = 288, and y is 104 at
    // the normal height of 208.
    std::uint8_t* p = picture.pixel(frame * 192 + 96, height / 2);
    p[0] = shade, p[3] = 255;
  }
  return image::encode_png(picture).value();
}

// Parsed values are compared rather than text, so the spacing a script chooses when it writes JSON
// does not matter.
json::Value json_of(const fs::path& file) { return json::read_text<json::Value>(read_file(file)).value(); }

// The scripts under test are the ones the program itself writes out: SetUp has the skill written
// into a temporary install and runs them from there, so these tests also depend on the writing of
// skills working.
class TeachScriptsTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    auto written = bundled_skill_paths(dir / "app", data(), "teach-desktop-pet");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // skill path.
    ASSERT_TRUE(written) << written.error();
    // The manifest lies directly in the skill folder, next to scripts and references.
    skill = written->manifest.parent_path();
  }
  fs::path data() const { return dir / "data"; }
  testing::ScriptRun run(const std::string& script, const std::vector<std::string>& arguments) {
    // No script is given the data directory as an argument; it is handed over as QUIMBLY_DATA,
    // which keeps the scripts on the temporary directory. Python also ends with status 1 on an
    // uncaught exception, so the status alone could not tell a refusal from a crash. That is why
    // the output is searched for a traceback.
    auto result = testing::run_python(skill / "scripts" / script, arguments, {{"QUIMBLY_DATA", data().string()}});
    // A refusal is a message, never the script falling over.
    EXPECT_EQ(result.output.find("Traceback"), std::string::npos) << script << ": " << result.output;
    return result;
  }

  testing::TempDir dir;
  fs::path skill;
};

TEST_F(TeachScriptsTest, TheSkillCarriesTheProgramsTeachingContract) {
  const std::string contract = read_file(skill / "references" / "teaching-contract.json");
  const fs::path source = fs::path(__FILE__).parent_path().parent_path().parent_path();
  EXPECT_EQ(contract, read_file(source / "frontend/assets/teaching-contract.json"));
  // The exact length catches a change made to both copies at once, which the comparison above
  // would let through. Whoever edits the contract has to update this number and the values below.
  EXPECT_EQ(contract.size(), 2866u);
  EXPECT_TRUE(contract.starts_with("{\n  \"schemaVersion\": 1,\n  \"cellWidth\": 192,\n  \"cellHeight\": 208,\n  \"limits\": {"));
  const json::Value parsed = json::read_text<json::Value>(contract).value();
  EXPECT_EQ(parsed["limits"]["maxFrames"], 16);
  // 4194304 is 4 × 1024 × 1024, and the 10080 minutes on the next line are 7 × 24 × 60, one week.
  EXPECT_EQ(parsed["limits"]["maxImageBytes"], 4194304);
  EXPECT_EQ(parsed["limits"]["maxMinutes"], 10080);
  EXPECT_EQ(parsed["events"].size(), 9u);
  EXPECT_EQ(parsed["triggers"].size(), 7u);
  EXPECT_EQ(parsed["baseActions"]["running"]["row"], 7);
  // With no base action open to redrawing, action_edit.py has to refuse "waving" in the last test
  // below.
  EXPECT_EQ(parsed["redrawableBaseActions"], json::Value::array());
}

TEST_F(TeachScriptsTest, APackageBuiltStepByStepHoldsTheManifestAndItsStrips) {
  const fs::path package = dir / "lesson";
  write_file(dir / "stretch.png", strip_png(3));
  ASSERT_EQ(run("teach.py", {"new", package.string(), "--pet", "tangerine", "--summary", "Tangerine learns to stretch."}).status, 0);
  // A new package already has its pet and summary but neither an action nor a rule, and check
  // refuses it in that state.
  EXPECT_EQ(run("teach.py", {"check", package.string()}).status, 1);  // nothing taught yet
  // The label is not ASCII on purpose: it has to survive the command line, the manifest and the
  // reading back. The three durations match the three frames of the strip.
  const auto added = run("teach.py", {"action", package.string(), "stretch", "--label", "伸懒腰", "--strip",
                                      (dir / "stretch.png").string(), "--durations", "120,400,120"});
  ASSERT_EQ(added.status, 0) << added.output;
  // One call with three occasions adds three rules, in the order expected below, with ids made
  // from the occasion and the action. The weekday option turns into days 1 to 5 and appears only
  // on the clock rule.
  const auto planned = run("teach.py", {"plan", package.string(), "stretch", "--double-click", "--random", "2.5",
                                        "--daily", "10:30", "--weekdays"});
  ASSERT_EQ(planned.status, 0) << planned.output;
  const auto checked = run("teach.py", {"check", package.string()});
  EXPECT_EQ(checked.status, 0) << checked.output;

  // The strip is taken over byte for byte and named after its action, not after the file it came
  // from.
  EXPECT_EQ(read_file(package / "stretch.png"), read_file(dir / "stretch.png"));
  const json::Value expected = json::read_text<json::Value>(R"({
    "kind": "pet-teaching", "schemaVersion": 1, "petId": "tangerine", "summary": "Tangerine learns to stretch.",
    "actions": {"stretch": {"label": "伸懒腰", "image": "stretch.png", "durations": [120, 400, 120]}},
    "rules": [
      {"id": "double-stretch", "label": "伸懒腰", "enabled": true,
       "when": {"type": "event", "event": "double-click"}, "do": [{"play": "stretch"}]},
      {"id": "random-stretch", "label": "伸懒腰", "enabled": true,
       "when": {"type": "random", "weight": 2.5}, "do": [{"play": "stretch"}]},
      {"id": "daily-stretch", "label": "伸懒腰", "enabled": true,
       "when": {"type": "clock", "at": "10:30", "days": [1, 2, 3, 4, 5]}, "do": [{"play": "stretch"}]}
    ]})").value();
  EXPECT_EQ(json_of(package / "teaching.json"), expected);

  // A second double-click plan gets the next free id.
  ASSERT_EQ(run("teach.py", {"plan", package.string(), "stretch", "--double-click"}).status, 0);
  // Index 3 is the fourth rule, after the three planned before. "double-stretch" is taken, so the
  // new id carries a number instead of the action's name.
  EXPECT_EQ(json_of(package / "teaching.json")["rules"][3]["id"], "double-2");

  // Each refused step leaves the package as it was.
  write_file(dir / "wide.png", strip_png(4));
  // The right width for three frames, but one row more than the 208 of a cell.
  write_file(dir / "tall.png", strip_png(3, 90, 209));
  const std::string strip = (dir / "stretch.png").string();
  const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
      {"a frame too short", {"action", package.string(), "yawn", "--label", "Yawn", "--strip", strip, "--durations", "39,120,120"}},
      {"a frame too long", {"action", package.string(), "yawn", "--label", "Yawn", "--strip", strip, "--durations", "120,2001,120"}},
      {"one of the pet's own actions", {"action", package.string(), "waving", "--label", "Wave", "--strip", strip, "--durations", "120,120,120"}},
      {"an upper-case name", {"action", package.string(), "Yawn", "--label", "Yawn", "--strip", strip, "--durations", "120,120,120"}},
      {"a label of 41 characters", {"action", package.string(), "yawn", "--label", std::string(41, 'a'), "--strip", strip, "--durations", "120,120,120"}},
      {"more durations than frames", {"action", package.string(), "yawn", "--label", "Yawn", "--strip", (dir / "wide.png").string(), "--durations", "120,120,120"}},
      {"a strip 209 high", {"action", package.string(), "yawn", "--label", "Yawn", "--strip", (dir / "tall.png").string(), "--durations", "120,120,120"}},
      {"a loop with no frame before it", {"action", package.string(), "yawn", "--label", "Yawn", "--strip", strip, "--durations", "120,120,120", "--loop", "1,2"}},
      {"a plan for an action not taught", {"plan", package.string(), "yawn", "--double-click"}},
      {"a time of 24:00", {"plan", package.string(), "stretch", "--daily", "24:00"}},
      {"a weight of 0", {"plan", package.string(), "stretch", "--random", "0"}},
      {"a plan without an occasion", {"plan", package.string(), "stretch"}},
  };
  // Compared as raw text after each refusal, so a script that rewrote the manifest with the same
  // content in another layout would fail too.
  const std::string before = read_file(package / "teaching.json");
  for (const auto& [what, arguments] : refused) {
    const auto result = run("teach.py", arguments);
    EXPECT_EQ(result.status, 1) << what << ": " << result.output;
    EXPECT_EQ(read_file(package / "teaching.json"), before) << what;
  }
  // "yawn" was refused for several different reasons, and none of them may leave a copied strip
  // behind. Checking has to come before copying.
  EXPECT_FALSE(fs::exists(package / "yawn.png"));
  // The length of the summary is checked when the package is created, not only by a later check.
  EXPECT_EQ(run("teach.py", {"new", (dir / "other").string(), "--pet", "tangerine", "--summary", std::string(201, 'a')}).status, 1);

  // Neither name is in this package. They are things the pet learned earlier, so they are noted
  // under "remove" for whoever applies the package and nothing is deleted here.
  ASSERT_EQ(run("teach.py", {"remove", package.string(), "--action", "old-dance", "--rule", "daily-old-dance"}).status, 0);
  EXPECT_EQ(json_of(package / "teaching.json")["remove"],
            json::read_text<json::Value>(R"({"actions": ["old-dance"], "rules": ["daily-old-dance"]})").value());
}

TEST_F(TeachScriptsTest, AnEditPackageKeepsTheLearnedActionsTimingAndNamesTheCurrentRevision) {
  // Puts the fixture pet into the temporary library; the hand-written files below then stand for
  // what it has learned since.
  ASSERT_TRUE(library::import(data(), testing::package_fixtures() / "good"));
  const fs::path custom = data() / "pets" / "tangerine" / "custom";
  // Shade 30 here and 200 for the redrawn strip make the two pictures differ in their bytes, so
  // neither can pass for the other in the comparisons.
  const std::string learned = strip_png(4, 30);
  write_file(custom / "assets" / "0123456789abcdef.png", learned);
  // The durations are uneven and there is a loop, so a script that filled in default timing
  // instead of reading the library would be noticed. Revision 7 has to come back as baseVersion.
  write_file(custom / "action-library.json", R"({
    "revision": 7,
    "layer": {
      "actions": {
        "wiggle": {"label": "Wiggle", "image": "assets/0123456789abcdef.png", "durations": [100, 120, 120, 300],
                   "loopFrames": [2, 3]}
      },
      "rules": [{"id": "double-wiggle", "label": "Wiggle", "enabled": true,
                 "when": {"type": "event", "event": "double-click"}, "do": [{"play": "wiggle"}]}]
    },
    "items": []
  })");

  const auto shown = run("action_edit.py", {"show", "--pet", "tangerine"});
  ASSERT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("revision 7"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find("wiggle"), std::string::npos) << shown.output;

  const auto taken = run("action_edit.py", {"extract", "--pet", "tangerine", "--action", "wiggle", (dir / "work").string()});
  ASSERT_EQ(taken.status, 0) << taken.output;
  EXPECT_EQ(read_file(dir / "work" / "wiggle.png"), learned);
  // The description written next to the strip adds the frame count, which the library entry does
  // not state.
  EXPECT_EQ(json_of(dir / "work" / "wiggle.json"),
            json::read_text<json::Value>(R"({"label": "Wiggle", "frames": 4, "durations": [100, 120, 120, 300],
                                            "loopFrames": [2, 3]})").value());

  const std::string redrawn = strip_png(4, 200);
  write_file(dir / "redrawn.png", redrawn);
  const fs::path package = dir / "redraw";
  // No durations, label or loop are given here, so the ones in the manifest below can only come
  // from the library. The manifest has no rules: the existing double-click rule is not repeated.
  const auto packed = run("action_edit.py", {"package", "--pet", "tangerine", "--action", "wiggle", "--strip",
                                             (dir / "redrawn.png").string(), "--summary", "A livelier wiggle.",
                                             package.string()});
  ASSERT_EQ(packed.status, 0) << packed.output;
  EXPECT_EQ(json_of(package / "teaching.json"), json::read_text<json::Value>(R"({
    "kind": "pet-teaching", "schemaVersion": 1, "petId": "tangerine", "summary": "A livelier wiggle.",
    "replaceActions": ["wiggle"], "baseVersion": 7,
    "actions": {"wiggle": {"label": "Wiggle", "image": "wiggle.png", "durations": [100, 120, 120, 300],
                           "loopFrames": [2, 3]}}})").value());
  EXPECT_EQ(read_file(package / "wiggle.png"), redrawn);

  // Three frames against the learned four: the kept durations would no longer fit the strip.
  write_file(dir / "short.png", strip_png(3));
  const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
      {"a strip with another frame count", {"--action", "wiggle", "--strip", (dir / "short.png").string()}},
      {"one of the pet's own actions", {"--action", "waving", "--strip", (dir / "redrawn.png").string()}},
      {"an action not learned", {"--action", "stretch", "--strip", (dir / "redrawn.png").string()}},
      {"a pet not in the library", {"--action", "wiggle", "--strip", (dir / "redrawn.png").string(), "--pet", "nobody"}},
  };
  for (const auto& [what, extra] : refused) {
    std::vector<std::string> arguments = {"package", "--pet", "tangerine", "--summary", "Again."};
    // The case's own options follow the common ones, so a case can repeat an option: the last one
    // gives --pet twice, first tangerine and then nobody. The output folder is added last, as in
    // the accepted call above.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back((dir / "refused").string());
    const auto result = run("action_edit.py", arguments);
    EXPECT_EQ(result.status, 1) << what << ": " << result.output;
    // The cases share one output folder, so a refusal that had already created it would show up
    // here.
    EXPECT_FALSE(fs::exists(dir / "refused")) << what;
  }
}

}  // namespace
}  // namespace quimbly::skill_paths
