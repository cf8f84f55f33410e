// The clock window's animated resize as frames applied through the in-memory shell, moved by the test
// clock; the overlay hints.
#include "native/clock_window.h"

#include <gtest/gtest.h>

#include "platform/sim/shell.h"
#include "testing/wait.h"

namespace quimbly::native {
namespace {

// A frame as the shell recorded it.
Frame frame_of(const std::pair<platform::LogicalPosition, platform::LogicalSize>& set) {
  return {set.first.x, set.first.y, set.second.width, set.second.height};
}

class ClockWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 100 × 100 centred on the 1920 × 1080 display: centre (960, 540).
    ASSERT_TRUE(shell.create_window({.label = "clock", .size = {100, 100}}));
  }

  std::vector<Frame> frames() const {
    std::vector<Frame> out;
    const std::optional<platform::sim::Window> window = shell.window("clock");
    for (const auto& set : window->frames) out.push_back(frame_of(set));
    return out;
  }

  // Moves the clock 17 ms at a time (a little more than a frame's time, so each move brings one
  // frame) `ticks` times, applying each posted frame.
  void run_ticks(int ticks) {
    for (int tick = 0; tick < ticks; ++tick) {
      ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
      clock.advance(std::chrono::milliseconds(17));
      testing::eventually([&] { return shell.pump() > 0; });
    }
  }

  platform::sim::Shell shell{platform::Folders{}};
  clock::TestClock clock;
  ClockAnimation animation{shell, clock};
};

TEST(ClockEasing, GrowingOvershootsAndShrinkingDoesNot) {
  EXPECT_NEAR(clock_easing(true, 0), 0, 1e-12);
  EXPECT_DOUBLE_EQ(clock_easing(true, 1), 1);
  EXPECT_DOUBLE_EQ(clock_easing(false, 0), 0);
  EXPECT_DOUBLE_EQ(clock_easing(false, 1), 1);
  double grow_peak = 0;
  double previous = 0;
  for (int i = 1; i <= 100; ++i) {
    const double t = i / 100.0;
    grow_peak = std::max(grow_peak, clock_easing(true, t));
    EXPECT_GE(clock_easing(false, t), previous);
    EXPECT_LE(clock_easing(false, t), 1);
    previous = clock_easing(false, t);
  }
  EXPECT_GT(grow_peak, 1.02);
  EXPECT_LT(grow_peak, 1.2);
}

TEST(ClockFrame, KeepsTheCentreRoundsAndNeverGoesBelowTwo) {
  const Frame from{910, 490, 100, 100};
  EXPECT_EQ(clock_frame(from, 301, 40, 1), (Frame{810, 520, 301, 40}));  // 960 - 150.5 rounds away
  EXPECT_EQ(clock_frame(from, 300, 300, 0.5), (Frame{860, 440, 200, 200}));
  EXPECT_EQ(clock_frame(from, 1, 0, 1), (Frame{959, 539, 2, 2}));
  EXPECT_EQ(clock_frame(from, 300, 300, 0), from);
}

TEST_F(ClockWindowTest, NoDurationJumpsToTheTargetWithCornersOfHalfItsHeight) {
  animation.companion_clock_resize("clock", true, 300, 80, 0);
  EXPECT_EQ(frames(), (std::vector<Frame>{{810, 500, 300, 80}}));
  EXPECT_EQ(shell.window("clock")->corner_radius, 40);
  EXPECT_EQ(*shell.inner_size("clock"), (platform::PhysicalSize{300, 80}));
  EXPECT_EQ(*shell.outer_position("clock"), (platform::PhysicalPosition{810, 500}));

  animation.companion_clock_resize("clock", false, 0, 1, -1);
  EXPECT_EQ(frames().back(), (Frame{959, 539, 2, 2}));
  EXPECT_EQ(shell.window("clock")->corner_radius, 1);  // at least 1

  animation.companion_clock_resize("", true, 300, 80, 0);  // no window: nothing
  animation.companion_clock_resize("gone", true, 300, 80, 0);
  EXPECT_EQ(frames().size(), 2u);
}

TEST_F(ClockWindowTest, GrowingPassesTheTargetThenSettlesOnIt) {
  const Frame target{810, 390, 300, 300};
  animation.companion_clock_resize("clock", true, 300, 300, 0.3);
  run_ticks(18);  // 0.3 s reached at 18 × 17 ms
  const std::vector<Frame> seen = frames();
  EXPECT_EQ(seen.size(), 18u);
  double widest = 0;
  for (const Frame& frame : seen) {
    widest = std::max(widest, frame.width);
    EXPECT_NEAR(frame.x + frame.width / 2, 960, 1);
    EXPECT_NEAR(frame.y + frame.height / 2, 540, 1);
  }
  EXPECT_GT(widest, 300);
  EXPECT_EQ(seen.back(), target);
  EXPECT_EQ(shell.window("clock")->corner_radius, 150);
  EXPECT_FALSE(clock.await_waiters(1, std::chrono::milliseconds(0)));  // the timer has ended
}

TEST_F(ClockWindowTest, ShrinkingNeverPassesTheTarget) {
  const Frame target{935, 515, 50, 50};
  animation.companion_clock_resize("clock", false, 50, 50, 0.2);
  run_ticks(12);
  EXPECT_EQ(frames().back(), target);
  EXPECT_FALSE(clock.await_waiters(1, std::chrono::milliseconds(0)));
  double previous = 100;
  for (const Frame& frame : frames()) {
    EXPECT_GE(frame.width, 50);
    EXPECT_LE(frame.width, previous);
    previous = frame.width;
  }
}

TEST_F(ClockWindowTest, ANewResizeOrASettleStopsTheRunningAnimation) {
  animation.companion_clock_resize("clock", true, 300, 300, 1.0);
  run_ticks(3);
  const Frame reached = frames().back();
  EXPECT_GT(reached.width, 100);
  // One more frame falls due (posted or not yet, never applied) when the new resize comes.
  ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
  clock.advance(std::chrono::milliseconds(17));
  animation.companion_clock_resize("clock", false, 40, 40, 0);
  shell.pump();
  const std::vector<Frame> seen = frames();
  // The jump started from the frame reached, about the same centre; the old frame was dropped.
  EXPECT_EQ(seen.back(), clock_frame(reached, 40, 40, 1));
  EXPECT_EQ(seen.size(), 4u);

  animation.companion_clock_resize("clock", true, 200, 200, 1.0);
  ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
  animation.companion_clock_settle("clock");
  EXPECT_FALSE(clock.await_waiters(1, std::chrono::milliseconds(0)));
  EXPECT_EQ(shell.window("clock")->corner_radius, 20);
  animation.companion_clock_settle("");
}

TEST_F(ClockWindowTest, OverlayHints) {
  ASSERT_TRUE(companion_overlay_window(shell, "clock"));
  EXPECT_TRUE(shell.window("clock")->overlay);
  EXPECT_TRUE(companion_overlay_window(shell, ""));
  EXPECT_EQ(companion_overlay_window(shell, "gone"), Status(fail("no window `gone`")));
}

}  // namespace
}  // namespace quimbly::native
