// The pet window's place: restoring it over display layouts, the pointer's screen, the group clamp, a
// whole drag, the tray's recall and the layout check, on the sim desktop with a real data directory
// (the settings file is written for real, atomically).
#include "pet/pet_position.h"

#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_files.h"
#include "core/commands.h"
#include "core/state.h"
#include "platform/sim/services.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::pet_position {
namespace {

// A display given in logical points. Its physical position is its logical origin times its own scale
// (the desktop is one plane of logical points); `panel` points at its top are not work area.
platform::Display display(double x, double y, double width, double height, double scale, bool primary,
                          double panel = 0) {
  auto px = [scale](double v) { return static_cast<std::int32_t>(std::lround(v * scale)); };
  auto size = [scale](double v) { return static_cast<std::uint32_t>(std::lround(v * scale)); };
  platform::Display d;
  d.name = primary ? "primary" : "other";
  d.position = {px(x), px(y)};
  d.size = {size(width), size(height)};
  d.work_position = {px(x), px(y + panel)};
  d.work_size = {size(width), size(height - panel)};
  d.scale_factor = scale;
  d.is_primary = primary;
  return d;
}

using Position = std::optional<std::array<std::int32_t, 2>>;

// The inode of a file: an atomic replacement gives the file a new one.
ino_t inode(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return info.st_ino;
}

// The program around the recall: counts what it was asked and answers as told.
struct Around final : Recalling {
  Status opening = fail("not called");
  Status showing = fail("not called");
  int opened = 0;
  int shown = 0;
  Status open_main_window() override {
    ++opened;
    return opening;
  }
  Status show_pet() override {
    ++shown;
    return showing;
  }
};

class PetPositionTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    testing::EnglishTest::SetUp();
    std::filesystem::create_directories(data_dir);
    platform::WindowConfig pet;
    pet.label = "pet";
    pet.size = {160, 160 * 208.0 / 192.0};
    pet.visible = false;
    ASSERT_TRUE(desktop.shell.create_window(pet));
  }

  // Registers the root state with `settings`, also written as the file.
  void start_with(const Settings& settings) {
    ASSERT_TRUE(json_files::write_json(settings_path(data_dir), settings));
    app.manage(std::make_shared<State>(data_dir, settings));
  }
  State& root() { return **app.state<State>(); }
  Settings current() { return *get_settings(root()); }
  std::string file() { return testing::read_file(settings_path(data_dir)); }
  platform::PhysicalPosition window_at() { return desktop.shell.window("pet")->position; }
  // Temporary files the atomic writes may have left in the data directory.
  std::size_t leftovers() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
      count += entry.path().filename().string().starts_with(".tmp");
    }
    return count;
  }

  testing::TempDir dir;
  std::filesystem::path data_dir = dir / "data";
  platform::sim::Desktop desktop{platform::Folders{dir / "xdg-data", dir / "cache", std::nullopt, std::nullopt}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 1};
};

Settings saved(Position position, std::optional<double> scale, std::uint32_t size = 160) {
  Settings settings;
  settings.activeId = "mochi";
  settings.visible = true;
  settings.size = size;
  settings.position = position;
  settings.positionScale = scale;
  return settings;
}

// ---- Restoring over display layouts --------------------------------------------------------------------

struct LayoutCase {
  std::string name;
  std::vector<platform::Display> displays;
  Position position;
  std::optional<double> scale;
  std::uint32_t size;
  platform::PhysicalPosition window;  // where the window's corner ends, physical
  std::array<std::int32_t, 2> stored;  // the saved place afterwards
  double stored_scale;
  bool writes;  // whether settings.json is written
};

