// Drags over the pet window on the sim desktop: which positions land in the holding area, what the
// pages hear, and drops that need copies, answered once the copies are made away from the main thread.
#include "file_transfer/drops.h"

#include <deque>

#include "file_transfer/scene_fixture.h"
#include "testing/page_events.h"

namespace quimbly::file_transfer {
namespace {

using platform::WindowEventKind;

// The "appData" switch and the task runner as the tests play them: a flag, and a queue the test runs.
class DropsTest : public testing_support::SceneTest, public AppDataSwitch, public Elsewhere {
 protected:
  bool allowed() const override { return app_data; }
  void run(std::move_only_function<void()> task) override { tasks.push_back(std::move(task)); }

  void SetUp() override {
    SceneTest::SetUp();
    // The holding area again, with this test's temporary places.
    auto opened = file_transfer::open({.identifier = "app.quimbly.desktop",
                                       .data_dir = dir / "data",
                                       .cache_dir = dir / "cache",
                                       .pet_size = 160,
                                       .clock = clock,
                                       .places = places});
    ASSERT_TRUE(opened) << opened.error();
    lab = *opened;
    // The window's corner 100 points left of the pet anchor (piles or a panel open on the left).
    ASSERT_TRUE(desktop.shell.set_outer_position("pet", {400, 300}));
    lab->set_pet_position({500, 300});
    std::filesystem::create_directories(places.home / "Documents");
    std::filesystem::create_directories(dir / "tmp");
    quimbly::testing::write_file(at_home, "home");
    quimbly::testing::write_file(in_tmp, "0123456789");
  }

  void handle(const platform::WindowEvent& event) { file_transfer::handle(event, desktop.shell, lab, *this, *this, clock); }
  void drag(WindowEventKind kind, double x, double y, std::vector<std::string> paths = {}) {
    platform::WindowEvent event{"pet", kind};
    event.position = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
    event.paths = std::move(paths);
    handle(event);
  }
  json::Value payload(const platform::Emitted& e) const { return json::Value::parse(json::compact(e.payload)); }
  std::vector<json::Value> hovers() const {
    std::vector<json::Value> out;
    for (const auto& e : emitted("lab-hover")) out.push_back(payload(e));
    return out;
  }

