// The make-desktop-pet helper scripts, run with python3 from the skill folder the program writes, on
// pictures drawn here: a project hatched from its frames is an atlas the program's own check accepts,
// with every frame in its cell; the script's quality check refuses what the program refuses, in the
// same words; the export is a package the program reads back; rows come out and go back in place.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/image.h"
#include "base/json_reader.h"
#include "library/atlas.h"
#include "library/package.h"
#include "library/store.h"
#include "library/teaching_strip.h"
#include "skill_paths/skill_paths.h"
#include "testing/english.h"
#include "testing/python.h"
#include "testing/temp_dir.h"

namespace quimbly::skill_paths {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr std::uint32_t kCellWidth = library::CELL_WIDTH;
constexpr std::uint32_t kCellHeight = library::CELL_HEIGHT;

// The states of a version-2 project in atlas order, with their frame counts; `look` spans rows 9-10.
const std::vector<std::pair<std::string, int>> kStates = {
    {"idle", 6},    {"running-right", 8}, {"running-left", 8}, {"waving", 4},  {"jumping", 5},
    {"failed", 8},  {"waiting", 6},       {"running", 6},      {"review", 6},  {"look", 16},
};

// "01.png" for the first frame.
std::string frame_file(int frame) { return (frame < 9 ? "0" : "") + std::to_string(frame + 1) + ".png"; }

// A frame with one small opaque square whose colour names the state and the frame, so that the
// atlas shows where each frame landed.
std::string frame_png(int state, int frame) {
  image::Picture picture = image::Picture::blank(kCellWidth, kCellHeight);
  for (std::uint32_t y = 100; y < 104; ++y) {
    for (std::uint32_t x = 90; x < 94; ++x) {
      std::uint8_t* p = picture.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(20 * state), p[1] = static_cast<std::uint8_t>(10 * frame), p[2] = 77, p[3] = 255;
    }
  }
  return image::encode_png(picture).value();
}

class MakePetScriptsTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    auto written = bundled_skill_paths(dir / "app", data(), "make-desktop-pet");
    ASSERT_TRUE(written) << written.error();
    scripts = written->manifest.parent_path() / "scripts";
  }
  fs::path data() const { return dir / "data"; }
  fs::path project() const { return dir / "work" / "tangerine"; }
  fs::path package() const { return project() / "package"; }

  testing::ScriptRun run(const std::string& script, const std::vector<std::string>& arguments) {
    auto result = testing::run_python(scripts / script, arguments, {{"QUIMBLY_DATA", data().string()}});
    // A refusal is a message, never the script falling over.
    EXPECT_EQ(result.output.find("Traceback"), std::string::npos) << script << ": " << result.output;
    return result;
  }

  // A project with every frame drawn (the sleep strip too), hatched.
  void hatched_project() {
    if (!fs::exists(package() / "pet.json")) {
      const auto started = run("project.py", {"new", project().string(), "--id", "tangerine", "--name", "Tangerine"});
      ASSERT_EQ(started.status, 0) << started.output;
    }
    for (std::size_t state = 0; state < kStates.size(); ++state) {
      for (int frame = 0; frame < kStates[state].second; ++frame) {
        write_file(project() / "frames" / kStates[state].first / frame_file(frame),
                   frame_png(static_cast<int>(state), frame));
      }
    }
    for (int frame = 0; frame < 16; ++frame) {
      write_file(project() / "frames" / "sleep" / frame_file(frame), frame_png(11, frame));
    }
    const auto hatched = run("hatch.py", {project().string()});
    ASSERT_EQ(hatched.status, 0) << hatched.output;
  }

  testing::TempDir dir;
  fs::path scripts;
};

