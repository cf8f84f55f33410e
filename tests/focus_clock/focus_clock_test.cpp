// The focus clock: its sizes and its place beside the pet as tables (display edges, scale 2, a pet at
// the top of the screen or filling its height), then the window on the stand-in desktop: built once
// by one builder, shown collapsed above the pet, hidden with the timer or the pet, and its page's three
// commands through the command table, the peek's animated resize moved by the test clock.
#include "focus_clock/focus_clock.h"


#include <gtest/gtest.h>

#include "platform/sim/services.h"
#include "platform/window_labels.h"
#include "testing/held_threads.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::focus_clock {
namespace {

using platform::LogicalSize;
using platform::PhysicalPosition;
using platform::PhysicalSize;

TEST(FocusClockSizes, FollowAFifthOfThePetsLogicalWidthWithinThirtyToFortySix) {
  struct Case {
    const char* what;
    std::uint32_t pet_width;
    double scale;
    std::uint32_t unit;
    PhysicalSize head, full;
  };
  const Case cases[] = {
      {"160 at scale 1", 160, 1, 32, {54, 9}, {134, 42}},
      {"320 at scale 2: the same unit, twice the pixels", 320, 2, 32, {108, 18}, {268, 84}},
      {"a small pet: the smallest clock", 80, 1, 30, {51, 9}, {126, 39}},
      {"a large pet: the largest clock", 280, 1, 46, {78, 13}, {193, 60}},
      {"the window's first size", 190, 1, 38, {65, 11}, {160, 49}},
      {"32.4 rounds down", 162, 1, 32, {54, 9}, {134, 42}},
      {"a half rounds up", 325, 2, 33, {112, 20}, {278, 86}},
      {"clamped before rounding: 30.0 from 29.6", 148, 1, 30, {51, 9}, {126, 39}},
      {"no scale reads as 1", 160, 0, 32, {54, 9}, {134, 42}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t unit = size_unit(c.pet_width, c.scale);
    EXPECT_EQ(unit, c.unit);
    const double scale = c.scale > 0 ? c.scale : 1;
    EXPECT_EQ(physical(head_size(unit), scale), c.head);
    EXPECT_EQ(physical(full_size(unit), scale), c.full);
  }
  // The head is never thinner than 8 logical pixels.
  EXPECT_EQ(head_size(27).height, 8);
}

TEST(FocusClockAnchor, AboveThenBelowThenBesideAndAlwaysInsideTheWorkArea) {
  struct Case {
    const char* what;
    Rect pet;
    PhysicalSize box;
    std::int32_t gap;
    Rect work;
    double top, middle;
    PhysicalPosition expected;
  };
  const Rect screen{0, 30, 1920, 1050};  // under a 30-pixel top panel
  const PhysicalSize box{129, 38};
  const Case cases[] = {
      // The anchor is 0.3 down the 173-pixel pet (52), centred: 500 + 80 − 64.
      {"room above the anchor", {500, 600, 160, 173}, box, 4, screen, 0.3, 0.5, {516, 600 + 52 - 38 - 4}},
      {"the head at the pet's top edge", {500, 600, 160, 173}, box, 4, screen, 0, 0.5, {516, 558}},
      {"the anchor at the pet's right edge", {500, 600, 160, 173}, box, 4, screen, 0.3, 1, {596, 610}},
      {"just enough room above", {500, 30 + 38 + 4 - 52, 160, 173}, box, 4, screen, 0.3, 0.5, {516, 30}},
      // The anchor 52 pixels down lies 10 pixels too high for the clock above it: below the pet.
      {"pet at the top of the screen: below it", {500, 0, 160, 173}, box, 4, screen, 0.3, 0.5, {516, 173 + 4}},
      {"room neither above nor below: to the pet's right", {500, 30, 160, 1050}, box, 4, screen, 0, 0.5, {664, 30}},
      {"the same by the right edge: to its left", {1760, 30, 160, 1050}, box, 4, screen, 0, 0.5,
       {1760 - 129 - 4, 30}},
      {"beside, the anchor above the work area: kept on it", {500, 0, 160, 1100}, box, 4, screen, 0, 0.5,
       {664, 30}},
      {"beside, the anchor low on a short work area: kept on it", {500, 0, 160, 200}, box, 4, {0, 30, 1920, 60},
       0.3, 0.5, {664, 90 - 38}},
      {"left edge: x kept on the work area", {-40, 600, 160, 173}, box, 4, screen, 0.3, 0.5, {0, 610}},
      {"right edge: x kept on the work area", {1850, 600, 160, 173}, box, 4, screen, 0.3, 0.5, {1920 - 129, 610}},
      {"a box wider than the work area: its left edge", {100, 600, 160, 173}, {400, 38}, 4, {50, 30, 300, 1050}, 0.3,
       0.5, {50, 610}},
      {"a second display to the right", {2200, 400, 160, 173}, box, 4, {1920, 0, 2560, 1400}, 0.3, 0.5,
       {2216, 410}},
      {"scale 2: twice the pixels and the gap", {1000, 600, 320, 346}, {258, 76}, 8, {0, 60, 3840, 2100}, 0.3, 0.5,
       {1031, 600 + 104 - 76 - 8}},
      {"scale 2, pet at the top: below", {1000, 0, 320, 346}, {258, 76}, 8, {0, 60, 3840, 2100}, 0.3, 0.5,
       {1031, 346 + 8}},
      {"an odd box width halves toward zero", {0, 600, 161, 173}, {129, 38}, 4, {-1000, 30, 3000, 1050}, 0.5, 0.5,
       {81 - 64, 600 + 87 - 42}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PhysicalPosition at = anchor(c.pet, c.box.width, c.box.height, c.gap, c.work, c.top, c.middle);
    EXPECT_EQ(at.x, c.expected.x);
    EXPECT_EQ(at.y, c.expected.y);
  }
}

// The program around the clock: the test's timer, and no files held beside the pet.
struct Around final : Surroundings {
  bool on = false;
  bool timer_on() override { return on; }
  std::optional<Rect> held_pet() override { return std::nullopt; }
};

class FocusClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.manage(std::make_shared<Head>());
    app.manage(std::make_shared<Peek>(desktop.shell, clock));
    app.manage(std::make_shared<Full>());
    platform::WindowConfig pet;
    pet.label = std::string(window_labels::kPet);
    pet.size = {160, 173};
    pet.decorations = false;
    ASSERT_TRUE(shell().create_window(pet));
    ASSERT_TRUE(shell().set_outer_position(window_labels::kPet, {800, 500}));
  }

  void TearDown() override {
    // A builder left waiting would keep the next test's builder from starting.
    while (builders.waiting() > 0) builders.run_next();
  }

  platform::sim::Shell& shell() { return desktop.shell; }

  // The shell's parts and the clock's state, as the program hands them over.
  Window window() {
    Window window{.desk = desktop.shell, .loop = &desktop.shell, .head = {}, .peek = {}, .full = {}};
    if (auto head = app.state<Head>()) window.head = *head;
    if (auto peek = app.state<Peek>()) window.peek = *peek;
    if (auto full = app.state<Full>()) window.full = *full;
    return window;
  }

  std::optional<platform::sim::Window> clock_window() const { return desktop.shell.window(window_labels::kClock); }
  bool clock_shown() const {
    auto made = clock_window();
    return made && !made->destroyed && made->visible;
  }

  // The timer turns on (or off) and the clock follows, its builder run at once.
  void timer(bool on) {
    around->on = on;
    sync(builders, window(), on, around);
    while (builders.waiting() > 0) builders.run_next();
  }

  Result<json::Record> call(std::string command, json::Value args) {
    std::optional<Result<json::Record>> answer;
    shell().invoke(std::string(window_labels::kClock), std::move(command), std::move(args),
                   [&](Result<json::Record> result) { answer = std::move(result); });
    if (!answer) return fail("no answer");
    return *answer;
  }

  void install_rows() {
    commands::Table table;
    ASSERT_TRUE(add_rows(table, window(), around));
    commands::install(shell(), std::make_shared<commands::Dispatcher>(app, std::move(table)));
  }

  std::vector<std::string> size_events() const {
    std::vector<std::string> events;
    for (const auto& emitted : desktop.events.all()) {
      if (emitted.event == kSizeEvent) events.push_back(json::compact(emitted.payload));
    }
    return events;
  }

  testing::TempDir dir;
  quimbly::testing::SimDesktop desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, std::nullopt}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 1};
  // The builder threads, kept until the test runs them.
  testing::HeldThreads builders{app};
  std::shared_ptr<Around> around = std::make_shared<Around>();
};

