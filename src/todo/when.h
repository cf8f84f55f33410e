// The time rules of to-dos: the repeat rule and the list group with their words, the next day of a
// repeating to-do, the text forms of days and clock times, and the instant of a local day and clock time
// in a time zone, which decides when a to-do's alert fires.
//
// A day is a date of the proleptic Gregorian calendar without a zone, written "%Y-%m-%d"; a clock time
// is an hour and a minute, written "%H:%M" (both zero-padded). Instants are Unix milliseconds.
//
// Everything here is a pure function of its arguments: nothing reads the clock or a file. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>
#include <date/tz.h>

namespace quimbly::todo::when {

using Day = date::year_month_day;

struct Time {
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  friend bool operator==(const Time&, const Time&) = default;
};

// The repeat rule of a to-do. Its JSON and stored words are "daily", "weekdays" (Monday to Friday) and
// "weekly"; no repeat is null.
struct Repeat {
  enum Kind { daily, weekdays, weekly };
  Kind kind = daily;

  // Exactly one of the three words, lower case, nothing around it; every other text (the empty one,
  // "none", "Daily", " daily") is none.
  static std::optional<Repeat> parse(std::string_view text);
  std::string_view word() const;
  friend bool operator==(const Repeat&, const Repeat&) = default;
};

// The list group of a to-do, in the order of the list: "today" first, "done" last.
enum class Group { today, later, done };
std::string_view word(Group group);

// The day of the next occurrence after both `day` (the to-do's) and `reference`. From the later of the
// two: daily, the day after; weekdays, the first Monday to Friday after; weekly, `day` plus as many
// whole weeks as bring it past that start (at least one), so the weekday is kept.
Day next_day(Repeat repeat, Day day, Day reference);

// "%Y-%m-%d", zero-padded: 2025-03-01.
std::string day_text(Day day);
// "%H:%M", zero-padded: 09:05.
std::string time_text(Time time);

// A day written as a four-digit year, a month and a day of one or two digits each ("2025-3-1" too); a
// date that does not exist (2025-02-29) or anything else around it is none.
std::optional<Day> parse_day(std::string_view text);
// A clock time written as an hour and a minute of one or two digits each ("9:05", "09:05"); 24:00,
// 12:60 or anything else around it is none.
std::optional<Time> parse_time(std::string_view text);

// The minutes after the given clock time that `alert_at` tries when that local time does not exist.
inline constexpr int kGapSearchMinutes = 180;

// The instant of `time` on `day` in `zone`, anything with the date library's
// `local_info get_info(local_seconds) const` (a `date::time_zone`, or a test's zone):
//  - a local time that happens once: its instant;
//  - one that happens twice (the clocks were set back): the earlier instant, its first occurrence;
//  - one that falls into a gap (the clocks were set forward): the first local minute after it, up to
//    `kGapSearchMinutes` minutes on and still on `day`, that exists.
// None when the search leaves the day or finds no local time, or for a day that does not exist.
template <class Zone>
std::optional<std::int64_t> alert_at(const Zone& zone, Day day, Time time) {
  using namespace std::chrono;
  if (!day.ok()) return std::nullopt;
  const date::local_days start_day{day};
  const date::local_seconds end = start_day + date::days{1};
  const date::local_seconds start = start_day + hours{time.hour} + minutes{time.minute};
  for (int i = 0; i <= kGapSearchMinutes; ++i) {
    const date::local_seconds wall = start + minutes{i};
    if (wall >= end) return std::nullopt;
    const date::local_info info = zone.get_info(wall);
    // A unique time has one offset, `first`; of a repeated one, `first` is the offset before the
    // change, the larger one, which gives the earlier instant.
    if (info.result == date::local_info::nonexistent) continue;
    const seconds utc = wall.time_since_epoch() - info.first.offset;
    return utc.count() * 1000;
  }
  return std::nullopt;
}

}  // namespace quimbly::todo::when