TEST_F(MakePetScriptsTest, AHatchedProjectIsAnAtlasTheProgramAcceptsWithEveryFrameInItsCell) {
  ASSERT_EQ(run("project.py", {"new", project().string(), "--id", "tangerine", "--name", "Tangerine"}).status, 0);
  // Nothing drawn yet: every state is listed as missing, and hatching refuses.
  const auto listed = run("register_states.py", {project().string()});
  EXPECT_EQ(listed.status, 1);
  EXPECT_NE(listed.output.find("running-right  row 1       0/ 8  missing: 01.png"), std::string::npos) << listed.output;
  EXPECT_EQ(run("hatch.py", {project().string()}).status, 1);

  ASSERT_NO_FATAL_FAILURE(hatched_project());
  EXPECT_EQ(run("register_states.py", {project().string()}).status, 0);
  const std::string sheet = read_file(package() / "spritesheet.png");
  const auto checked = library::validate(sheet, 2);
  ASSERT_TRUE(checked) << checked.error();
  const image::Picture atlas = image::decode(sheet).value();
  for (std::size_t state = 0; state < kStates.size(); ++state) {
    for (int frame = 0; frame < kStates[state].second; ++frame) {
      const std::uint32_t row = static_cast<std::uint32_t>(state) + static_cast<std::uint32_t>(frame) / 8;
      const std::uint32_t column = static_cast<std::uint32_t>(frame) % 8;
      const std::uint8_t* p = atlas.pixel(column * kCellWidth + 91, row * kCellHeight + 101);
      EXPECT_EQ(p[0], 20 * state) << kStates[state].first << " " << frame;
      EXPECT_EQ(p[1], 10 * frame) << kStates[state].first << " " << frame;
      EXPECT_EQ(p[3], 255);
    }
  }
  const auto strip = library::validate_strip(read_file(package() / "sleep.png"), 16);
  EXPECT_TRUE(strip) << strip.error();
  const auto pet = json::read_text<json::Value>(read_file(package() / "pet.json")).value();
  EXPECT_EQ(pet["spritesheetPath"], "spritesheet.png");
  EXPECT_EQ(pet["sleepStrip"], "sleep.png");
  EXPECT_EQ(pet["spriteVersionNumber"], 2);

  const auto quality = run("quality.py", {project().string()});
  EXPECT_EQ(quality.status, 0) << quality.output;
  const auto preview = run("preview_atlas.py", {project().string()});
  ASSERT_EQ(preview.status, 0) << preview.output;
  const std::string page = read_file(project() / "preview.html");
  EXPECT_NE(page.find("package/spritesheet.png"), std::string::npos);
  EXPECT_NE(page.find("[280, 110, 110, 140, 140, 320]"), std::string::npos);  // idle at the contract's times
}

// The quality check and the program agree on what is wrong, in the program's words.
TEST_F(MakePetScriptsTest, TheQualityCheckRefusesWhatTheProgramRefuses) {
  ASSERT_NO_FATAL_FAILURE(hatched_project());
  image::Picture atlas = image::decode(read_file(package() / "spritesheet.png")).value();
  for (std::uint32_t y = 0; y < kCellHeight; ++y) {
    std::fill_n(atlas.pixel(3 * kCellWidth, 3 * kCellHeight + y), kCellWidth * 4, 0);  // waving, fourth frame
  }
  write_file(package() / "spritesheet.png", image::encode_png(atlas).value());
  const auto refused = library::validate(read_file(package() / "spritesheet.png"), 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Row 4, frame 4 is empty");
  const auto quality = run("quality.py", {package().string()});
  EXPECT_EQ(quality.status, 1);
  EXPECT_EQ(quality.output, "Row 4, frame 4 is empty\n");

  const std::vector<std::pair<std::string, std::function<void()>>> faults = {
      {"a version-1 size", [&] { write_file(package() / "spritesheet.png",
                                            image::encode_png(image::Picture::blank(1536, 1872)).value()); }},
      {"a link in the package", [&] {
         fs::rename(package() / "sleep.png", dir / "sleep.png");
         fs::create_symlink(dir / "sleep.png", package() / "sleep.png");
       }},
      {"a path out of the package", [&] { write_file(package() / "pet.json",
                                                     R"({"id": "tangerine", "spritesheetPath": "../x.png"})"); }},
      {"damaged picture data", [&] {
         write_file(package() / "spritesheet.png", read_file(package() / "spritesheet.png").substr(0, 200));
       }},
      {"no name", [&] { write_file(package() / "pet.json", R"({"id": "tangerine", "displayName": " "})"); }},
  };
  // Hatching is the slow step: each fault starts from a copy of one hatched project.
  fs::remove_all(project());
  ASSERT_NO_FATAL_FAILURE(hatched_project());
  const fs::path hatched = dir / "hatched";
  fs::copy(project(), hatched, fs::copy_options::recursive);
  for (const auto& [what, fault] : faults) {
    SCOPED_TRACE(what);
    fs::remove_all(project());
    fs::copy(hatched, project(), fs::copy_options::recursive);
    fault();
    const auto found = run("quality.py", {package().string()});
    EXPECT_EQ(found.status, 1) << found.output;
    EXPECT_FALSE(library::import_delivery(data(), package())) << "the program takes in what the script refused";
  }
}

TEST_F(MakePetScriptsTest, AnExportIsAPackageTheProgramReadsBackWithItsBehaviour) {
  ASSERT_NO_FATAL_FAILURE(hatched_project());
  const auto behaviour = run("behavior.py", {project().string(), "--weight", "waving=2.5", "--min-seconds", "30"});
  ASSERT_EQ(behaviour.status, 0) << behaviour.output;
  EXPECT_EQ(run("behavior.py", {project().string(), "--weight", "idle=1"}).status, 1);
  EXPECT_EQ(run("behavior.py", {project().string(), "--min-seconds", "500"}).status, 1);  // more than maxSeconds
  write_file(package() / "notes.txt", "not part of the pet");

  const fs::path zip = dir / "tangerine.zip";
  const auto exported = run("export_pet.py", {project().string(), zip.string()});
  ASSERT_EQ(exported.status, 0) << exported.output;
  const auto read = library::read_package(zip);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->pet.id, "tangerine");
  EXPECT_EQ(read->sheet, read_file(package() / "spritesheet.png"));
  EXPECT_EQ(read->sleep, read_file(package() / "sleep.png"));
  ASSERT_TRUE(read->pet.behavior);
  EXPECT_EQ((*read->pet.behavior)["weights"]["waving"], 2.5);
  EXPECT_EQ((*read->pet.behavior)["weights"]["review"], 3);  // the contract's default kept
  EXPECT_EQ((*read->pet.behavior)["minSeconds"], 30);

  // A link among the named files: nothing written.
  fs::remove(package() / "sleep.png");
  fs::create_symlink(dir / "elsewhere.png", package() / "sleep.png");
  EXPECT_EQ(run("export_pet.py", {project().string(), (dir / "linked.zip").string()}).status, 1);
  EXPECT_FALSE(fs::exists(dir / "linked.zip"));
}