TEST_F(FocusClockTest, ShowsCollapsedAboveThePetOnlyWhileTheTimerRunsAndThePetShows) {
  // Off: no window is made.
  timer(false);
  EXPECT_FALSE(clock_window().has_value());

  // Two changes before the window exists start one builder.
  around->on = true;
  sync(builders, window(), true, around);
  sync(builders, window(), true, around);
  EXPECT_EQ(builders.waiting(), 1u);
  builders.run_next();
  ASSERT_TRUE(clock_shown());

  const auto made = *clock_window();
  EXPECT_EQ(made.config.url, kPage);
  EXPECT_EQ(made.title, "");
  EXPECT_FALSE(made.focusable);
  EXPECT_FALSE(made.focused);
  EXPECT_TRUE(made.config.accept_first_mouse);
  EXPECT_TRUE(made.always_on_top);
  EXPECT_TRUE(made.config.transparent);
  EXPECT_FALSE(made.config.decorations);
  EXPECT_FALSE(made.config.resizable);
  EXPECT_FALSE(made.config.shadow);

  // Pet 160 wide at scale 1: u = 32, the head 54 × 9 centred where the 134 × 42 clock goes above the
  // anchor (800 + 80 − 67, 500 + 52 − 42 − 4), offset by half the difference of the sizes.
  EXPECT_EQ(made.size, (PhysicalSize{54, 9}));
  EXPECT_EQ(made.position, (PhysicalPosition{813 + 40, 506 + 16}));
  EXPECT_EQ((*app.state<Full>())->get(), (PhysicalSize{134, 42}));
  EXPECT_EQ(size_events(), (std::vector<std::string>{"32"}));

  // The pet hidden: the next sync hides the clock; shown again: the clock too.
  ASSERT_TRUE(shell().hide(window_labels::kPet));
  timer(true);
  EXPECT_FALSE(clock_shown());
  ASSERT_TRUE(shell().show(window_labels::kPet));
  timer(true);
  EXPECT_TRUE(clock_shown());

  // The timer stops: hidden, and the window kept for the next round.
  timer(false);
  EXPECT_FALSE(clock_shown());
  ASSERT_TRUE(clock_window().has_value());
  timer(true);
  EXPECT_TRUE(clock_shown());
  EXPECT_EQ(builders.waiting(), 0u);
}

