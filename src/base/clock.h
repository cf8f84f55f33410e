// The one source of time for everything that stamps or waits.
//
// Production code takes a `Clock&` (the system's is platform::linux_::system_clock()); tests pass a `TestClock` and move it instead of sleeping. Waiting
// goes through the clock too, so that a background loop parked on a condition variable wakes when a
// test moves time past its deadline. All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quimbly::clock {

class Clock {
 public:
  virtual ~Clock() = default;

  // Now, in Unix milliseconds.
  virtual std::int64_t now_ms() const = 0;

  // Milliseconds since some fixed instant, never going back when the wall clock is set: for spans that
  // must last as long as they say (an undo window). A clock whose time only moves forward (a test's)
  // may give its now_ms().
  virtual std::int64_t steady_ms() const { return now_ms(); }

  // Offset of local time from UTC at the instant `at_ms`, in seconds (east positive).
  virtual std::int64_t utc_offset_seconds(std::int64_t at_ms) const = 0;

  // Blocks on `cv` (whose mutex `lock` holds) until `done()` is true or the clock reaches
  // `deadline_ms`. Returns done(). Spurious wake-ups are handled here.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          std::int64_t deadline_ms, const std::function<bool()>& done) = 0;

  // Same, with the deadline `timeout` after the time at which the wait begins.
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    return wait_until(lock, cv, now_ms() + timeout.count(), done);
  }
};

// A clock that stands still until a test moves it; local time is UTC plus a fixed offset.
//
// A wait registers with the clock, under the lock that moves take, before it looks at its condition;
// a relative wait fixes its deadline there too. So a move either comes before a wait is registered
// (and does not count towards it) or after (and wakes it). A test that moves the clock for a wait on
// another thread first waits until that wait is registered (`await_waiters`).
class TestClock final : public Clock {
 public:
  explicit TestClock(std::int64_t start_ms = 1'767'225'600'000 /* 2026-01-01T00:00:00Z */,
                     std::int64_t utc_offset_seconds = 0);

  std::int64_t now_ms() const override;
  std::int64_t utc_offset_seconds(std::int64_t at_ms) const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadline_ms,
                  const std::function<bool()>& done) override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds timeout,
                const std::function<bool()>& done) override;

  // Moves time forward and wakes every waiter so it can look at its deadline.
  void advance(std::chrono::milliseconds by);
  void set(std::int64_t now_ms);
  void set_utc_offset(std::int64_t seconds);

  // Blocks until at least `count` waits are registered, or `bound` of real time has passed; returns
  // whether they are.
  bool await_waiters(std::size_t count, std::chrono::milliseconds bound);

 private:
  // Registers a wait on `cv` and returns its deadline: `deadline_ms`, or `timeout` after now.
  std::int64_t enter(std::condition_variable& cv, std::int64_t deadline_ms, std::optional<std::chrono::milliseconds> timeout);
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadline_ms,
            const std::function<bool()>& done);
  void wake_all();

  mutable std::mutex mutex_;
  std::condition_variable entered_;
  std::int64_t now_ms_;
  std::int64_t offset_seconds_;
  // One entry per wait under way; several may share a condition variable.
  std::multiset<std::condition_variable*> waiters_;
};

// Calendar day "%Y-%m-%d" and clock time "%H:%M" of `at_ms` in the clock's local time.
std::string local_day(const Clock& clock, std::int64_t at_ms);
std::string local_time(const Clock& clock, std::int64_t at_ms);

// Same, for a UTC offset given directly.
std::string day_text(std::int64_t at_ms, std::int64_t utc_offset_seconds);
std::string time_text(std::int64_t at_ms, std::int64_t utc_offset_seconds);

}  // namespace quimbly::clock
