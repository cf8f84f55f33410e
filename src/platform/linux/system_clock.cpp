/*
 * Gives the program its time from the system through one shared clock object, plus two free
 * functions for the time in nanoseconds and the process id. Wall time, UTC offsets and wait
 * deadlines count milliseconds from the Unix epoch; steady_ms has a different starting point, so
 * its values must not be mixed with them.
 */
#include "platform/linux/system_clock.h"

#include <unistd.h>

#include <ctime>

namespace quimbly::platform::linux_ {
namespace {

// Rounds down where plain division rounds toward zero: -1500 / 1000 is -1 with a remainder and
// differing signs, so 1 is taken off and the result is -2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The system's clock and local zone.
class SystemClock final : public clock::Clock {
 public:
  std::int64_t now_ms() const override;
  std::int64_t steady_ms() const override;
  std::int64_t utc_offset_seconds(std::int64_t at_ms) const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadline_ms,
                  const std::function<bool()>& done) override;
};

}  // namespace

std::int64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::steady_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::utc_offset_seconds(std::int64_t at_ms) const {
  std::time_t seconds = static_cast<std::time_t>(floor_div(at_ms, 1000));
  std::tm local{};
  // A time that cannot be converted counts as UTC.
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             std::int64_t deadline_ms, const std::function<bool()>& done) {
  // The deadline is on the wall clock, as now_ms is, so setting the system's clock moves the
  // moment the wait ends.
  auto deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(deadline_ms));
  // The caller holds `lock`; `done` is checked under it, and its last result is returned, so false
  // means the deadline passed first.
  return cv.wait_until(lock, deadline, done);
}

clock::Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::optional<unsigned __int128> unix_time_ns() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A time before the epoch would wrap to a huge number in the unsigned result.
  if (since < nanoseconds::zero()) return std::nullopt;
  const auto whole = duration_cast<seconds>(since);
  const auto rest = duration_cast<nanoseconds>(since - whole);
  // Widened before multiplying, so the product is not bound to 64 bits: 1.5 s gives 1 *
  // 1'000'000'000 + 500'000'000.
  return static_cast<unsigned __int128>(whole.count()) * 1'000'000'000u + static_cast<unsigned __int128>(rest.count());
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace quimbly::platform::linux_