TEST_F(FocusClockTest, FollowsThePetToTheTopOfTheScreenAndToADisplayOfScaleTwo) {
  timer(true);
  ASSERT_TRUE(clock_shown());

  // At the top of the screen there is no room above: the clock hangs below the pet.
  ASSERT_TRUE(shell().set_outer_position(window_labels::kPet, {800, 0}));
  ASSERT_TRUE(place(window(), *around));
  EXPECT_EQ(clock_window()->position, (PhysicalPosition{813 + 40, 173 + 4 + 16}));

  // A second display at scale 2: the pet's 320 pixels are 160 logical ones, so u stays 32, with twice
  // the pixels and an 8-pixel gap.
  platform::Display left = shell().displays().front();
  platform::Display hidpi{.name = "sim-2",
                          .position = {1920, 0},
                          .size = {3840, 2160},
                          .work_position = {1920, 0},
                          .work_size = {3840, 2160},
                          .scale_factor = 2};
  shell().set_displays({left, hidpi});
  ASSERT_TRUE(shell().set_outer_position(window_labels::kPet, {3000, 1000}));
  ASSERT_TRUE(shell().set_inner_size(window_labels::kPet, {160, 173}));
  ASSERT_EQ(shell().window(window_labels::kPet)->size, (PhysicalSize{320, 346}));
  // The clock is there already (the stand-in keeps a window's physical size across displays).
  ASSERT_TRUE(shell().set_outer_position(window_labels::kClock, {2500, 500}));
  ASSERT_TRUE(place(window(), *around));
  EXPECT_EQ((*app.state<Full>())->get(), (PhysicalSize{268, 84}));
  EXPECT_EQ(clock_window()->size, (PhysicalSize{108, 18}));
  // Full clock at (3000 + 160 − 134, 1000 + 104 − 84 − 8); the head 80 and 33 pixels in.
  EXPECT_EQ(clock_window()->position, (PhysicalPosition{3026 + 80, 1012 + 33}));
}

