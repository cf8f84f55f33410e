// Instants written as UTC dates and times, for the schedule tests.
#pragma once

#include <chrono>
#include <cstdint>

#include <date/date.h>

namespace quimbly::schedule {

// The instant of a UTC date and time, in Unix ms.
inline std::int64_t utc(date::year_month_day day, int hour, int minute, int second = 0) {
  const auto at = date::sys_days{day} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                  std::chrono::seconds{second};
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace quimbly::schedule
