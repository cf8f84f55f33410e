/*
 * Pins down how to-do days and times are read, written, repeated and turned into instants. Tables
 * of cases feed `when` a zone, a day and a wall time and compare the result with a UTC instant
 * found by plain arithmetic; a second table steps repeating items to their next day. A
 * hand-written zone with a long gap shows where the search for a valid time gives up. The tests on
 * the local zone rely on call order: `use_zone` makes the choice, and `system_zone`, `local` and
 * `local_day` then follow it.
 */
#include "todo/when.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "todo/local.h"

namespace quimbly::todo {
namespace {

using date::days;
using namespace date::literals;
using when::Day;
using when::Repeat;
using when::Time;

// The instant of a UTC date and time, in Unix ms.
std::int64_t utc(Day day, int hour, int minute) {
  // No zone takes part in this sum, so an expected instant cannot share an error with the zone
  // rules being tested. For 01:59 in New York on 9 March the offset is still -5 hours, hence 06:59
  // here.
  const auto at = date::sys_days{day} + std::chrono::hours{hour} + std::chrono::minutes{minute};
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// `day` and `time` are what a clock in `zone` shows, and `instant` is the expected Unix time in
// ms. An empty `instant` means the day offers no valid moment from that time on. `name` becomes
// the end of the test's name, so it must be unique in the table and hold no spaces or hyphens.
struct AlertCase {
  const char* name;
  const char* zone;
  Day day;
  Time time;
  std::optional<std::int64_t> instant;
};

class AlertAcrossClockChanges : public ::testing::TestWithParam<AlertCase> {};

// `locate_zone` throws for a name the database lacks, so a mistyped zone fails its case instead of
// being compared as an empty result.
TEST_P(AlertAcrossClockChanges, GivesTheFirstValidInstantOfTheDay) {
  const AlertCase& c = GetParam();
  EXPECT_EQ(when::alert_at(*date::locate_zone(c.zone), c.day, c.time), c.instant);
}

// Times inside a gap all collapse to its end: 02:00, 02:30 and 03:00 in New York on 9 March each
// give 07:00 UTC. In an overlap the earlier pass counts: 01:30 on 2 November happens at 05:30 and
// 06:30 UTC, and 05:30 is expected. The result must stay on the asked day: from 22:30 on Apia's
// missing 30th, midnight of the 31st is only 90 minutes off, yet the answer is empty. A `Day` can
// also hold a date that does not exist, such as 29 February 2025, which gives an empty answer too.
INSTANTIATE_TEST_SUITE_P(
    Zones, AlertAcrossClockChanges,
    ::testing::Values(
        // New York: 02:00 EST becomes 03:00 EDT on 9 March 2025; 02:00 EDT becomes 01:00 EST on 2 November.
        AlertCase{"NewYorkBeforeGap", "America/New_York", 2025_y / 3 / 9, {1, 59}, utc(2025_y / 3 / 9, 6, 59)},
        AlertCase{"NewYorkGapStart", "America/New_York", 2025_y / 3 / 9, {2, 0}, utc(2025_y / 3 / 9, 7, 0)},
        AlertCase{"NewYorkInGap", "America/New_York", 2025_y / 3 / 9, {2, 30}, utc(2025_y / 3 / 9, 7, 0)},
        AlertCase{"NewYorkAfterGap", "America/New_York", 2025_y / 3 / 9, {3, 0}, utc(2025_y / 3 / 9, 7, 0)},
        AlertCase{"NewYorkTwiceTakesFirst", "America/New_York", 2025_y / 11 / 2, {1, 30}, utc(2025_y / 11 / 2, 5, 30)},
        AlertCase{"NewYorkAfterOverlap", "America/New_York", 2025_y / 11 / 2, {2, 0}, utc(2025_y / 11 / 2, 7, 0)},
        AlertCase{"NewYorkOrdinaryDay", "America/New_York", 2025_y / 7 / 1, {9, 5}, utc(2025_y / 7 / 1, 13, 5)},
        // Berlin: 02:00 CET becomes 03:00 CEST on 30 March 2025; 03:00 CEST becomes 02:00 CET on 26 October.
        AlertCase{"BerlinInGap", "Europe/Berlin", 2025_y / 3 / 30, {2, 30}, utc(2025_y / 3 / 30, 1, 0)},
        AlertCase{"BerlinLastMinuteOfGap", "Europe/Berlin", 2025_y / 3 / 30, {2, 59}, utc(2025_y / 3 / 30, 1, 0)},
        AlertCase{"BerlinTwiceTakesFirst", "Europe/Berlin", 2025_y / 10 / 26, {2, 30}, utc(2025_y / 10 / 26, 0, 30)},
        AlertCase{"BerlinAfterOverlap", "Europe/Berlin", 2025_y / 10 / 26, {3, 0}, utc(2025_y / 10 / 26, 2, 0)},
        // Lord Howe moves by half an hour: 02:00 (+10:30) becomes 02:30 (+11) on 5 October 2025, and 02:00
        // (+11) becomes 01:30 (+10:30) on 6 April 2025.
        AlertCase{"LordHoweBeforeGap", "Australia/Lord_Howe", 2025_y / 10 / 5, {1, 59}, utc(2025_y / 10 / 4, 15, 29)},
        AlertCase{"LordHoweInGap", "Australia/Lord_Howe", 2025_y / 10 / 5, {2, 15}, utc(2025_y / 10 / 4, 15, 30)},
        AlertCase{"LordHoweAfterGap", "Australia/Lord_Howe", 2025_y / 10 / 5, {2, 30}, utc(2025_y / 10 / 4, 15, 30)},
        AlertCase{"LordHoweTwiceTakesFirst", "Australia/Lord_Howe", 2025_y / 4 / 6, {1, 45}, utc(2025_y / 4 / 5, 14, 45)},
        AlertCase{"LordHoweAfterOverlap", "Australia/Lord_Howe", 2025_y / 4 / 6, {2, 0}, utc(2025_y / 4 / 5, 15, 30)},
        // Apia went from the end of 29 December 2011 (-10) straight to 31 December (+14): the 30th has no
        // local time at all.
        AlertCase{"ApiaSkippedDayMorning", "Pacific/Apia", 2011_y / 12 / 30, {9, 0}, std::nullopt},
        AlertCase{"ApiaSkippedDayStart", "Pacific/Apia", 2011_y / 12 / 30, {0, 0}, std::nullopt},
        AlertCase{"ApiaGapPastMidnight", "Pacific/Apia", 2011_y / 12 / 30, {22, 30}, std::nullopt},
        AlertCase{"ApiaDayBefore", "Pacific/Apia", 2011_y / 12 / 29, {23, 30}, utc(2011_y / 12 / 30, 9, 30)},
        AlertCase{"ApiaDayAfter", "Pacific/Apia", 2011_y / 12 / 31, {0, 0}, utc(2011_y / 12 / 30, 10, 0)},
        AlertCase{"LeapDay", "Europe/Berlin", 2024_y / 2 / 29, {23, 59}, utc(2024_y / 2 / 29, 22, 59)},
        AlertCase{"NoSuchDay", "Europe/Berlin", 2025_y / 2 / 29, {9, 0}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A zone without daylight saving but with one long jump: on 1 June 2025 the clocks go from 01:00 (UTC)
// straight to 05:00 (UTC+4), a gap longer than the search.
struct LongGapZone {
  // This is the one member the zone offers, so `alert_at` has to manage with `get_info` alone;
  // asking a zone for more, such as its name, would stop this test from compiling.
  date::local_info get_info(date::local_seconds wall) const {
    const date::local_seconds gap_start = date::local_days{2025_y / 6 / 1} + std::chrono::hours{1};
    const date::local_seconds gap_end = gap_start + std::chrono::hours{4};
    date::local_info info{};
    // The gap is half-open: 00:59 still exists, 01:00 does not, and 05:00 exists again.
    if (wall < gap_start) {
      info.result = date::local_info::unique;
      info.first.offset = std::chrono::seconds{0};
    } else if (wall >= gap_end) {
      info.result = date::local_info::unique;
      // 05:00 minus four hours is 01:00 UTC, the very instant at which the old offset stops, so
      // real time runs on unbroken while the wall clock jumps.
      info.first.offset = std::chrono::hours{4};
    } else {
      // The offsets stay zero here, so neither edge of the gap can be read from the answer; a
      // caller has to move on to a wall time that exists.
      info.result = date::local_info::nonexistent;
    }
    return info;
  }
};

TEST(AlertAt, SearchesThreeHoursIntoAGapAndNoFurther) {
  const Day day = 2025_y / 6 / 1;
  // One minute before the gap nothing is searched, and with a zero offset the wall time is the UTC
  // time.
  EXPECT_EQ(when::alert_at(LongGapZone{}, day, {0, 59}), utc(day, 0, 59));
  // 01:00 + 180 minutes is 04:00, still inside the gap; from 02:00 the search reaches 05:00.
  EXPECT_EQ(when::alert_at(LongGapZone{}, day, {1, 0}), std::nullopt);
  // 01:59 plus 180 minutes is 04:59, one minute short of the end, which makes this the last start
  // that fails.
  EXPECT_EQ(when::alert_at(LongGapZone{}, day, {1, 59}), std::nullopt);
  // The time found is 05:00 on the wall, which at four hours ahead of UTC is 01:00 UTC.
  EXPECT_EQ(when::alert_at(LongGapZone{}, day, {2, 0}), utc(day, 1, 0));
}

// `day` is when the item was planned and `reference` is the day to move on from. In each case of
// the table `next` lies after both of them.
struct NextCase {
  const char* name;
  Repeat::Kind repeat;
  Day day;
  Day reference;
  Day next;
};

class NextDay : public ::testing::TestWithParam<NextCase> {};

// Both sides pass through `day_text`, so a mismatch is shown as two written dates.
TEST_P(NextDay, FollowsTheRepeat) {
  const NextCase& c = GetParam();
  EXPECT_EQ(when::day_text(when::next_day(Repeat{c.repeat}, c.day, c.reference)), when::day_text(c.next));
}

// Daily and weekday repeats count from the later of the two days: planned on 20 February with
// reference 29 February 2024, daily gives 1 March. Weekly repeats keep the weekday of the planned
// day and move in sevens until past the reference: 19 February 2025 goes over the 26th to 5 March
// when the reference is 1 March. Landing exactly on the reference is not enough, so 22 February
// gives 8 March, and a day already after the reference still moves one week.
INSTANTIATE_TEST_SUITE_P(
    MonthEndsAndLeapDays, NextDay,
    ::testing::Values(
        NextCase{"DailyIntoLeapDay", Repeat::daily, 2024_y / 2 / 28, 2024_y / 2 / 28, 2024_y / 2 / 29},
        NextCase{"DailyOutOfLeapDay", Repeat::daily, 2024_y / 2 / 29, 2024_y / 2 / 29, 2024_y / 3 / 1},
        NextCase{"DailyFebruaryEndOfCommonYear", Repeat::daily, 2025_y / 2 / 28, 2025_y / 2 / 28, 2025_y / 3 / 1},
        NextCase{"DailyYearEnd", Repeat::daily, 2024_y / 12 / 31, 2024_y / 12 / 31, 2025_y / 1 / 1},
        NextCase{"DailyPlannedAfterReference", Repeat::daily, 2024_y / 1 / 31, 2024_y / 1 / 15, 2024_y / 2 / 1},
        NextCase{"DailyPlannedBeforeReference", Repeat::daily, 2024_y / 2 / 20, 2024_y / 2 / 29, 2024_y / 3 / 1},
        NextCase{"WeekdaysFromFridayAtMonthEnd", Repeat::weekdays, 2025_y / 1 / 31, 2025_y / 1 / 31, 2025_y / 2 / 3},
        NextCase{"WeekdaysFromSaturday", Repeat::weekdays, 2024_y / 3 / 2, 2024_y / 3 / 2, 2024_y / 3 / 4},
        NextCase{"WeekdaysFromSundayAtMonthEnd", Repeat::weekdays, 2025_y / 8 / 31, 2025_y / 8 / 31, 2025_y / 9 / 1},
        NextCase{"WeekdaysFromMonday", Repeat::weekdays, 2025_y / 3 / 3, 2025_y / 3 / 3, 2025_y / 3 / 4},
        NextCase{"WeekdaysFromLeapDayThursday", Repeat::weekdays, 2024_y / 2 / 29, 2024_y / 2 / 29, 2024_y / 3 / 1},
        NextCase{"WeekdaysFromReferenceFriday", Repeat::weekdays, 2024_y / 2 / 1, 2024_y / 2 / 23, 2024_y / 2 / 26},
        NextCase{"WeeklyIntoLeapDay", Repeat::weekly, 2024_y / 2 / 22, 2024_y / 2 / 22, 2024_y / 2 / 29},
        NextCase{"WeeklyFromLeapDay", Repeat::weekly, 2024_y / 2 / 29, 2024_y / 2 / 29, 2024_y / 3 / 7},
        NextCase{"WeeklyOverCommonFebruary", Repeat::weekly, 2023_y / 2 / 22, 2023_y / 2 / 22, 2023_y / 3 / 1},
        NextCase{"WeeklyTenDaysBehind", Repeat::weekly, 2025_y / 2 / 19, 2025_y / 3 / 1, 2025_y / 3 / 5},
        NextCase{"WeeklyExactlyOneWeekBehind", Repeat::weekly, 2025_y / 2 / 22, 2025_y / 3 / 1, 2025_y / 3 / 8},
        NextCase{"WeeklyPlannedAfterReference", Repeat::weekly, 2025_y / 3 / 10, 2025_y / 3 / 1, 2025_y / 3 / 17},
        NextCase{"WeeklyYearEnd", Repeat::weekly, 2025_y / 12 / 31, 2025_y / 12 / 31, 2026_y / 1 / 7}),
    [](const auto& info) { return std::string(info.param.name); });

// Matching is exact: other capitals, surrounding spaces and the empty text give no value. `none`
// is refused as well, so a caller has to express the lack of a repeat in another way.
TEST(Repeat, ReadsOnlyTheThreeWordsAsWritten) {
  EXPECT_EQ(Repeat::parse("daily"), Repeat{Repeat::daily});
  EXPECT_EQ(Repeat::parse("weekdays"), Repeat{Repeat::weekdays});
  EXPECT_EQ(Repeat::parse("weekly"), Repeat{Repeat::weekly});
  for (const char* text : {"Daily", "WEEKLY", " daily", "weekly ", "none", "", "day"}) {
    EXPECT_EQ(Repeat::parse(text), std::nullopt) << text;
  }
}

TEST(DayAndTimeTexts, ReadLenientlyAndWriteCanonically) {
  struct Case {
    const char* text;
    const char* canonical;  // null: refused
  };
  // Month and day may have one digit, but three are refused, as are a two-digit year, slashes and
  // a trailing space. The date must also exist, which is why 29 February passes for 2024 and fails
  // for 2025.
  for (const Case& c : {Case{"2025-03-01", "2025-03-01"}, Case{"2025-3-1", "2025-03-01"}, Case{"2024-02-29", "2024-02-29"},
                        Case{"2025-02-29", nullptr}, Case{"2025-13-01", nullptr}, Case{"25-03-01", nullptr},
                        Case{"2025-003-01", nullptr}, Case{"2025-03-01 ", nullptr}, Case{"2025/03/01", nullptr},
                        Case{"", nullptr}}) {
    auto day = when::parse_day(c.text);
    // The null case needs its own branch, because comparing a `std::string` with a null pointer is
    // undefined.
    if (c.canonical == nullptr) {
      EXPECT_EQ(day, std::nullopt) << c.text;
    } else {
      // An assertion that ends the test is needed here, since the next line dereferences the
      // optional.
      ASSERT_TRUE(day) << c.text;
      EXPECT_EQ(when::day_text(*day), c.canonical);
    }
  }
  // Hours run from 0 to 23 and minutes from 0 to 59, each with one or two digits, so `9:5` means
  // 09:05 and not 09:50. Seconds are refused rather than dropped.
  for (const Case& c : {Case{"09:05", "09:05"}, Case{"9:05", "09:05"}, Case{"9:5", "09:05"}, Case{"23:59", "23:59"},
                        Case{"0:00", "00:00"}, Case{"24:00", nullptr}, Case{"12:60", nullptr}, Case{"9", nullptr},
                        Case{" 9:05", nullptr}, Case{"09:05:00", nullptr}, Case{"", nullptr}}) {
    auto time = when::parse_time(c.text);
    if (c.canonical == nullptr) {
      EXPECT_EQ(time, std::nullopt) << c.text;
    } else {
      ASSERT_TRUE(time) << c.text;
      EXPECT_EQ(when::time_text(*time), c.canonical);
    }
  }
}

TEST(LocalZone, IsTheChosenZoneForEveryConversion) {
  ASSERT_TRUE(use_zone("Europe/Berlin"));
  EXPECT_EQ(system_zone().name(), "Europe/Berlin");
  // 02:30 falls in Berlin's gap, so `local` gives its end, 03:00 CEST, just as `alert_at` does
  // with the zone passed in.
  EXPECT_EQ(local(2025_y / 3 / 30, {2, 30}), utc(2025_y / 3 / 30, 1, 0));
  // 23:30 UTC on 29 March is already the 30th in Berlin.
  EXPECT_EQ(when::day_text(local_day(utc(2025_y / 3 / 29, 23, 30))), "2025-03-30");
  ASSERT_TRUE(use_zone("UTC"));
  // The same instant now falls on the 29th, which shows that `local_day` uses the new choice and
  // keeps nothing from Berlin.
  EXPECT_EQ(when::day_text(local_day(utc(2025_y / 3 / 29, 23, 30))), "2025-03-29");
  // A refused name must leave the earlier choice in force, so the zone is still UTC at the end.
  auto unknown = use_zone("Mars/Olympus");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown time zone `Mars/Olympus`");
  EXPECT_EQ(system_zone().name(), "UTC");
}

TEST(LocalZone, AMachineWhoseZoneCannotBeReadRunsInUtcAndSaysSo) {
  std::vector<std::string> said;
  // The lambda only throws, so without the written return type it would be deduced as returning
  // void. The exception's text ends up in the line that is reported.
  const Zone zone = detail::zone_or_utc([]() -> const date::time_zone* { throw std::runtime_error("no /etc/localtime"); },
                                        [&](std::string_view line) { said.emplace_back(line); });
  EXPECT_EQ(zone.name(), "UTC");
  EXPECT_EQ(said, std::vector<std::string>{
                      "the system's time zone cannot be read (no /etc/localtime); to-do times are taken as UTC"});
  // Emptied so that the check below sees just what the second call reports.
  said.clear();
  const Zone found = detail::zone_or_utc([] { return date::locate_zone("Asia/Tokyo"); },
                                         [&](std::string_view line) { said.emplace_back(line); });
  EXPECT_EQ(found.name(), "Asia/Tokyo");
  EXPECT_TRUE(said.empty());
}

TEST(LocalZone, AStandInUtcWithoutADatabase) {
  // A default-built `Zone` calls itself UTC and adds no offset: 02:30 on the day of Berlin's gap
  // stays 02:30.
  const Zone utc_zone;
  EXPECT_EQ(utc_zone.name(), "UTC");
  EXPECT_EQ(when::alert_at(utc_zone, 2025_y / 3 / 30, {2, 30}), utc(2025_y / 3 / 30, 2, 30));
}

}  // namespace
}  // namespace quimbly::todo