TEST_F(FocusClockTest, ThePagesCommandsMeasureAnchorAndPeekTheClock) {
  install_rows();
  // No pet: the clock's size unit is the default one.
  ASSERT_TRUE(shell().destroy(window_labels::kPet));
  EXPECT_EQ(call("focus_clock_full", json::Value::object()), json::Record(38));
  platform::WindowConfig pet;
  pet.label = std::string(window_labels::kPet);
  pet.size = {160, 173};
  ASSERT_TRUE(shell().create_window(pet));
  ASSERT_TRUE(shell().set_outer_position(window_labels::kPet, {800, 500}));
  EXPECT_EQ(call("focus_clock_full", json::Value::object()), json::Record(32));

  timer(true);
  ASSERT_TRUE(clock_shown());

  // The anchor is clamped into the pet and the clock placed again at once: top 1 is the pet's bottom
  // edge, middle 0 its left edge.
  EXPECT_EQ(call("focus_clock_head", {{"top", 1.5}, {"middle", -0.2}}), json::Record(nullptr));
  EXPECT_EQ((*app.state<Head>())->get(), (std::pair<double, double>{1, 0}));
  EXPECT_EQ(clock_window()->position, (PhysicalPosition{800 - 67 + 40, 500 + 173 - 42 - 4 + 16}));
  EXPECT_EQ(call("focus_clock_head", {{"top", 0.3}}).error(),
            "invalid args `middle` for command `focus_clock_head`: command focus_clock_head missing required key "
            "middle");

  // Opening grows the clock about its centre to the full size over 0.52 s of the clock.
  const auto before = *clock_window();
  const double centre_x = before.position.x + before.size.width / 2.0;
  const double centre_y = before.position.y + before.size.height / 2.0;
  EXPECT_EQ(call("focus_clock_peek", {{"open", true}}), json::Record(nullptr));
  EXPECT_TRUE((*app.state<Peek>())->open());
  // 31 frames of 17 ms reach the animation's end.
  for (int tick = 0; tick < 31; ++tick) {
    ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
    clock.advance(std::chrono::milliseconds(17));
    testing::eventually([&] { return shell().pump() > 0; });
  }
  const auto opened = *clock_window();
  EXPECT_EQ(opened.size, (PhysicalSize{134, 42}));
  EXPECT_NEAR(opened.position.x + opened.size.width / 2.0, centre_x, 1);
  EXPECT_NEAR(opened.position.y + opened.size.height / 2.0, centre_y, 1);
  EXPECT_EQ(opened.corner_radius, 21.0);

  // The same value again: nothing, not even an animation.
  const std::size_t frames = opened.frames.size();
  EXPECT_EQ(call("focus_clock_peek", {{"open", true}}), json::Record(nullptr));
  EXPECT_EQ(shell().pump(), 0u);
  EXPECT_EQ(clock_window()->frames.size(), frames);

  // A placement while open keeps the full size.
  ASSERT_TRUE(place(window(), *around));
  EXPECT_EQ(clock_window()->size, (PhysicalSize{134, 42}));

  // Hidden and shown again, the clock is collapsed.
  timer(false);
  timer(true);
  EXPECT_FALSE((*app.state<Peek>())->open());
  EXPECT_EQ(clock_window()->size, (PhysicalSize{54, 9}));
  shell().set_command_handler({});
}

}  // namespace
}  // namespace quimbly::focus_clock