std::vector<LayoutCase> layout_cases() {
  auto primary = display(0, 0, 1920, 1080, 1, true, 30);
  // 1280 × 720 points at scale 2, right of the primary.
  auto right_2x = display(1920, 0, 1280, 720, 2, false);
  return {
      {"OneDisplayDefaultPlace", {display(0, 0, 1440, 900, 1, true, 25)}, std::nullopt, std::nullopt, 160,
       {1248, 694}, {1248, 694}, 1.0, true},
      {"OneDisplaySavedPlaceUnchanged", {primary}, std::array{100, 200}, 1.0, 160, {100, 200}, {100, 200}, 1.0, false},
      {"TwoScalesSavedOnTheSecondary", {primary, right_2x}, std::array{4400, 400}, 2.0, 160, {4400, 400},
       {4400, 400}, 2.0, false},
      // 70 points of the box on the primary, 90 on the secondary: the secondary wins, the box is pulled
      // fully onto it.
      {"TwoScalesTheLargerPartWins", {primary, right_2x}, std::array{1850, 100}, 1.0, 160, {3840, 200}, {3840, 200},
       2.0, true},
      // 80 points on each (both at scale 1): the earlier screen, the primary, wins.
      {"AnEqualSplitGoesToThePrimary", {primary, display(1920, 0, 1920, 1080, 1, false)}, std::array{1840, 100},
       1.0, 160, {1760, 100}, {1760, 100}, 1.0, true},
      // The pet stood on the 2× display, which is gone: bottom-right of the primary, inset 32 points.
      {"DisplayRemovedWhileThePetStoodOnIt", {primary}, std::array{4400, 400}, 2.0, 160, {1728, 874}, {1728, 874},
       1.0, true},
      {"SavedPlaceOffEveryScreen", {primary, right_2x}, std::array{-5000, 9000}, 1.0, 160, {1728, 874}, {1728, 874},
       1.0, true},
      // The left display comes first from the desktop; the primary is still the first screen.
      {"LeftOfThePrimaryWithNegativeOrigin", {display(-1280, 0, 1280, 1024, 1, false), primary},
       std::array{-1000, 300}, 1.0, 160, {-1000, 300}, {-1000, 300}, 1.0, false},
      {"NegativeOriginClampedIntoItsWorkArea", {display(-1280, 0, 1280, 1024, 1, false), primary},
       std::array{-1300, 900}, 1.0, 160, {-1280, 850}, {-1280, 850}, 1.0, true},
      // Saved after a drag on a 2× display, read back where a 1× display took its place: the same
      // logical place, saved again at the new scale.
      {"DraggedOn2xReadBackOn1x", {primary, display(1920, 0, 1920, 1080, 1, false)}, std::array{4200, 1000}, 2.0,
       160, {2100, 500}, {2100, 500}, 1.0, true},
      // Without a usable saved scale each screen reads the position with its own: on the primary
      // (4400, 400) is nowhere, on the 2× display it is (2200, 200).
      {"NoSavedScaleEachScreenUsesItsOwn", {primary, right_2x}, std::array{4400, 400}, std::nullopt, 160, {4400, 400},
       {4400, 400}, 2.0, true},
      {"ZeroSavedScaleEachScreenUsesItsOwn", {primary, right_2x}, std::array{4400, 400}, 0.0, 160, {4400, 400},
       {4400, 400}, 2.0, true},
      {"WorkAreaSmallerThanThePet", {display(0, 0, 100, 100, 1, true)}, std::array{50, 50}, 1.0, 160, {0, 0}, {0, 0},
       1.0, true},
  };
}

class RestoreLayoutTest : public PetPositionTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(RestoreLayoutTest, PutsThePetBackOnTheScreens) {
  const LayoutCase& c = GetParam();
  desktop.shell.set_displays(c.displays);
  Settings settings = saved(c.position, c.scale, c.size);
  start_with(settings);
  ino_t before = inode(settings_path(data_dir));

  ASSERT_TRUE(restore(desktop.shell, root(), settings));

