// The pet window around the pet and its piles on the sim desktop: it grows to show the held files and
// shrinks back, keeps the pet where it was, stays inside the displays, and tells the pet page.
#include "file_transfer/scene.h"

#include <sys/stat.h>

#include "base/json_files.h"
#include "core/settings.h"
#include "core/state.h"
#include "file_transfer/scene_fixture.h"

namespace quimbly::file_transfer::scene {
namespace {

using testing_support::display;

class ScenePlaceTest : public testing_support::SceneTest {
 protected:
  platform::WindowsDisplaysAndPages desk() { return desktop.shell; }
  json::Value last_layout() const {
    auto layouts = emitted("lab-layout");
    EXPECT_FALSE(layouts.empty());
    return layouts.empty() ? json::Value() : json::Value::parse(json::compact(layouts.back().payload));
  }
};

TEST_F(ScenePlaceTest, TheWindowGrowsForThePilesAndShrinksBack) {
  hold(R"([{"id":"A"},{"id":"B"}])");
  ASSERT_TRUE(place(desk(), lab.get(), 500, 300));
  // Cards (128, −4)–(208, 82) and (212, −4)–(292, 82), each padded 12, with the cell (0, 0, 160,
  // 173.33): (0, −16)–(304, 173.33).
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{500, 284}));
  EXPECT_EQ(pet().size, (platform::PhysicalSize{304, 190}));
  json::Value layout = last_layout();
  EXPECT_EQ(layout["origin"], json::parse(R"({"x":0.0,"y":16.0})").value());
  EXPECT_EQ(layout["positions"], json::parse(R"({"A":{"x":136.0,"y":0.0},"B":{"x":220.0,"y":0.0}})").value());
  EXPECT_EQ(layout["side"], "right");
  EXPECT_EQ(layout["work"], json::parse(R"({"height":770.0,"width":1280.0,"x":-500.0,"y":-254.0})").value());
  EXPECT_DOUBLE_EQ(layout["pet"]["height"].get<double>(), 160 * 208.0 / 192.0);

  hold("[]");
  sync(desk(), lab.get());
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{500, 300}));
  EXPECT_EQ(pet().size, (platform::PhysicalSize{160, 174}));
  EXPECT_EQ(last_layout()["origin"], json::parse(R"({"x":0.0,"y":0.0})").value());
}

// At the right edge of the work area (0, 30, 1280, 770) the piles hang on the pet's left: the window
// grows to the left, the pet stays where it is, and the document says where they hang; back in the
// middle they hang on the right again.
TEST_F(ScenePlaceTest, AtTheRightEdgeThePilesHangOnTheLeft) {
  hold(R"([{"id":"A"},{"id":"B"},{"id":"C"}])");
  ASSERT_TRUE(place(desk(), lab.get(), 1120, 300));
  // Cards (−48, −4)–(32, 82), (−132, …), (−216, −4)–(−136, 82), each padded 12: (−228, −16)–(160, 173.33).
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{892, 284}));
  EXPECT_EQ(pet().size, (platform::PhysicalSize{388, 190}));
  json::Value layout = last_layout();
  EXPECT_EQ(layout["side"], "left");
  EXPECT_EQ(layout["origin"], json::parse(R"({"x":228.0,"y":16.0})").value());
  EXPECT_EQ(layout["positions"]["C"], json::parse(R"({"x":-208.0,"y":0.0})").value());
  EXPECT_EQ(lab->document()["pilesSide"], "left");
  EXPECT_EQ(lab->document()["positions"], layout["positions"]);
  // With nothing held the side stays, so that "Undo" shows where the piles were.
  hold("[]");
  sync(desk(), lab.get());
  EXPECT_EQ(last_layout()["side"], "left");
  hold(R"([{"id":"A"},{"id":"B"},{"id":"C"}])");

  ASSERT_TRUE(place(desk(), lab.get(), 500, 300));
  EXPECT_EQ(last_layout()["side"], "right");
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{500, 284}));
  EXPECT_EQ(lab->document()["pilesSide"], "right");
}

TEST_F(ScenePlaceTest, HalfAPointOffIsLeftAloneAndTheOriginMeasuredFromTheWindow) {
  desktop.shell.set_displays({display(0, 0, 1280, 800, 2, true)});
  ASSERT_TRUE(desktop.shell.set_outer_position("pet", {201, 400}));  // (100.5, 200) points
  ASSERT_TRUE(place(desk(), lab.get(), 100.7, 200.2));
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{201, 400}));
  // Width ceil(260.7) − 100 = 161 points, 322 pixels at scale 2.
  EXPECT_EQ(pet().size, (platform::PhysicalSize{322, 348}));
  json::Value origin = last_layout()["origin"];
  EXPECT_NEAR(origin["x"].get<double>(), 0.2, 1e-9);
  EXPECT_NEAR(origin["y"].get<double>(), 0.2, 1e-9);
}

