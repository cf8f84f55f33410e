// Lengths of time in milliseconds, and schedules read from their rule text, for the reminder tests.
#pragma once

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "schedule/schedule.h"

namespace quimbly::reminders {

inline constexpr std::int64_t kSecond = 1000;
inline constexpr std::int64_t kMinute = 60 * kSecond;
inline constexpr std::int64_t kHour = 60 * kMinute;
inline constexpr std::int64_t kDay = 24 * kHour;

// The schedule `text` describes; the test fails when it is not one.
inline schedule::Schedule rule(std::string_view text) {
  auto read = schedule::Schedule::parse(text);
  EXPECT_TRUE(read) << read.error();
  return read ? *read : schedule::Schedule{};
}

}  // namespace quimbly::reminders
