/*
 * Implements a clock moved by hand and the conversion of Unix milliseconds to local day and time
 * texts. A wait registers its condition variable, then loops until its condition holds or the
 * clock reaches the deadline; a move changes the time under the clock's mutex and then notifies
 * the registered variables. That mutex is separate from the one the waiting caller holds. The
 * texts add the UTC offset before splitting into days, so the day changes at local midnight.
 */
#include "base/clock.h"

#include <ctime>

#include <fmt/format.h>

namespace quimbly::clock {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian), after Howard Hinnant's algorithm.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts day 0 to 0000-03-01, so that a leap day comes last in its year. 1970-01-01 becomes
  // 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1 January of 1969, and the
  // last step raises the year to 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Rounds down where the built-in division rounds towards zero: -1 ms over 1000 gives -1, not 0,
// and so belongs to the last second of 1969.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

TestClock::TestClock(std::int64_t start_ms, std::int64_t utc_offset_seconds)
    : now_ms_(start_ms), offset_seconds_(utc_offset_seconds) {}

std::int64_t TestClock::now_ms() const {
  std::lock_guard guard(mutex_);
  return now_ms_;
}

std::int64_t TestClock::utc_offset_seconds(std::int64_t) const {
  std::lock_guard guard(mutex_);
  return offset_seconds_;
}

bool TestClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::int64_t deadline_ms, const std::function<bool()>& done) {
  return wait(lock, cv, enter(cv, deadline_ms, std::nullopt), done);
}

bool TestClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  return wait(lock, cv, enter(cv, 0, timeout), done);
}

std::int64_t TestClock::enter(std::condition_variable& cv, std::int64_t deadline_ms,
                              std::optional<std::chrono::milliseconds> timeout) {
  {
    std::lock_guard guard(mutex_);
    if (timeout) deadline_ms = now_ms_ + timeout->count();
    waiters_.insert(&cv);
  }
  entered_.notify_all();
  return deadline_ms;
}

bool TestClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadline_ms,
                     const std::function<bool()>& done) {
  bool result = false;
  while (true) {
    // The condition is checked before the time, so one that holds at the deadline still counts as
    // met. It runs with the caller's lock held and the clock's mutex free, so it may itself ask
    // this clock for the time.
    if (done()) {
      result = true;
      break;
    }
    if (now_ms() >= deadline_ms) break;
    // The short real timeout covers a move of the clock that lands between the check above and the
    // wait below (its wake-up goes to a thread not waiting yet); no test depends on its length.
    cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  std::lock_guard guard(mutex_);
  // Erasing by iterator removes one entry; erasing by value would also drop the other waits that
  // share this variable.
  waiters_.erase(waiters_.find(&cv));
  return result;
}

bool TestClock::await_waiters(std::size_t count, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return entered_.wait_for(lock, bound, [&] { return waiters_.size() >= count; });
}

void TestClock::advance(std::chrono::milliseconds by) {
  {
    std::lock_guard guard(mutex_);
    now_ms_ += by.count();
  }
  wake_all();
}

void TestClock::set(std::int64_t now_ms) {
  {
    std::lock_guard guard(mutex_);
    now_ms_ = now_ms;
  }
  wake_all();
}

void TestClock::set_utc_offset(std::int64_t seconds) {
  std::lock_guard guard(mutex_);
  offset_seconds_ = seconds;
}

void TestClock::wake_all() {
  std::lock_guard guard(mutex_);
  // Notifying under the mutex keeps a wait from unregistering, and its variable from going away,
  // in the middle of the loop.
  for (auto* cv : waiters_) cv->notify_all();
}

std::string day_text(std::int64_t at_ms, std::int64_t utc_offset_seconds) {
  std::int64_t local_seconds = floor_div(at_ms, 1000) + utc_offset_seconds;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(floor_div(local_seconds, 86400), y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string time_text(std::int64_t at_ms, std::int64_t utc_offset_seconds) {
  std::int64_t local_seconds = floor_div(at_ms, 1000) + utc_offset_seconds;
  // Stays within 0 to 86399 before 1970 as well: second -1 lies in day -1, and -1 + 86400 = 86399
  // reads 23:59.
  std::int64_t in_day = local_seconds - floor_div(local_seconds, 86400) * 86400;
  return fmt::format("{:02}:{:02}", in_day / 3600, (in_day % 3600) / 60);
}

std::string local_day(const Clock& clock, std::int64_t at_ms) {
  return day_text(at_ms, clock.utc_offset_seconds(at_ms));
}

std::string local_time(const Clock& clock, std::int64_t at_ms) {
  return time_text(at_ms, clock.utc_offset_seconds(at_ms));
}

}  // namespace quimbly::clock
