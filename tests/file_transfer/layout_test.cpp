// The holding area's geometry as numbers, against values worked out by hand: where piles hang, the
// group of pet and piles, the window rectangle, the work area a point belongs to and the group clamp.
#include "file_transfer/layout.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace quimbly::file_transfer::layout {
namespace {

// Wraps a bare list as the document shape the layout functions read, so the cases can spell only
// the list; `.value()` expects the text to parse.
json::Value items(const char* text) { return json::Value{{"state", {{"items", json::parse(text).value()}}}}; }

// Compares field by field with gtest's tolerance of a few units in the last place, since sums such
// as 0.1 × 208 − 4 = 16.8 need not come out exact in binary. A NaN in either rectangle fails.
void expect_rect(const Rect& actual, const Rect& expected) {
  EXPECT_DOUBLE_EQ(actual.x, expected.x);
  EXPECT_DOUBLE_EQ(actual.y, expected.y);
  EXPECT_DOUBLE_EQ(actual.width, expected.width);
  EXPECT_DOUBLE_EQ(actual.height, expected.height);
}

// The first pile overlaps the body's side by 24 points and the next two step outwards by 84. For
// size 160 and the whole cell that gives 160 − 24 = 136, then 220 and 304 on the right, and −40,
// then −124 on the left.
TEST(LayoutTest, PilesHangApartFromTheTopOfTheBodyOnEitherSide) {
  struct Case {
    const char* name;
    const char* items;
    // Fractions of the pet's cell, not points: x 0.25 and width 0.5 at size 192 put the body from
    // 48 to 144, so the first pile on the right hangs at 144 − 24 = 120.
    Rect body;
    std::uint32_t size;
    Side side;
    // Each pile's offset from the pet's anchor, keyed by item id. An entry without a string id
    // takes up a place but gets no key here.
    const char* positions;
    // Covers the body and the piles, with a margin round the piles: 4 above, 72 right of a pile's
    // x and 8 left of it. Two piles on the left thus start at −124 − 8 = −132 and end at the
    // body's edge, 160, which makes 292. With nothing held there is no margin.
    Rect group;
  };
  // The cell is 192 × 208, so the height follows from the size by that ratio. The groups below add
  // 4 to it for the margin above the piles.
  const double h160 = 160 * 208.0 / 192.0;  // 173.33…
  const Case cases[] = {
      {"two items, whole cell", R"([{"id":"A"},{"id":"B"}])", kWholeCell, 160, Side::right,
       R"({"A":{"x":136.0,"y":0.0},"B":{"x":220.0,"y":0.0}})", {0, -4, 292, h160 + 4}},
      {"an item without an id still counts", R"([{"paths":[]},{"id":"C"}])", kWholeCell, 160, Side::right,
       R"({"C":{"x":220.0,"y":0.0}})", {0, -4, 292, h160 + 4}},
      {"a repeated id takes the later place", R"([{"id":"A"},{"id":7},{"id":"A"}])", kWholeCell, 160, Side::right,
       R"({"A":{"x":304.0,"y":0.0}})", {0, -4, 376, h160 + 4}},
      {"from the fourth on, stacked on the third", R"([{"id":"A"},{"id":"B"},{"id":"C"},{"id":"D"},{"id":"E"}])",
       kWholeCell, 160, Side::right,
       R"({"A":{"x":136.0,"y":0.0},"B":{"x":220.0,"y":0.0},"C":{"x":304.0,"y":0.0},"D":{"x":308.0,"y":4.0},"E":{"x":312.0,"y":8.0}})",
       {0, -4, 384, h160 + 4}},
      {"a narrower body", R"([{"id":"A"}])", {0.25, 0.1, 0.5, 0.8}, 192, Side::right, R"({"A":{"x":120.0,"y":20.8}})",
       {48, 16.8, 144, 170.4}},
      {"two items on the left", R"([{"id":"A"},{"id":"B"}])", kWholeCell, 160, Side::left,
       R"({"A":{"x":-40.0,"y":0.0},"B":{"x":-124.0,"y":0.0}})", {-132, -4, 292, h160 + 4}},
      {"a narrower body, on the left", R"([{"id":"A"}])", {0.25, 0.1, 0.5, 0.8}, 192, Side::left,
       R"({"A":{"x":8.0,"y":20.8}})", {0, 16.8, 144, 170.4}},
      {"nothing held", R"([])", kWholeCell, 192, Side::left, R"({})", {0, 0, 192, 208}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value document = items(c.items);
    // Compared as text, so the order of the keys and the form of the numbers (136.0, not 136)
    // count too.
    EXPECT_EQ(json::compact(attachments(document, c.body, c.size, c.side)), c.positions);
    expect_rect(group_bounds(document, c.body, c.size, c.side), c.group);
  }
  // A document of the wrong shape gives no positions rather than an error, whether `items` is not
  // a list or the document is not an object.
  EXPECT_EQ(attachments(json::Value{{"state", {{"items", "no"}}}}, kWholeCell, 160), json::Value::object());
  EXPECT_EQ(attachments(json::Value::array(), kWholeCell, 160), json::Value::object());
  // The bare 7 counts as well: the count goes by places in the list, matching how positions are
  // given out.
  EXPECT_EQ(pile_count(items(R"([{"id":"A"},7])")), 2u);
  EXPECT_EQ(pile_count(json::Value::array()), 0u);
}

// Where the pet stands in its work area, and the side its piles hang on. A pet of size 160 whose body is
// its whole cell: n piles on the right reach 136 + 84 × min(n − 1, 2) + 4 × max(n − 3, 0) + 72 right of
// its anchor, on the left 48 + the same outward step left of it.
TEST(LayoutTest, PilesHangOnTheRightUnlessTheWorkAreaLacksRoomThere) {
  struct Case {
    const char* name;
    std::size_t count;
    // Only the horizontal place is passed, because the choice of side depends on the room to the
    // left and right alone.
    double anchor_x;
    Rect area;
    Side expected;
  };
  const Rect screen{0, 0, 1280, 800};
  // Starts at x = 1280, so a result that measured from zero instead of from the area's own edges
  // would show up in the cases using it.
  const Rect second{1280, 0, 1920, 1080};
  // Right wins whenever the piles fit there. Otherwise left is taken, and when neither side fits
  // the roomier one wins, with a tie going right. In the 400-point area a pet at 120 has 120 free
  // on both sides; at 200 it has 40 on the right and 200 on the left, still short of the 216
  // needed.
  const Case cases[] = {
      {"three piles, the pet in the middle", 3, 500, screen, Side::right},
      {"three piles, the last card just on the screen", 3, 904, screen, Side::right},  // 904 + 376 = 1280
      {"three piles, one point more", 3, 905, screen, Side::left},
      {"three piles, the pet at the right edge", 3, 1120, screen, Side::left},
      {"three piles, the pet at the left edge", 3, 0, screen, Side::right},
      {"one pile, just on the screen", 1, 1072, screen, Side::right},  // 1072 + 208 = 1280
      {"one pile, one point more", 1, 1073, screen, Side::left},
      {"nothing held at the right edge", 0, 1120, screen, Side::right},
      {"a second display, its right edge", 3, 3040, second, Side::left},
      {"a second display, its left edge", 3, 1280, second, Side::right},
      {"no room either side: more on the right", 3, 100, {0, 0, 400, 800}, Side::right},
      {"no room either side: more on the left", 3, 200, {0, 0, 400, 800}, Side::left},
      {"no room either side: as much on both", 3, 120, {0, 0, 400, 800}, Side::right},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(side_for(c.count, kWholeCell, 160, c.anchor_x, c.area), c.expected);
  }
  // The body's place in the cell counts: a body in the cell's left half leaves more room on the right.
  EXPECT_EQ(side_for(1, {0, 0, 0.5, 1}, 160, 1152, screen), Side::right);  // 1152 + 56 + 72 = 1280
  // One point further the pile would end at 1153 + 128 = 1281, past the screen.
  EXPECT_EQ(side_for(1, {0, 0, 0.5, 1}, 160, 1153, screen), Side::left);
  EXPECT_EQ(side_from(json::Value("left")), Side::left);
  EXPECT_EQ(side_from(json::Value("right")), Side::right);
  // A value that is not a string falls back to the right, the same side used when nothing is held.
  EXPECT_EQ(side_from(json::Value(7)), Side::right);
}

// The rectangle is the union of the pet's cell and the padded regions, rounded outwards and cut to
// the displays. The pet alone at 100.4 spans to 292.4, so it becomes 100 to 293, a width of 193.
TEST(LayoutTest, TheViewportShowsThePetAndPaddedRegionsOnTheDisplays) {
  struct Case {
    const char* name;
    // Relative to the pet's anchor: with the anchor at 500, a panel at x = 10 padded by 24 starts
    // at 510 − 24 = 486.
    std::vector<Rect> regions;
    double ax, ay;
    // The bounds the result is cut to. A pet wholly outside still leaves one point at the nearest
    // edge, such as x = 1279 on a 1280-wide screen.
    Rect all;
    Rect expected;
  };
  // Far larger than any case that uses it, so those cases show padding and rounding without the
  // cut.
  const Rect large{-5000, -5000, 20000, 20000};
  const Rect screen{0, 0, 1280, 800};
  const Case cases[] = {
      {"the pet alone, rounded outwards", {}, 100.4, 200.6, large, {100, 200, 193, 209}},
      {"a panel is padded 24/22/24/28", {{10, 20, 200, 80}}, 500, 300, large, {486, 298, 248, 210}},
      {"a tall narrow region is padded 12", {{200, 0, 150, 200}}, 500, 300, large, {500, 288, 362, 224}},
      {"a wide low region is padded 12", {{0, -70, 300, 60}}, 500, 300, large, {488, 218, 324, 290}},
      {"pet at the right edge", {}, 1200, 100, screen, {1200, 100, 80, 208}},
      {"pet past the right edge", {}, 1400, 100, screen, {1279, 100, 1, 208}},
      {"pet at the bottom edge", {}, 100, 700, screen, {100, 700, 192, 100}},
      {"pet past the top-left corner", {}, -300, -400, screen, {0, 0, 1, 1}},
      {"a region too close to the corner for its padding", {{-10, -10, 20, 20}}, 5, 5, screen, {0, 0, 197, 213}},
      {"pet at the bottom-right corner", {}, 1180, 700, screen, {1180, 700, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_rect(viewport(c.regions, c.all, c.ax, c.ay, 192), c.expected);
  }
}

// Whatever the numbers, the window rectangle is whole, finite and at least a point wide and high: a
// region that is not finite is left out, an anchor that is not a number stands at the union's corner, and
// no sum overflows.
TEST(LayoutTest, TheViewportIsFiniteWhateverTheInputs) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kMax = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    std::vector<Rect> regions;
    double ax, ay;
    Rect all;
    std::optional<Rect> expected;  // none: only finite and at least 1 × 1
  };
  const Rect screen{0, 0, 1280, 800};
  // Where an exact rectangle is given, the bad value must affect only its own part: an infinite x
  // pins the window to the right edge while y stays 300, and a NaN region leaves the finite one
  // beside it in force.
  const Case cases[] = {
      {"a region with a NaN width is left out", {{10, 20, kNaN, 80}}, 500, 300, screen, Rect{500, 300, 192, 208}},
      {"a region at infinity is left out", {{kInf, 0, 10, 10}, {-kInf, 0, 10, 10}}, 500, 300, screen,
       Rect{500, 300, 192, 208}},
      {"a region with an infinite height is left out", {{0, 0, 10, -kInf}}, 500, 300, screen, Rect{500, 300, 192, 208}},
      {"the finite regions still count", {{kNaN, 0, 1, 1}, {10, 20, 200, 80}}, 500, 300, screen,
       Rect{486, 298, 248, 210}},
      {"an anchor that is not a number stands at the corner", {}, kNaN, -kNaN, screen, Rect{0, 0, 192, 208}},
      {"an infinite anchor ends at the right edge", {}, kInf, 300, screen, Rect{1279, 300, 1, 208}},
      {"a minus-infinite anchor", {}, 300, -kInf, screen, Rect{300, 0, 192, 1}},
      {"regions whose sums overflow", {{kMax, kMax, kMax, kMax}, {-kMax, -kMax, kMax, kMax}}, 500, 300, screen,
       Rect{0, 0, 1280, 800}},
      {"an infinite union", {}, 500, 300, {-kInf, -kInf, kInf, kInf}, std::nullopt},
      {"a union that is not a number", {}, 500, 300, {kNaN, kNaN, kNaN, kNaN}, std::nullopt},
      {"a huge union and anchor", {{-kMax, 0, kMax, 10}}, kMax, -kMax, {-kMax, -kMax, kMax, kMax}, std::nullopt},
      {"nothing finite at all", {{kNaN, kNaN, kNaN, kNaN}}, kNaN, kInf, {kInf, kNaN, -kInf, kNaN}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rect got = viewport(c.regions, c.all, c.ax, c.ay, 192);
    for (double value : {got.x, got.y, got.width, got.height}) {
      // Needed beside the floor check, because infinity equals its own floor and would pass that
      // one.
      EXPECT_TRUE(std::isfinite(value)) << value;
      EXPECT_EQ(value, std::floor(value));
    }
    EXPECT_GE(got.width, 1);
    EXPECT_GE(got.height, 1);
    // The cases without an expected rectangle have bounds that are themselves infinite, NaN or
    // huge, so only the general rules above are held against them.
    if (c.expected) expect_rect(got, *c.expected);
  }
}

// Distance is measured to the area's rectangle, not its centre: (1200, 1000) lies 200 below the
// first area but only 80 left of the second, so the second is chosen.
TEST(LayoutTest, APointBelongsToTheAreaHoldingIt_OrTheNearest) {
  // A 1280 × 800 display with a 30-point panel, and to its right a display of scale 2 (3840 × 2160
  // pixels: 1920 × 1080 points) whose work area is all of it.
  const std::vector<Rect> areas = {{0, 30, 1280, 770}, {1280, 0, 1920, 1080}};
  struct Case {
    const char* name;
    double x, y;
    // An index into `areas`, so a case names the area instead of repeating its numbers.
    std::size_t area;
  };
  const Case cases[] = {
      {"inside the first", 100, 100, 0},
      {"on the shared edge: the first listed", 1280, 100, 0},
      {"inside the second", 2000, 900, 1},
      {"in the first display's panel: nearest is the first", 100, 10, 0},
      {"below the first display: nearest is the second", 1200, 1000, 1},
      {"far left", -500, 500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = choose_area(areas, c.x, c.y);
    // Must stop the test on an empty result, since the next lines dereference it.
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->area, areas[c.area]);
    // The union of the areas comes back whichever one is chosen. It starts at y = 0 because the
    // second area does, although the first starts at 30.
    EXPECT_EQ(chosen->all, (Rect{0, 0, 3200, 1080}));
  }
  // Equally near to two areas: the earlier.
  const std::vector<Rect> apart = {{0, 0, 100, 100}, {200, 0, 100, 100}};
  EXPECT_EQ(choose_area(apart, 150, 50)->area, apart[0]);
  // With no areas there is nothing to be nearest to, so the result is empty and callers must check
  // it before use.
  EXPECT_FALSE(choose_area({}, 0, 0));
}

// The position being moved is the pet's anchor, but the whole group must fit. The piles' right end
// stops the anchor at 1280 − 292 = 988, and the margin above them stops it at 30 + 4 = 34.
TEST(LayoutTest, TheGroupIsKeptInsideTheWorkArea) {
  // Pet of size 160 with two piles: group (0, −4, 292, 177.33…).
  const Rect group = group_bounds(items(R"([{"id":"A"},{"id":"B"}])"), kWholeCell, 160);
  const Area screen{0, 30, 1280, 770};
  struct Case {
    const char* name;
    Point position;
    Area area;
    // Multiplies the group but not the position or the area, which are already in the display's
    // pixels: 6400 − 2 × 292 = 5816.
    double scale;
    Point expected;
  };
  // Results are rounded to whole numbers, to the nearest: 626.67 becomes 627 and 1813.33 becomes
  // 1813. When the group cannot fit, the left and top edges win over the right and bottom.
  const Case cases[] = {
      {"inside: unchanged", {500, 300}, screen, 1, {500, 300}},
      {"past the left edge", {-50, 300}, screen, 1, {0, 300}},
      {"piles past the right edge", {1200, 300}, screen, 1, {988, 300}},
      {"piles above the top", {500, 20}, screen, 1, {500, 34}},
      {"past the bottom", {500, 700}, screen, 1, {500, 627}},  // 800 − 173.33 = 626.67
      {"top-left corner", {-10, -10}, screen, 1, {0, 34}},
      {"top-right corner", {1300, 0}, screen, 1, {988, 34}},
      {"bottom-left corner", {-10, 900}, screen, 1, {0, 627}},
      {"bottom-right corner", {2000, 2000}, screen, 1, {988, 627}},
      // Physical pixels of a display of scale 2 right of a 2560-pixel one: the group is twice as big.
      {"scale 2, bottom-right", {6500, 2100}, {2560, 0, 3840, 2160}, 2, {5816, 1813}},  // 2160 − 346.67
      {"scale 2, top-left", {2000, -100}, {2560, 0, 3840, 2160}, 2, {2560, 8}},
      {"group larger than the area: on its left and top edges", {50, 50}, {0, 0, 200, 100}, 1, {0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_group(c.position, c.area, group, c.scale), c.expected);
  }
}

// Unknown keys are ignored, but all four numbers must be present: a numeric string is refused, and
// so is an array of any length other than four.
TEST(LayoutTest, RectanglesReadFromObjectsOrArraysOfNumbers) {
  EXPECT_EQ(*rect_from(json::parse(R"({"x":1,"y":2.5,"width":3,"height":4,"other":"x"})").value()), (Rect{1, 2.5, 3, 4}));
  EXPECT_EQ(*rect_from(json::parse("[1,2,3,4]").value()), (Rect{1, 2, 3, 4}));
  for (const char* bad : {R"({"x":1,"y":2,"width":3})", R"({"x":1,"y":2,"width":3,"height":"4"})", "[1,2,3]", "[1,2,3,4,5]",
                          "7"}) {
    EXPECT_FALSE(rect_from(json::parse(bad).value())) << bad;
  }
  // Writing uses the object form with fractional numbers, even for whole values.
  EXPECT_EQ(json::compact(to_json({1, 2, 3, 4})), R"({"x":1.0,"y":2.0,"width":3.0,"height":4.0})");
}

}  // namespace
}  // namespace quimbly::file_transfer::layout
