#include "base/clock.h"

#include <thread>

#include <gtest/gtest.h>

namespace quimbly::clock {
namespace {

TEST(ClockTexts, DayAndTimeFollowTheOffset) {
  // 2026-03-01T23:30:00Z
  const std::int64_t at = 1'772'407'800'000;
  EXPECT_EQ(day_text(at, 0), "2026-03-01");
  EXPECT_EQ(time_text(at, 0), "23:30");
  EXPECT_EQ(day_text(at, 8 * 3600), "2026-03-02");
  EXPECT_EQ(time_text(at, 8 * 3600), "07:30");
  EXPECT_EQ(day_text(at, -10 * 3600), "2026-03-01");
  EXPECT_EQ(time_text(at, -10 * 3600), "13:30");
  // Before 1970 and across a leap day.
  EXPECT_EQ(day_text(-1, 0), "1969-12-31");
  EXPECT_EQ(time_text(-1, 0), "23:59");
  EXPECT_EQ(day_text(951'782'400'000, 0), "2000-02-29");
}

TEST(TestClock, WaitersWakeWhenTimeMovesPastTheirDeadline) {
  TestClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool woke_by_deadline = false;
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    waiting = true;
    bool done = clock.wait_for(lock, cv, std::chrono::seconds(5), [] { return false; });
    woke_by_deadline = !done;
  });
  while (!waiting) std::this_thread::yield();
  clock.advance(std::chrono::seconds(4));
  clock.advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_TRUE(woke_by_deadline);
}

TEST(TestClock, WaitEndsEarlyWhenTheConditionHolds) {
  TestClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  bool result = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    result = clock.wait_for(lock, cv, std::chrono::hours(1), [&] { return stop; });
  });
  {
    std::lock_guard guard(mutex);
    stop = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace quimbly::clock