  staging::Places places{.home = dir / "home", .cache_dir = dir / "home" / ".cache", .temporary = {dir / "tmp"}};
  std::filesystem::path at_home = dir / "home" / "Documents" / "notes.txt";
  std::filesystem::path in_tmp = dir / "tmp" / "a.txt";
  bool app_data = true;
  std::deque<std::move_only_function<void()>> tasks;
};

// Size 160, whole-cell body: 160 × 173.33 points at window x 100..260. Mid-height is y 86.67.
TEST_F(DropsTest, DropsLandOnThePetWithinItsMarginOrOnAnOpenRegion) {
  lab->set_regions({}, {{-60, 80, 40, 20}});  // a card the page has open left of the pet
  struct Case {
    const char* name;
    double x, y;
    bool lands;
  };
  const Case cases[] = {
      {"on the body", 180, 87, true},
      {"10 points left of the body", 90, 87, true},
      {"16 points left: the margin's edge", 84, 87, true},
      {"17 points left", 83, 87, false},
      {"16 points below the body", 180, 189, true},
      {"18 points below the body", 180, 192, false},
      {"on the open card", 45, 90, true},
      {"beside the open card", 45, 101, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t drops = emitted("lab-drop").size();
    drag(WindowEventKind::drag_entered, c.x, c.y, {at_home});
    EXPECT_EQ(hovers().back()["active"], c.lands);
    drag(WindowEventKind::dropped, c.x, c.y, {at_home});
    EXPECT_EQ(emitted("lab-drop").size(), drops + (c.lands ? 1 : 0));
    EXPECT_EQ(hovers().back(), json::parse(R"({"active":false,"x":0.0,"y":0.0})").value());
  }
  const json::Value dropped = payload(emitted("lab-drop").front());
  EXPECT_EQ(dropped["paths"], json::Value::array({at_home.string()}));
  EXPECT_EQ(dropped["blocked"], 0);
  EXPECT_TRUE(dropped["blockedReason"].is_null());
  EXPECT_EQ(dropped["x"], 180.0);
  EXPECT_TRUE(tasks.empty());  // nothing to copy: answered at once
}

TEST_F(DropsTest, PositionsReachThePagesInPoints) {
  desktop.shell.set_displays({testing_support::display(0, 0, 1280, 800, 2, true)});
  ASSERT_TRUE(desktop.shell.set_outer_position("pet", {800, 600}));  // (400, 300) points at scale 2
  drag(WindowEventKind::drag_entered, 360, 174, {at_home});          // (180, 87) points
  EXPECT_EQ(hovers().back(), json::parse(R"({"active":true,"x":180.0,"y":87.0})").value());
  drag(WindowEventKind::drag_moved, 20, 20);
  EXPECT_EQ(hovers().back(), json::parse(R"({"active":false,"x":10.0,"y":10.0})").value());
}

TEST_F(DropsTest, DragsWithoutFilesBeforeThePetIsPlacedOrDuringADragOutAreIgnored) {
  drag(WindowEventKind::drag_entered, 180, 87, {});
  drag(WindowEventKind::drag_moved, 180, 87);
  EXPECT_EQ(hovers().size(), 2u);
  EXPECT_EQ(hovers()[0]["active"], false);
  EXPECT_EQ(hovers()[1]["active"], false);
  drag(WindowEventKind::drag_left, 180, 87);
  EXPECT_EQ(hovers().back(), json::parse(R"({"active":false,"x":0.0,"y":0.0})").value());

  lab->dragging_out.store(true);
  const std::size_t before = desktop.events.size();
  drag(WindowEventKind::drag_entered, 180, 87, {at_home});
  drag(WindowEventKind::dropped, 180, 87, {at_home});
  EXPECT_EQ(desktop.events.size(), before);
  lab->dragging_out.store(false);

  // A holding area whose pet was never placed takes no drops.
  auto unplaced = file_transfer::open({.identifier = "app.quimbly.desktop", .data_dir = dir / "other", .clock = clock});
  ASSERT_TRUE(unplaced);
  lab = *unplaced;
  drag(WindowEventKind::dropped, 180, 87, {at_home});
  EXPECT_TRUE(emitted("lab-drop").empty());
  EXPECT_EQ(hovers().back(), json::parse(R"({"active":false,"x":0.0,"y":0.0})").value());
  // Other windows' drags are not the holding area's.
  platform::WindowEvent other{"bubble", WindowEventKind::dropped};
  other.paths = {at_home};
  handle(other);
  EXPECT_TRUE(emitted("lab-drop").empty());
}

// A drop that needs a copy is answered when the copy is made, away from the event's thread; the pages
// know at once that files are coming.
TEST_F(DropsTest, CopiesAreMadeElsewhereAndTheDropAnsweredAfterwards) {
  const std::filesystem::path inside = dir / "home" / ".var" / "app" / "org.x" / "f.png";
  quimbly::testing::write_file(inside, "png");
  app_data = false;
  drag(WindowEventKind::dropped, 180, 87, {in_tmp, at_home, inside});
  ASSERT_EQ(emitted("lab-receiving").size(), 1u);
  EXPECT_EQ(payload(emitted("lab-receiving")[0]), json::parse(R"({"count":2,"x":180.0,"y":87.0})").value());
  EXPECT_TRUE(emitted("lab-drop").empty());
  ASSERT_EQ(tasks.size(), 1u);
  tasks.front()();
  ASSERT_EQ(emitted("lab-drop").size(), 1u);
  const json::Value dropped = payload(emitted("lab-drop")[0]);
  ASSERT_EQ(dropped["paths"].size(), 2u);
  const std::filesystem::path copy = dropped["paths"][0].get<std::string>();
  EXPECT_EQ(copy.parent_path().parent_path(), lab->staged_dir());
  EXPECT_EQ(quimbly::testing::read_file(copy), "0123456789");
  EXPECT_EQ(dropped["paths"][1], at_home.string());
  EXPECT_EQ(dropped["blocked"], 1);
  EXPECT_EQ(dropped["blockedReason"], "appDataOff");
}

TEST_F(DropsTest, ThePetWindowsMovesResyncItsLayout) {
  platform::WindowEvent moved{"pet", WindowEventKind::moved};
  handle(moved);
  EXPECT_EQ(emitted("lab-layout").size(), 1u);
  platform::WindowEvent other{"bubble", WindowEventKind::moved};
  handle(other);
  EXPECT_EQ(emitted("lab-layout").size(), 1u);
}

}  // namespace
}  // namespace quimbly::file_transfer