TEST_F(ScenePlaceTest, ThePetCellInPixelsAtScale2) {
  desktop.shell.set_displays({display(0, 0, 1280, 800, 2, true)});
  ASSERT_TRUE(desktop.shell.set_outer_position("pet", {0, 0}));
  lab->set_pet_position({100, 50});
  EXPECT_EQ(physical_pet(lab.get(), desktop.shell), (platform::PhysicalRect{200, 100, 320, 347}));
  EXPECT_FALSE(physical_pet(nullptr, desktop.shell));
}

TEST_F(ScenePlaceTest, TheSecondDisplayGivesItsWorkAreaAndScale) {
  // A second display of scale 2 right of the first (1920 × 1080 points, a 40-point panel).
  desktop.shell.set_displays({display(0, 0, 1280, 800, 1, true, 30), display(1280, 0, 1920, 1080, 2, false, 40)});
  ASSERT_TRUE(desktop.shell.set_outer_position("pet", {4000, 400}));  // on the second display
  ASSERT_TRUE(place(desk(), lab.get(), 2000, 200));
  EXPECT_EQ(pet().position, (platform::PhysicalPosition{4000, 400}));
  EXPECT_EQ(pet().size, (platform::PhysicalSize{320, 348}));
  json::Value work = last_layout()["work"];
  EXPECT_EQ(work, json::parse(R"({"height":1040.0,"width":1920.0,"x":-720.0,"y":-160.0})").value());
  // A point below the first display, past every work area: the nearest one.
  EXPECT_EQ(work_areas(desktop.shell, 1000, 900)->area, (layout::Rect{0, 30, 1280, 770}));
  EXPECT_EQ(work_areas(desktop.shell, 1000, 900)->all, (layout::Rect{0, 30, 3200, 1050}));
}

class FitIdleTest : public ScenePlaceTest {
 protected:
  void SetUp() override {
    ScenePlaceTest::SetUp();
    std::filesystem::create_directories(dir / "data");
    Settings settings;
    settings.size = 160;
    ASSERT_TRUE(json_files::write_json(settings_path(dir / "data"), settings));
    root = std::make_shared<State>(dir / "data", settings);
  }
  std::shared_ptr<State> root;
};

TEST_F(FitIdleTest, PilesPastTheRightEdgeHangOnTheLeftAndAPetPastItMovesBackWithTheNewPlaceSaved) {
  hold(R"([{"id":"A"},{"id":"B"}])");  // 84 + 48 points left of the pet on the left, 292 wide on the right
  struct Case {
    const char* name;
    double x;
    double expected_x;
    bool saved;
  };
  const Case cases[] = {
      {"piles 30 points past hang on the left: the pet stays", 1018, 1018, false},
      {"the pet itself 30 points past", 1150, 1120, true},
      {"the pet half a point past", 1120.5, 1120.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lab->piles_side.store(layout::Side::right);
    lab->set_pet_position({c.x, 300});
    const Settings before = *get_settings(*root);
    fit_idle(desk(), lab.get(), root.get());
    EXPECT_EQ(lab->pet_position()->x, c.expected_x);
    EXPECT_EQ(lab->piles_side.load(), layout::Side::left);
    const Settings after = *get_settings(*root);
    if (c.saved) {
      EXPECT_EQ(after.position, (std::array<std::int32_t, 2>{static_cast<std::int32_t>(c.expected_x), 300}));
      EXPECT_EQ(after.positionScale, 1.0);
      EXPECT_EQ(Settings::from_text(quimbly::testing::read_file(settings_path(dir / "data")))->position, after.position);
    } else {
      EXPECT_EQ(after.position, before.position);
    }
  }
}

TEST_F(FitIdleTest, ResizingRecomputesThePilesOnlyWhenTheSizeChanges) {
  hold(R"([{"id":"A"}])");
  lab->set_pet_position({400, 300});
  lab->set_regions({{0, 0, 10, 10}}, {{0, 0, 10, 10}});
  struct stat before {};
  ASSERT_EQ(::stat((dir / "data" / "file-transfer" / "files.json").c_str(), &before), 0);
  const std::size_t layouts = emitted("lab-layout").size();

  ASSERT_TRUE(resize(desk(), lab.get(), root.get(), 160));
  EXPECT_EQ(lab->regions().size(), 1u);
  struct stat same {};
  ASSERT_EQ(::stat((dir / "data" / "file-transfer" / "files.json").c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, before.st_ino);  // not written again
  EXPECT_GT(emitted("lab-layout").size(), layouts);

  ASSERT_TRUE(resize(desk(), lab.get(), root.get(), 192));
  EXPECT_TRUE(lab->regions().empty());
  EXPECT_TRUE(lab->reported_regions().empty());
  EXPECT_EQ(lab->document()["positions"], json::parse(R"({"A":{"x":168.0,"y":0.0}})").value());
  EXPECT_EQ(pet().size.height, 208u + 12u + 4u);  // the card reaches 16 points above the cell
  EXPECT_FALSE(resize(desk(), nullptr, root.get(), 192));
  EXPECT_FALSE(place(desk(), nullptr, 1, 1));
}

}  // namespace
}  // namespace quimbly::file_transfer::scene
