/*
 * Checks the texts made from a moment and the test clock, whose time moves only when a test
 * advances it. The waiting tests put a wait on a second thread, and those that rely on a deadline
 * confirm that the wait has begun before they advance, since the deadline is counted from that
 * point. Results written by a waiter are read after its join, which makes them visible without a
 * lock.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace quimbly::clock {
namespace {

TEST(ClockTexts, DayAndTimeFollowTheOffset) {
  // 2026-03-01T23:30:00Z
  const std::int64_t at = 1'772'407'800'000;
  EXPECT_EQ(day_text(at, 0), "2026-03-01");
  EXPECT_EQ(time_text(at, 0), "23:30");
  // The offset is in seconds: 23:30 plus 8 hours is 07:30 on the next day.
  EXPECT_EQ(day_text(at, 8 * 3600), "2026-03-02");
  EXPECT_EQ(time_text(at, 8 * 3600), "07:30");
  EXPECT_EQ(day_text(at, -10 * 3600), "2026-03-01");
  EXPECT_EQ(time_text(at, -10 * 3600), "13:30");
  // Before 1970 and across a leap day.
  EXPECT_EQ(day_text(-1, 0), "1969-12-31");
  // One millisecond before 1970 must round down; dividing towards zero would give 00:00.
  EXPECT_EQ(time_text(-1, 0), "23:59");
  EXPECT_EQ(day_text(951'782'400'000, 0), "2000-02-29");
}

TEST(TestClock, AWaitEndsWhenTimeMovesPastTheDeadlineFixedWhenItBegan) {
  TestClock clock;
  clock.advance(std::chrono::hours(1));  // before the wait: does not count towards it
  std::mutex mutex;
  std::condition_variable cv;
  bool woke_by_deadline = false;
  testing::Thread waiter([&] {
    std::unique_lock lock(mutex);
    // The condition never holds, so a false return can only mean that the deadline passed.
    woke_by_deadline = !clock.wait_for(lock, cv, std::chrono::seconds(5), [] { return false; });
  });
  // Advancing before the wait began would push its deadline out of reach and leave the join
  // hanging.
  ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
  clock.advance(std::chrono::seconds(4));
  // Not due yet: a waiter leaves only when its condition holds or its deadline passes.
  EXPECT_TRUE(clock.await_waiters(1, std::chrono::milliseconds(0)));
  // 4 + 1 reaches the 5 seconds exactly, which is enough to end the wait.
  clock.advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_TRUE(woke_by_deadline);
}

TEST(TestClock, WaitsOnOneConditionVariableAreCountedAndWokenApart) {
  TestClock clock;
  const std::int64_t start = clock.now_ms();
  std::mutex mutex;
  std::condition_variable cv;
  std::int64_t first_woke_at = 0, second_woke_at = 0;
  testing::Thread first([&] {
    std::unique_lock lock(mutex);
    clock.wait_until(lock, cv, start + 1000, [] { return false; });
    first_woke_at = clock.now_ms();
  });
  testing::Thread second([&] {
    std::unique_lock lock(mutex);
    clock.wait_for(lock, cv, std::chrono::seconds(2), [] { return false; });
    second_woke_at = clock.now_ms();
  });
  ASSERT_TRUE(clock.await_waiters(2, testing::kWaitBound));
  clock.advance(std::chrono::seconds(1));
  // Joined before the next advance, so that the first thread cannot read the later time.
  first.join();
  EXPECT_TRUE(clock.await_waiters(1, std::chrono::milliseconds(0)));  // the second still waits
  clock.advance(std::chrono::seconds(1));
  second.join();
  EXPECT_EQ(first_woke_at, start + 1000);
  EXPECT_EQ(second_woke_at, start + 2000);
  EXPECT_FALSE(clock.await_waiters(1, std::chrono::milliseconds(0)));
}

TEST(TestClock, WaitEndsEarlyWhenTheConditionHolds) {
  TestClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  bool result = false;
  testing::Thread waiter([&] {
    std::unique_lock lock(mutex);
    result = clock.wait_for(lock, cv, std::chrono::hours(1), [&] { return stop; });
  });
  {
    std::lock_guard guard(mutex);
    // Set under the mutex, so the waiter either sees it on its first check or is already waiting
    // when the notification comes.
    stop = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace quimbly::clock