  EXPECT_EQ(window_at(), c.window);
  EXPECT_EQ(current().position, c.stored);
  EXPECT_EQ(current().positionScale, c.stored_scale);
  EXPECT_EQ(inode(settings_path(data_dir)) != before, c.writes);
  if (c.writes) {
    EXPECT_EQ(*load_settings(data_dir).position, c.stored);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RestoreLayoutTest, ::testing::ValuesIn(layout_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(PetPositionTest, RestoreWithoutScreensMovesNothing) {
  Settings settings = saved(std::array{100, 200}, 1.0);
  start_with(settings);
  auto before = window_at();
  desktop.shell.set_displays({});
  EXPECT_TRUE(restore(desktop.shell, root(), settings));
  EXPECT_EQ(window_at(), before);
  EXPECT_EQ(current(), settings);
}

TEST_F(PetPositionTest, RestoreStartsFromTheSettingsItIsGivenNotFromTheRootState) {
  start_with(saved(std::array{100, 200}, 1.0));
  ASSERT_TRUE(restore(desktop.shell, root(), saved(std::array{300, 400}, 1.0)));
  EXPECT_EQ(window_at(), (platform::PhysicalPosition{300, 400}));
  EXPECT_EQ(current().position, (std::array{300, 400}));
}

// ---- Geometry ---------------------------------------------------------------------------------------------

TEST(ScreenTest, FitKeepsThePetBoxInsideTheWorkArea) {
  Screen screen{{0, 0, 1440, 900}, {0, 25, 1440, 875}, 1};
  struct Case {
    Point in;
    std::uint32_t size;
    Point out;
  } cases[] = {
      {{100, 100}, 160, {100, 100}},
      {{-50, 0}, 160, {0, 25}},
      {{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()}, 160, {1280, 726}},
      {{2000, 2000}, 80, {1360, 813}},   // 80 × 86.67: the height rounds up to 87
      {{2000, 2000}, 280, {1160, 596}},  // 280 × 303.33: 304
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen.fit(c.in, c.size), c.out) << c.in.x << "," << c.in.y << " size " << c.size;
  }
}

TEST(FitGroupTest, ClampsThePetWithItsItemsIntoTheWorkArea) {
  WorkArea work{0, 25, 1440, 875};
  struct Case {
    std::string what;
    Point in;
    Rect group;
    double factor;
    Point out;
  } cases[] = {
      {"inside: unchanged", {100, 100}, {0, -4, 212, 177.3}, 1, {100, 100}},
      {"30 points over the right edge", {1258, 100}, {0, 0, 212, 174}, 1, {1228, 100}},
      {"items above the pet keep their room at the top", {100, 25}, {0, -4, 160, 178}, 1, {100, 29}},
      {"wider than the work area: left edges meet", {500, 100}, {-20, 0, 2000, 100}, 1, {20, 100}},
      {"the factor scales the group", {1300, 100}, {0, 0, 100, 100}, 2, {1240, 100}},
      {"halves round away from zero", {0, 0}, {-0.5, -0.5, 10, 10}, 1, {1, 26}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_group(c.in, work, c.group, c.factor), c.out) << c.what;
}

TEST(RestoredBoundsTest, AGroupIsClampedWithFitGroupAndTheDefaultPlaceIgnoresIt) {
  std::vector<Screen> screens{{{0, 0, 1440, 900}, {0, 25.9, 1440.7, 875}, 1}};
  Rect group{0, -40, 160, 214};  // an item sticks out 40 points above the pet
  auto placed = restored_bounds(screens, std::array{100, 30}, 1.0, 160, group);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->position, (Point{100, 65}));  // work y truncated to 25, plus the 40 above
  auto fallback = restored_bounds(screens, std::nullopt, std::nullopt, 160, group);
  EXPECT_EQ(fallback->position, (Point{1249, 695}));  // the work area's right edge 1440.7 rounds up
  EXPECT_FALSE(restored_bounds({}, std::array{1, 1}, 1.0, 160, group));
}

TEST_F(PetPositionTest, TheLayoutGivesEachDisplayInLogicalPointsThePrimaryFirst) {
  auto a = display(-1280, 0, 1280, 1024, 1, false);
  auto b = display(1920, 0, 1280, 720, 2, false);
  auto primary = display(0, 0, 1920, 1080, 1, true, 30);
  platform::sim::Shell& shell = desktop.shell;
  shell.set_displays({a, b, primary});
  auto screens = layout(shell);
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_EQ(screens[0].frame, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(screens[0].work, (Rect{0, 30, 1920, 1050}));
  EXPECT_EQ(screens[1].frame, (Rect{-1280, 0, 1280, 1024}));
  EXPECT_EQ(screens[2].frame, (Rect{1920, 0, 1280, 720}));  // physical / its own scale
  EXPECT_EQ(screens[2].scale, 2.0);
}

TEST_F(PetPositionTest, ThePointerBelongsToTheScreenWhoseHalfOpenFrameHoldsItElseTheNearest) {
  desktop.shell.set_displays({display(0, 0, 1920, 1080, 1, true), display(1920, 0, 1920, 1080, 1, false)});
  auto screens = layout(desktop.shell);
  struct Case {
    std::string what;
    platform::PhysicalPosition pointer;
    double frame_x;
  } cases[] = {
      {"on the shared edge: the right-hand screen", {1920, 500}, 1920},
      {"just left of it", {1919, 500}, 0},
      {"on the outer right edge: distance 0", {3840, 500}, 1920},
      {"below both: the nearest", {100, 2000}, 0},
      {"above and far right: the nearest", {5000, -40}, 1920},
  };
  for (const auto& c : cases) {
    desktop.shell.set_pointer(c.pointer);
    auto pointer = cursor_screen(desktop.shell, screens);
    ASSERT_TRUE(pointer) << c.what;
    EXPECT_EQ(pointer->screen.frame.x, c.frame_x) << c.what;
    EXPECT_EQ(pointer->x, c.pointer.x) << c.what;
  }
  EXPECT_EQ(cursor_screen(desktop.shell, {}).error(), "No screen found");
}

// ---- Dragging ----------------------------------------------------------------------------------------------

TEST_F(PetPositionTest, ADragMovesTheWindowAndSavesOnceAtomicallyWhereItWasDropped) {
  // A 1× primary and a 2× display to its right; the pet starts on the primary.
  desktop.shell.set_displays({display(0, 0, 1920, 1080, 1, true, 30), display(1920, 0, 1280, 720, 2, false)});
  start_with(saved(std::array{100, 100}, 1.0));
  std::string before = file();
  ino_t before_inode = inode(settings_path(data_dir));

  // Grabbed 20 points right of and 30 below the window's corner, then moved onto the 2× display.
  const double grab_x = 20, grab_y = 30;
  struct Move {
    platform::PhysicalPosition pointer;  // physical = logical on the 1× primary
    platform::PhysicalPosition window;
  } moves[] = {
      {{120, 130}, {100, 100}},
      {{1000, 400}, {980, 370}},
      {{2500, 400}, {4960, 740}},  // corner (2480, 370) on the 2× display
  };
  for (const auto& move : moves) {
    desktop.shell.set_pointer(move.pointer);
    ASSERT_TRUE(drag_pet(desktop.shell, root(), grab_x, grab_y, false));
    EXPECT_EQ(window_at(), move.window);
    EXPECT_EQ(file(), before);  // nothing saved while dragging
    EXPECT_EQ(inode(settings_path(data_dir)), before_inode);
  }
  EXPECT_EQ(current().position, (std::array{100, 100}));

  ASSERT_TRUE(drag_pet(desktop.shell, root(), grab_x, grab_y, true));
  EXPECT_EQ(window_at(), (platform::PhysicalPosition{4960, 740}));
  ino_t after_inode = inode(settings_path(data_dir));
  EXPECT_NE(after_inode, before_inode);  // replaced whole by a rename, never written in place
  EXPECT_EQ(leftovers(), 0u);
  Settings stored = load_settings(data_dir);
  EXPECT_EQ(stored.position, (std::array{4960, 740}));
  EXPECT_EQ(stored.positionScale, 2.0);
  EXPECT_EQ(current(), stored);

  // Dropped again on the same spot: nothing changed, nothing written.
  ASSERT_TRUE(drag_pet(desktop.shell, root(), grab_x, grab_y, true));
  EXPECT_EQ(inode(settings_path(data_dir)), after_inode);
}

// With files held beside the pet, the pet's place goes to the holding area, which moves the window
// around the pet; a drop keeps the pet with its piles on the screen, and the place saved is the pet's.
TEST_F(PetPositionTest, HeldFilesTakeThePlacesAndKeepThePilesOnTheScreenWhenDropped) {
  desktop.shell.set_displays({display(0, 0, 1920, 1080, 1, true, 30)});
  start_with(saved(std::array{100, 100}, 1.0));
  std::vector<std::pair<double, double>> placed;
  std::vector<bool> drags;
  struct Unhold {
    ~Unhold() { set_holding(nullptr); }
  } unhold;  // the holding is the process's: the other tests run without it, even after a failure here
  // Piles reach 60 points right of the pet box (160 wide) and 20 above it.
  struct Held final : Holding {
    std::vector<std::pair<double, double>>& placed;
    std::vector<bool>& drags;
    bool takes = true;
    Held(std::vector<std::pair<double, double>>& placed, std::vector<bool>& drags) : placed(placed), drags(drags) {}
    bool place(double x, double y) override {
      if (!takes) return false;
      placed.emplace_back(x, y);
      return true;
    }
    std::optional<Rect> group(std::uint32_t size) override {
      if (!takes) return std::nullopt;
      return Rect{0, -20, size + 60.0, 200};
    }
    void dragged(bool released) override {
      if (takes) drags.push_back(released);
    }
  };
  auto held = std::make_shared<Held>(placed, drags);
  set_holding(held);
  const platform::PhysicalPosition window_before = window_at();

  // While dragging past the right edge nothing is clamped; the window itself is the holding area's.
  desktop.shell.set_pointer({1900, 500});
  ASSERT_TRUE(drag_pet(desktop.shell, root(), 20, 30, false));
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed.back(), (std::pair{1880.0, 470.0}));
  EXPECT_EQ(window_at(), window_before);

  // Dropped there: the group's right edge (pet + 220) goes onto the work area's, and that is saved.
  ASSERT_TRUE(drag_pet(desktop.shell, root(), 20, 30, true));
  EXPECT_EQ(placed.back(), (std::pair{1700.0, 470.0}));
  EXPECT_EQ(load_settings(data_dir).position, (std::array{1700, 470}));
  EXPECT_EQ(drags, (std::vector<bool>{false, true}));

  // Dropped above the top: the piles stay below the panel (30 + 20).
  desktop.shell.set_pointer({500, 10});
  ASSERT_TRUE(drag_pet(desktop.shell, root(), 20, 30, true));
  EXPECT_EQ(placed.back(), (std::pair{480.0, 50.0}));

  // When the holding area does not take the place, the window moves itself.
  held->takes = false;
  desktop.shell.set_pointer({1000, 500});
  ASSERT_TRUE(drag_pet(desktop.shell, root(), 20, 30, true));
  EXPECT_EQ(window_at(), (platform::PhysicalPosition{980, 470}));
}

TEST_F(PetPositionTest, ADropWhoseSaveFailsLeavesTheOldFileAndTheOldPlace) {
  start_with(saved(std::array{100, 100}, 1.0));
  std::string before = file();
  files::detail::set_write_hook([](files::WriteStep step, const std::filesystem::path&) {
    return step == files::WriteStep::rename ? EIO : 0;
  });
  desktop.shell.set_pointer({700, 500});
  auto dropped = drag_pet(desktop.shell, root(), 0, 0, true);
  files::detail::set_write_hook(nullptr);

  ASSERT_FALSE(dropped);
  EXPECT_EQ(window_at(), (platform::PhysicalPosition{700, 500}));  // the window has moved all the same
  EXPECT_EQ(file(), before);
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_EQ(current().position, (std::array{100, 100}));
}

TEST_F(PetPositionTest, DraggingWithoutAPetWindowOrScreensFails) {
  start_with(saved(std::array{100, 100}, 1.0));
  desktop.shell.set_displays({});
  EXPECT_EQ(drag_pet(desktop.shell, root(), 0, 0, true).error(), "No screen found");
  ASSERT_TRUE(desktop.shell.destroy("pet"));
  EXPECT_EQ(drag_pet(desktop.shell, root(), 0, 0, false).error(), "The pet window isn't open");
}

// The windows beside the pet follow it: every move of a drag and of the layout check calls the hook,
// with the window already where it went; a drag that moves nothing calls nothing.
TEST_F(PetPositionTest, EveryMoveTellsTheWindowsBesideThePetToFollow) {
  auto primary = display(0, 0, 1920, 1080, 1, true, 30);
  desktop.shell.set_displays({primary, display(1920, 0, 1280, 720, 2, false)});
  start_with(saved(std::array{100, 100}, 1.0));
  std::vector<platform::PhysicalPosition> followed;
  struct Noted final : Followers {
    std::function<void()> note;
    void pet_moved() override { note(); }
  };
  auto moved = std::make_shared<Noted>();
  moved->note = [&] { followed.push_back(window_at()); };

  desktop.shell.set_pointer({700, 500});
  ASSERT_TRUE(drag_pet(desktop.shell, root(), 10, 10, false, moved.get()));
  desktop.shell.set_pointer({800, 600});
  ASSERT_TRUE(drag_pet(desktop.shell, root(), 10, 10, true, moved.get()));
  EXPECT_EQ(followed, (std::vector<platform::PhysicalPosition>{{690, 490}, {790, 590}}));

  LayoutCheck check = watch_layout(desktop.shell, app.state<State>().value(), moved);
  check();  // the same displays: nothing moves
  EXPECT_EQ(followed.size(), 2u);
  desktop.shell.set_displays({display(0, 0, 640, 480, 1, true, 0)});
  check();  // the pet is put back onto the smaller display
  ASSERT_EQ(followed.size(), 3u);
  EXPECT_EQ(followed.back(), window_at());
  // The pet's window gone: nothing moves, nothing follows.
  ASSERT_TRUE(desktop.shell.destroy("pet"));
  EXPECT_FALSE(drag_pet(desktop.shell, root(), 0, 0, false, moved.get()));
  EXPECT_EQ(followed.size(), 3u);
}

TEST_F(PetPositionTest, TheCommandReadsItsThreeArguments) {
  start_with(saved(std::array{100, 100}, 1.0));
  commands::Table table;
  ASSERT_TRUE(add_rows(table));
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  auto call = [&](json::Value args) {
    auto answer = std::make_shared<std::promise<Result<json::Record>>>();
    auto future = answer->get_future();
    desktop.shell.invoke("pet", "drag_pet", std::move(args),
                         [answer](Result<json::Record> outcome) { answer->set_value(std::move(outcome)); });
    return testing::get(std::move(future));
  };
  desktop.shell.set_pointer({300, 400});
  EXPECT_EQ(call({{"grabX", 10.5}, {"grabY", 20}, {"release", false}}), json::Record(nullptr));
  EXPECT_EQ(window_at(), (platform::PhysicalPosition{290, 380}));  // 289.5 rounds away from zero
  EXPECT_EQ(call({{"grabX", 1}, {"grabY", 2}}).error(),
            "invalid args `release` for command `drag_pet`: command drag_pet missing required key release");
  desktop.shell.set_command_handler({});
}

// ---- Recall from the tray --------------------------------------------------------------------------------------

TEST_F(PetPositionTest, RecallBringsThePetToTheCornerOfTheScreenUnderThePointerAndShowsIt) {
  desktop.shell.set_displays({display(0, 0, 1920, 1080, 1, true, 30), display(1920, 0, 1280, 720, 2, false)});
  Settings settings = saved(std::array{100, 100}, 1.0);
  settings.visible = false;
  start_with(settings);
  desktop.shell.set_pointer({2500, 300});
  Around around;
  around.showing = ok();
  ASSERT_TRUE(recall(desktop.shell, root(), around));
  // The 2× display's work area (1920, 0, 1280, 720): (3200 − 160 − 32, 720 − 174 − 32).
  EXPECT_EQ(window_at(), (platform::PhysicalPosition{6016, 1028}));
  EXPECT_EQ(current().position, (std::array{6016, 1028}));
  EXPECT_EQ(current().positionScale, 2.0);
  EXPECT_TRUE(current().visible);
  EXPECT_EQ(load_settings(data_dir), current());
  EXPECT_EQ(around.shown, 1);
  EXPECT_EQ(around.opened, 0);
}

TEST_F(PetPositionTest, RecallWithoutAnActivePetOpensTheMainWindowAndLeavesTheSettings) {
  Settings settings = saved(std::array{100, 100}, 1.0);
  settings.activeId.reset();
  start_with(settings);
  std::string before = file();
  Around around;
  around.opening = ok();
  ASSERT_TRUE(recall(desktop.shell, root(), around));
  EXPECT_EQ(around.opened, 1);
  EXPECT_EQ(around.shown, 0);
  EXPECT_EQ(file(), before);
  EXPECT_EQ(current(), settings);
}

TEST_F(PetPositionTest, RecallWithoutAPetWindowFails) {
  start_with(saved(std::array{100, 100}, 1.0));
  ASSERT_TRUE(desktop.shell.destroy("pet"));
  Around around;
  EXPECT_EQ(recall(desktop.shell, root(), around).error(), "The pet window isn't open");
  EXPECT_EQ(around.opened + around.shown, 0);
}

// ---- The layout check ------------------------------------------------------------------------------------------

TEST_F(PetPositionTest, TheLayoutCheckRestoresOnlyWhenTheDisplaysChanged) {
  auto primary = display(0, 0, 1920, 1080, 1, true, 30);
  desktop.shell.set_displays({primary, display(1920, 0, 1280, 720, 2, false)});
  start_with(saved(std::array{4400, 400}, 2.0));  // on the 2× display
  LayoutCheck check = watch_layout(desktop.shell, app.state<State>().value());
  ino_t before = inode(settings_path(data_dir));

  check();  // unchanged: nothing moves, nothing is written
  EXPECT_EQ(inode(settings_path(data_dir)), before);

  // The 2× display is moved to the left of the primary: the saved place is on no screen now.
  desktop.shell.set_displays({primary, display(-1280, 0, 1280, 720, 2, false)});
  LayoutCheck copy = check;
  copy();
  EXPECT_EQ(window_at(), (platform::PhysicalPosition{1728, 874}));
  EXPECT_EQ(load_settings(data_dir).position, (std::array{1728, 874}));
  ino_t after = inode(settings_path(data_dir));

  check();  // the copy remembered the new layout for both
  EXPECT_EQ(inode(settings_path(data_dir)), after);
}

TEST_F(PetPositionTest, AFailedSaveKeepsTheOldLayoutSoTheNextCheckTriesAgain) {
  auto primary = display(0, 0, 1920, 1080, 1, true, 30);
  desktop.shell.set_displays({primary, display(1920, 0, 1280, 720, 2, false)});
  start_with(saved(std::array{4400, 400}, 2.0));
  LayoutCheck check = watch_layout(desktop.shell, app.state<State>().value());
  desktop.shell.set_displays({primary});

  files::detail::set_write_hook([](files::WriteStep, const std::filesystem::path&) { return ENOSPC; });
  check();
  files::detail::set_write_hook(nullptr);
  EXPECT_EQ(current().position, (std::array{4400, 400}));

  check();
  EXPECT_EQ(current().position, (std::array{1728, 874}));
  EXPECT_EQ(load_settings(data_dir).position, (std::array{1728, 874}));
}

TEST_F(PetPositionTest, TheLayoutCheckIgnoresAMissingPetWindowAndAnEmptyLayout) {
  start_with(saved(std::array{100, 100}, 1.0));
  LayoutCheck check = watch_layout(desktop.shell, app.state<State>().value());
  desktop.shell.set_displays({});
  check();
  EXPECT_EQ(current().position, (std::array{100, 100}));
  ASSERT_TRUE(desktop.shell.destroy("pet"));
  desktop.shell.set_displays({display(0, 0, 800, 600, 1, true)});
  check();
  EXPECT_EQ(current().position, (std::array{100, 100}));
  // Made while the pet window is missing, a check remembers nothing and does nothing then either.
  LayoutCheck late = watch_layout(desktop.shell, app.state<State>().value());
  late();
  EXPECT_EQ(current().position, (std::array{100, 100}));
}

}  // namespace
}  // namespace quimbly::pet_position
