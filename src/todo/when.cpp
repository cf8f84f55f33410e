/*
 * Reading a day or a time walks a cursor, `at`, from left to right: `digits` and `expect` move it
 * past what they accept, and the parser succeeds only if it ends exactly at the end of the text.
 * Writing pads every field, so a parsed "9:5" comes back as "09:05". `next_day` counts in serial
 * days, so month and year ends need no special care.
 */
#include "todo/when.h"

#include <fmt/format.h>

namespace quimbly::todo::when {

namespace {

// Reads `min_digits` to `max_digits` ASCII digits at `at`, moving `at` past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t min_digits, std::size_t max_digits) {
  int value = 0;
  std::size_t count = 0;
  while (at < text.size() && count < max_digits && text[at] >= '0' && text[at] <= '9') {
    value = value * 10 + (text[at] - '0');
    ++at;
    ++count;
  }
  // Digits beyond `max_digits` stay unread for the caller's next check to reject: "123:00" gives
  // the hour 12, then `expect` finds '3' instead of ':'.
  if (count < min_digits) return std::nullopt;
  return value;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

}  // namespace

std::optional<Repeat> Repeat::parse(std::string_view text) {
  if (text == "daily") return Repeat{daily};
  if (text == "weekdays") return Repeat{weekdays};
  if (text == "weekly") return Repeat{weekly};
  return std::nullopt;
}

std::string_view Repeat::word() const {
  switch (kind) {
    case daily: return "daily";
    case weekdays: return "weekdays";
    case weekly: return "weekly";
  }
  return "daily";
}

std::string_view word(Group group) {
  switch (group) {
    case Group::today: return "today";
    case Group::later: return "later";
    case Group::done: return "done";
  }
  return "today";
}

Day next_day(Repeat repeat, Day day, Day reference) {
  const date::sys_days own{day};
  const date::sys_days start = std::max(own, date::sys_days{reference});
  switch (repeat.kind) {
    case Repeat::daily:
      return Day{start + date::days{1}};
    case Repeat::weekdays: {
      // From Friday 2025-03-07 the first try is Saturday; the loop skips it and Sunday and stops
      // at Monday 2025-03-10.
      date::sys_days next = start + date::days{1};
      while (date::weekday{next} == date::Saturday || date::weekday{next} == date::Sunday) next += date::days{1};
      return Day{next};
    }
    case Repeat::weekly: {
      // `start` is never before `own`, so the division rounds down. The added week keeps the
      // result strictly after `start`: a to-do of 2025-03-03 with reference 2025-03-10 gives 7 / 7
      // + 1 = 2 weeks, 2025-03-17.
      const auto weeks = (start - own).count() / 7 + 1;
      return Day{own + date::days{7 * weeks}};
    }
  }
  return Day{start + date::days{1}};
}

std::string day_text(Day day) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

std::string time_text(Time time) { return fmt::format("{:02}:{:02}", time.hour, time.minute); }

std::optional<Day> parse_day(std::string_view text) {
  std::size_t at = 0;
  auto year = digits(text, at, 4, 4);
  if (!year || !expect(text, at, '-')) return std::nullopt;
  auto month = digits(text, at, 1, 2);
  if (!month || !expect(text, at, '-')) return std::nullopt;
  auto day = digits(text, at, 1, 2);
  if (!day || at != text.size()) return std::nullopt;
  const Day parsed{date::year{*year}, date::month{static_cast<unsigned>(*month)}, date::day{static_cast<unsigned>(*day)}};
  // `year_month_day` holds impossible dates such as 2025-02-30 as they are, so this check is what
  // rejects them, along with month 0 or 13.
  if (!parsed.ok()) return std::nullopt;
  return parsed;
}

std::optional<Time> parse_time(std::string_view text) {
  std::size_t at = 0;
  auto hour = digits(text, at, 1, 2);
  if (!hour || !expect(text, at, ':')) return std::nullopt;
  auto minute = digits(text, at, 1, 2);
  if (!minute || at != text.size() || *hour > 23 || *minute > 59) return std::nullopt;
  return Time{*hour, *minute};
}

}  // namespace quimbly::todo::when