TEST_F(MakePetScriptsTest, TheWorkRowComesOutAndGoesBackInPlace) {
  ASSERT_NO_FATAL_FAILURE(hatched_project());
  const fs::path sheet = package() / "spritesheet.png";
  const std::string before = read_file(sheet);
  const auto taken = run("work_row.py", {"extract", sheet.string(), (dir / "row").string()});
  ASSERT_EQ(taken.status, 0) << taken.output;
  for (int frame = 0; frame < 6; ++frame) {
    const image::Picture picture = image::decode(read_file(dir / "row" / frame_file(frame))).value();
    EXPECT_EQ(picture.pixel(91, 101)[0], 20 * 7) << frame;  // the "running" state's frames
    EXPECT_EQ(picture.pixel(91, 101)[1], 10 * frame) << frame;
  }
  EXPECT_FALSE(fs::exists(dir / "row" / "07.png"));

  // Two redrawn frames back: the row's other cells are cleared, and the program names the first.
  write_file(dir / "new1.png", frame_png(12, 1));
  write_file(dir / "new2.png", frame_png(12, 2));
  const fs::path out = dir / "placed.png";
  const auto placed =
      run("work_row.py", {"place", sheet.string(), (dir / "new1.png").string(), (dir / "new2.png").string(), "--out", out.string()});
  ASSERT_EQ(placed.status, 0) << placed.output;
  const image::Picture atlas = image::decode(read_file(out)).value();
  EXPECT_EQ(atlas.pixel(91, 7 * kCellHeight + 101)[0], 240);
  EXPECT_EQ(atlas.pixel(kCellWidth + 91, 7 * kCellHeight + 101)[1], 20);
  EXPECT_EQ(atlas.pixel(91, 8 * kCellHeight + 101)[0], 20 * 8);  // the next row untouched
  const auto refused = library::validate(read_file(out), 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Row 8, frame 3 is empty");
  // Seven frames do not fit a row of six, and a frame of the wrong size is refused.
  std::vector<std::string> seven = {"place", sheet.string()};
  for (int i = 0; i < 7; ++i) seven.push_back((dir / "new1.png").string());
  EXPECT_EQ(run("work_row.py", seven).status, 1);
  write_file(dir / "wide.png", image::encode_png(image::Picture::blank(200, 208)).value());
  EXPECT_EQ(run("work_row.py", {"place", sheet.string(), (dir / "wide.png").string()}).status, 1);
  EXPECT_EQ(read_file(sheet), before);
}

}  // namespace
}  // namespace quimbly::skill_paths
