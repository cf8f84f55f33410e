// The bubble's place beside the pet: the pure layout on a table of cases, then the placement of the
// real windows of the stand-in desktop, the pet at every edge and corner of a display, on a display
// of scale 2, on a second display, and with the focus clock above it.
#include "chat/bubble_position.h"

#include <gtest/gtest.h>

#include "chat/bubble.h"
#include "platform/sim/shell.h"
#include "platform/window_labels.h"
#include "testing/page_events.h"

namespace quimbly::chat::bubble_position {
namespace layout {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in Placement's
// own namespace; moved to the unnamed one below, it would no longer be picked up for failure
// messages.
void PrintTo(const Placement& p, std::ostream* out) {
  *out << "(" << p.x << ", " << p.y << ") " << (p.above ? "above" : "below") << " offset " << p.offset;
}

}  // namespace layout
namespace {

using layout::Placement;
using layout::Rect;


TEST(BubbleAnchor, StandsAboveOrBelowCentredAndInsideTheWorkArea) {
  struct Case {
    const char* what;
    Rect anchor;
    // A side is roomy enough when it holds the larger of height and room, so a low bubble still
    // asks for room to grow.
    std::uint32_t width, height, room;
    Rect work;
    Placement expected;
  };
  const Rect screen{0, 0, 1920, 1050};
  // First row: 600 pixels above cover the 340 needed, so y = 600 - 140 = 460; the pet's centre is
  // 900 + 60 = 960, so x = 960 - 160 = 800 and the offset is 960 - 800 = 160. When x is pushed
  // back into the work area the offset takes up the difference: at the left edge x goes from -100
  // to 0 and the offset shrinks to 60. With room on neither side the roomier one wins, above on a
  // tie, and y is clamped: 135 - 140 = -5 becomes 0.
  const Case cases[] = {
      {"room above", {900, 600, 120, 130}, 320, 140, 340, screen, {800, 460, true, 160}},
      {"too little above, enough below", {900, 100, 120, 130}, 320, 140, 340, screen, {800, 230, false, 160}},
      {"the bubble's own height is the need", {900, 400, 120, 130}, 320, 500, 340, screen, {800, 530, false, 160}},
      {"neither: more room above", {900, 200, 120, 130}, 320, 140, 340, {0, 0, 1920, 500}, {800, 60, true, 160}},
      {"neither: more room below, kept on the screen", {900, 0, 120, 1000}, 320, 140, 340, screen,
       {800, 910, false, 160}},
      {"equal room: above, not over the top", {900, 135, 120, 130}, 320, 140, 340, {0, 0, 1920, 400},
       {800, 0, true, 160}},
      {"left edge", {0, 600, 120, 130}, 320, 140, 340, screen, {0, 460, true, 60}},
      {"right edge", {1800, 600, 120, 130}, 320, 140, 340, screen, {1600, 460, true, 260}},
      {"wider than the work area", {150, 600, 120, 130}, 320, 140, 340, {100, 0, 200, 1050}, {100, 460, true, 110}},
      {"a half rounds away from zero (up)", {1000, 600, 121, 130}, 320, 140, 340, screen, {901, 460, true, 159.5}},
      {"a half rounds away from zero (down)", {0, 600, 121, 130}, 320, 140, 340, {-1000, 0, 3000, 1050},
       {-100, 460, true, 160.5}},
      {"a work area off the origin", {2000, 300, 120, 130}, 320, 140, 340, {1920, 30, 1280, 994},
       {1920, 430, false, 140}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(layout::bubble_anchor(c.anchor.x, c.anchor.y, c.anchor.width, c.anchor.height, c.width, c.height,
                                    c.room, c.work),
              c.expected);
  }
}

// What the pet's neighbours answer in a test: by default none is there.
struct Around {
  bool panel_active = false;
  bool panel_centered = false;
  // Size of the face alone; its place is worked out from the clock window, in whose centre it
  // sits.
  std::optional<platform::PhysicalSize> clock_face;
  // The pet's cell in screen pixels, which replaces the pet window's rectangle as the thing to
  // stand beside.
  std::optional<platform::PhysicalRect> held_pet;
};
class Given final : public Neighbours {
 public:
  explicit Given(Around around) : around_(around) {}
  bool panel_active() const override { return around_.panel_active; }
  bool panel_centered() const override { return around_.panel_centered; }
  std::optional<platform::PhysicalSize> clock_face() const override { return around_.clock_face; }
  std::optional<platform::PhysicalRect> held_pet() const override { return around_.held_pet; }

 private:
  Around around_;
};

// The stand-in desktop with a pet window and the bubble; every test sets its own displays.
class BubblePlacement : public ::testing::Test {
 protected:
  void SetUp() override {
    shell.set_displays({{.name = "one", .size = {1920, 1080}, .work_position = {0, 30}, .work_size = {1920, 1050},
                         .is_primary = true}});
    make_windows();
  }

  // Starts from an empty desktop, so a test that changes the displays calls this again afterwards
  // to get windows made for the new scale. The pet is created before ensure makes the bubble.
  void make_windows() {
    for (const auto& label : shell.window_labels()) ASSERT_TRUE(shell.destroy(label));
    platform::WindowConfig pet;
    pet.label = std::string(window_labels::kPet);
    pet.url = "pet.html";
    pet.size = {192, 208};
    pet.decorations = false;
    ASSERT_TRUE(shell.create_window(pet));
    ASSERT_TRUE(ensure(shell));
  }

  // Places the bubble and answers where it went and the anchor event it was sent.
  std::pair<platform::PhysicalPosition, json::Value> place_with_pet_at(platform::PhysicalPosition pet,
                                                                       const Neighbours& neighbours = Neighbours()) {
    EXPECT_TRUE(shell.set_outer_position(window_labels::kPet, pet));
    // Counted after the pet has moved, so that just the events sent by place itself are measured.
    const auto before = events.size();
    EXPECT_TRUE(place(shell, neighbours));
    auto emitted = events.all();
    EXPECT_EQ(emitted.size(), before + 1);
    json::Value event;
    // Guards back() against an empty list; with a wrong count the event stays null and the
    // caller's comparison fails as well.
    if (emitted.size() == before + 1) {
      EXPECT_EQ(emitted.back().target, "bubble");
      EXPECT_EQ(emitted.back().event, "bubble-anchor");
      // The trip through text turns the payload into a json::Value that can be compared with
      // anchor_event's.
      event = json::Value::parse(emitted.back().payload.dump());
    }
    return {*shell.outer_position(window_labels::kBubble), event};
  }

  platform::sim::Shell shell{platform::Folders{}};
  quimbly::testing::PageLog events{shell};
};

// The expected payload: x is the distance from the bubble's left edge to the pet's centre, and
// maxHeight the room on the chosen side, capped at 650, both in logical pixels.
json::Value anchor_event(const char* side, double x, int max_height) {
  return {{"maxHeight", max_height}, {"side", side}, {"x", x}};
}

TEST_F(BubblePlacement, ThePetAtEachEdgeAndCornerOfTheScreen) {
  // Pet 192 × 208, bubble 320 × 140, work area (0, 30) 1920 × 1050.
  struct Case {
    const char* where;
    platform::PhysicalPosition pet;
    platform::PhysicalPosition bubble;
    json::Value event;
  };
  // At the top nothing is free above, so the bubble goes to 30 + 208 = 238, and the 842 pixels
  // left below are reported as 650. In the middle row 436 - 30 = 406 pixels above are enough for
  // the 340 needed, so above wins although below has 436. At the right x is held at 1920 - 320 =
  // 1600, and the pet's centre at 1824 gives 224.
  const Case cases[] = {
      {"top left", {0, 30}, {0, 238}, anchor_event("below", 96, 650)},
      {"top", {864, 30}, {800, 238}, anchor_event("below", 160, 650)},
      {"top right", {1728, 30}, {1600, 238}, anchor_event("below", 224, 650)},
      {"left", {0, 436}, {0, 296}, anchor_event("above", 96, 406)},
      {"middle", {864, 436}, {800, 296}, anchor_event("above", 160, 406)},
      {"right", {1728, 436}, {1600, 296}, anchor_event("above", 224, 406)},
      {"bottom left", {0, 872}, {0, 732}, anchor_event("above", 96, 650)},
      {"bottom", {864, 872}, {800, 732}, anchor_event("above", 160, 650)},
      {"bottom right", {1728, 872}, {1600, 732}, anchor_event("above", 224, 650)},
      {"half off the left edge", {-96, 436}, {0, 296}, anchor_event("above", 0, 406)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto [bubble, event] = place_with_pet_at(c.pet);
    EXPECT_EQ(bubble, c.bubble);
    EXPECT_EQ(event, c.event);
  }
}

TEST_F(BubblePlacement, OnADisplayOfScaleTwoTheRoomAndTheEventAreLogical) {
  shell.set_displays({{.name = "hidpi", .size = {3840, 2160}, .work_position = {0, 60}, .work_size = {3840, 2100},
                       .scale_factor = 2, .is_primary = true}});
  // The windows are made anew because their logical sizes must now count double: the pet covers
  // 384 × 416 physical pixels.
  make_windows();
  ASSERT_EQ(shell.inner_size(window_labels::kBubble), (platform::PhysicalSize{640, 280}));
  // 440 physical pixels above the pet are less than 340 logical ones: below, 1244 / 2 pixels of room.
  auto [bubble, event] = place_with_pet_at({1728, 500});
  // The pet's centre is 1728 + 192 = 1920, so x = 1920 - 320 = 1600 in physical pixels, while the
  // event carries 320 / 2 = 160. The top is the pet's bottom edge, 500 + 416 = 916.
  EXPECT_EQ(bubble, (platform::PhysicalPosition{1600, 916}));
  EXPECT_EQ(event, anchor_event("below", 160, 622));
  // 740 physical pixels above are enough (680 needed): above, its room 740 / 2 logical.
  auto [higher, above] = place_with_pet_at({1728, 800});
  EXPECT_EQ(higher, (platform::PhysicalPosition{1600, 520}));
  EXPECT_EQ(above, anchor_event("above", 160, 370));
}

TEST_F(BubblePlacement, ThePetOnTheSecondDisplayUsesThatWorkArea) {
  shell.set_displays({{.name = "one", .size = {1920, 1080}, .work_size = {1920, 1080}, .is_primary = true},
                      {.name = "two", .position = {1920, 0}, .size = {1280, 1024}, .work_position = {1920, 0},
                       .work_size = {1280, 1024}}});
  make_windows();
  auto [bubble, event] = place_with_pet_at({3100, 500});
  // Centring would give 3196 - 160 = 3036, but the second display ends at 3200, so x stops at 3200
  // - 320 = 2880 and the offset becomes 3196 - 2880 = 316.
  EXPECT_EQ(bubble, (platform::PhysicalPosition{2880, 360}));
  EXPECT_EQ(event, anchor_event("above", 316, 500));
}

TEST_F(BubblePlacement, StandsAboveAVisibleClockNotOverIt) {
  platform::WindowConfig clock;
  clock.label = std::string(window_labels::kClock);
  clock.url = "plain.html";
  clock.size = {100, 60};
  clock.decorations = false;
  ASSERT_TRUE(shell.create_window(clock));
  // The clock is centred over the pet at x = 960 and spans 520 to 580, so a bubble placed from the
  // pet alone, at 460 to 600, would cover it.
  ASSERT_TRUE(shell.set_outer_position(window_labels::kClock, {910, 520}));

  // Hidden, the clock does not count.
  ASSERT_TRUE(shell.hide(window_labels::kClock));
  EXPECT_EQ(place_with_pet_at({864, 600}).first, (platform::PhysicalPosition{800, 460}));

  ASSERT_TRUE(shell.show(window_labels::kClock));
  auto [bubble, event] = place_with_pet_at({864, 600});
  // Now the clock's top counts instead of the pet's: 520 - 140 = 380, and the room shrinks to 520
  // - 30 = 490.
  EXPECT_EQ(bubble, (platform::PhysicalPosition{800, 380}));
  EXPECT_EQ(event, anchor_event("above", 160, 490));

  // A full face (50 × 50) counts, centred in the clock window, instead of the whole window.
  const Given face({.clock_face = platform::PhysicalSize{50, 50}});
  // The face's top lies (60 - 50) / 2 = 5 pixels below the window's, at 525, hence 525 - 140 =
  // 385.
  EXPECT_EQ(place_with_pet_at({864, 600}, face).first, (platform::PhysicalPosition{800, 385}));
}

TEST_F(BubblePlacement, APetWindowGrownForHeldFilesCentresTheBubbleOnThePetNotTheWindow) {
  // The window grew to the left and up to show a pile; the pet's own cell is at its lower right.
  ASSERT_TRUE(shell.set_inner_size(window_labels::kPet, {600, 400}));
  const Given held({.held_pet = platform::PhysicalRect{992, 792, 192, 208}});
  auto [bubble, event] = place_with_pet_at({600, 600}, held);
  // The cell's centre is 992 + 96 = 1088, so x = 1088 - 160 = 928, and y = 792 - 140 = 652. The
  // window would give the centre 900 and the top 600, as the last check shows.
  EXPECT_EQ(bubble, (platform::PhysicalPosition{928, 652}));
  EXPECT_EQ(event, anchor_event("above", 160, 650));
  // Without the cell the whole window counts.
  EXPECT_EQ(place_with_pet_at({600, 600}).first, (platform::PhysicalPosition{740, 460}));
}

// An open panel that is not centred makes placement reckon with a larger bubble. A centred one
// holds the bubble where it is: place still succeeds, but neither moves it nor sends an anchor
// event.
TEST_F(BubblePlacement, TheClipboardPanelSizesOrHoldsTheBubble) {
  const Given open({.panel_active = true, .panel_centered = false});
  // 448 × 340 instead of 320 × 140: above, since 436 - 30 ≥ 340; centred on the pet.
  EXPECT_EQ(place_with_pet_at({864, 436}, open).first, (platform::PhysicalPosition{736, 96}));

  const Given centred({.panel_active = true, .panel_centered = true});
  // A position placement would not choose for this pet, so that any move shows up.
  ASSERT_TRUE(shell.set_outer_position(window_labels::kBubble, {5, 5}));
  const auto before = events.size();
  EXPECT_TRUE(place(shell, centred));
  EXPECT_EQ(shell.outer_position(window_labels::kBubble), (platform::PhysicalPosition{5, 5}));
  EXPECT_EQ(events.size(), before);
}

// A missing pet window is no error for place: it reports success, leaves the bubble alone and
// sends nothing. Callers therefore can't tell from the result that a placement took place.
TEST_F(BubblePlacement, WithoutThePetNothingMoves) {
  ASSERT_TRUE(shell.set_outer_position(window_labels::kBubble, {5, 5}));
  ASSERT_TRUE(shell.destroy(window_labels::kPet));
  EXPECT_TRUE(place(shell));
  EXPECT_EQ(shell.outer_position(window_labels::kBubble), (platform::PhysicalPosition{5, 5}));
  EXPECT_EQ(events.size(), 0u);
}

}  // namespace
}  // namespace quimbly::chat::bubble_position
