// When rules fall due: the first due time of each kind, across the daylight-saving changes of several
// zones, and the due time that follows a delivery; every error in its order.
#include "schedule/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "locale/locale.h"
#include "utc.h"

namespace quimbly::schedule {
namespace {

using namespace date::literals;

// Puts schedules through tables of cases: a rule's text, an instant and the name of the computer's
// zone go in, and a due time in milliseconds since 1970 or an error comes out. `First` asks for
// the first due time after an instant, and `Following` for the one after a delivery. Both parse
// the rule anew for each case and compare errors by their locale key, looked up when the
// comparison is made, so they set the language to English beforehand. Expected times are written
// in UTC, which keeps daylight-saving changes out of the expectations themselves.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// This and `kMax` put sums and differences at the edge of 64 signed bits, where careless
// arithmetic would overflow.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
// A fixed 24 hours, not a calendar day. The cases add it only in UTC and in Shanghai in June 2025,
// where no clock change comes between.
constexpr std::int64_t kDay = 24 * kHour;

// Parsing has to accept values such as hour 24, zero seconds or an unknown zone, because the
// tables expect those errors later, from `first` or `following`.
Schedule rule(const std::string& text) {
  auto read = Schedule::parse(text);
  EXPECT_TRUE(read) << text << ": " << read.error();
  // A failed parse marks the test as failed but does not stop it, so an empty schedule stands in.
  return read.value_or(Schedule{});
}

// The arguments are 32-bit and unchecked, so a table can ask for minute 60 or hour 4294967295.
std::string daily(std::uint32_t hour, std::uint32_t minute, const std::string& zone) {
  // Doubled braces come out as single ones: 2, 30 and "UTC" give
  // {"kind":"daily","hour":2,"minute":30,"zone":"UTC"}. The zone is placed between quotes as it
  // is, so rules with a null or absent zone are written out in full in the tables.
  return fmt::format(R"({{"kind":"daily","hour":{},"minute":{},"zone":"{}"}})", hour, minute, zone);
}

// What a call gives: a due time, or the text of an error key in the current language.
struct Due {
  // Empty together with `error` it means that no further due time exists. Only `Following` has
  // such cases; `expect` reads this without a check when there is no error.
  std::optional<std::int64_t> at;
  // A key, not a text, so the tables do not depend on the wording in any language.
  const char* error = nullptr;
};
Due at(std::int64_t ms) { return {ms, nullptr}; }
Due error(const char* key) { return {std::nullopt, key}; }

void expect(const Result<std::int64_t>& got, const Due& want) {
  // The error case goes first, because a result that failed holds no value to compare.
  if (want.error != nullptr) {
    ASSERT_FALSE(got) << "due at " << *got;
    // The key is translated now, while the error got its text when it arose. The two agree only if
    // the language has not changed in between.
    EXPECT_EQ(got.error(), locale::t(want.error)) << want.error;
  } else {
    ASSERT_TRUE(got) << got.error();
    // The difference helps to spot a wrong offset: 60 means the clock change was missed by an
    // hour. Whole minutes are shown, so an error under a minute reads as 0 and the two values have
    // to be compared.
    EXPECT_EQ(*got, *want.at) << "off by " << (*got - *want.at) / kMinute << " min";
  }
}

// ---- First due times ------------------------------------------------------------------------------

struct FirstCase {
  // Becomes the end of the test's name, so it must be unique within its suite and made of letters
  // and digits.
  const char* name;
  std::string rule;
  // The due time must lie strictly after this instant. For 09:00 UTC, a `now` of 08:59:59.999
  // gives the same day and a `now` of exactly 09:00 gives the next.
  std::int64_t now;
  // Matters only for daily and weekly rules whose zone is absent or "local". "" stands for a
  // computer whose zone is unknown: it is an error for those rules, and makes no difference to a
  // rule with a named zone, a single time or an interval.
  std::string system_zone;
  // Daily and weekly results are bound to years 1 to 9999, counted in the rule's zone. At 05:00
  // UTC on 1 January of year 1 it is still the day before in Honolulu, so even the starting
  // instant is refused there.
  Due due;
};

class First : public ::testing::TestWithParam<FirstCase> {
 protected:
  // The language is shared by the whole program and `ErrorTexts` changes it, so each case sets it
  // again and does not depend on the order of the tests.
  void SetUp() override { locale::set("en"); }
};

// When several errors apply, the tables fix which one is reported. For daily and weekly rules the
// zone is checked first, then whether `now` lies in the calendar, then hour and minute, and last
// the weekdays. So hour 24 in the zone "Nowhere" gives the zone's error, and hour 25 with no
// weekdays gives the clock's.
TEST_P(First, IsTheFirstDueTimeAfterNowOrTheFirstError) {
  const FirstCase& c = GetParam();
  // A local time inside a gap moves on to the first one that exists, at most 180 minutes later and
  // on the same date; otherwise that date is skipped. With the gap from 00:00 to 10:00, 07:00 just
  // reaches 10:00, while 06:59 gets only to 09:59 and waits for the next day. In Apia 22:30 would
  // reach 00:00 after 90 minutes, but that is another date. A time that occurs twice counts once,
  // at its earlier instant: 01:30 in New York on 2 November is 05:30 UTC.
  expect(rule(c.rule).first(c.now, c.system_zone), c.due);
}

// A generic lambda, so the same one names the cases of `First` and of `Following`, whose parameter
// types differ.
auto case_name = [](const auto& info) { return std::string(info.param.name); };

// New York: 02:00 EST becomes 03:00 EDT on 9 March 2025 (07:00 UTC); 02:00 EDT becomes 01:00 EST on
// 2 November (06:00 UTC), so 01:00 to 02:00 happens twice that night.
INSTANTIATE_TEST_SUITE_P(
    NewYork, First,
    ::testing::Values(
        FirstCase{"GapMovesToItsEnd", daily(2, 30, "America/New_York"), utc(2025_y / 3 / 9, 5, 0), "UTC",
                  at(utc(2025_y / 3 / 9, 7, 0))},
        FirstCase{"GapStart", daily(2, 0, "America/New_York"), utc(2025_y / 3 / 9, 5, 0), "UTC", at(utc(2025_y / 3 / 9, 7, 0))},
        FirstCase{"LastMinuteOfGap", daily(2, 59, "America/New_York"), utc(2025_y / 3 / 9, 5, 0), "UTC",
                  at(utc(2025_y / 3 / 9, 7, 0))},
        FirstCase{"AfterGap", daily(3, 0, "America/New_York"), utc(2025_y / 3 / 9, 5, 0), "UTC", at(utc(2025_y / 3 / 9, 7, 0))},
        FirstCase{"BeforeGap", daily(1, 59, "America/New_York"), utc(2025_y / 3 / 9, 5, 0), "UTC",
                  at(utc(2025_y / 3 / 9, 6, 59))},
        // Delivered at the end of the gap: the next one is the next day's 02:30, which exists.
        FirstCase{"DayAfterGap", daily(2, 30, "America/New_York"), utc(2025_y / 3 / 9, 7, 0), "UTC",
                  at(utc(2025_y / 3 / 10, 6, 30))},
        FirstCase{"RepeatedHourTakesTheFirst", daily(1, 30, "America/New_York"), utc(2025_y / 11 / 2, 4, 0), "UTC",
                  at(utc(2025_y / 11 / 2, 5, 30))},
        // The second 01:30 (06:30 UTC) is no due time: the date's first instant has passed.
        FirstCase{"RepeatedHourOnlyOnce", daily(1, 30, "America/New_York"), utc(2025_y / 11 / 2, 5, 30), "UTC",
                  at(utc(2025_y / 11 / 3, 6, 30))},
        FirstCase{"BetweenTheTwo", daily(1, 30, "America/New_York"), utc(2025_y / 11 / 2, 6, 0), "UTC",
                  at(utc(2025_y / 11 / 3, 6, 30))},
        FirstCase{"AfterTheRepeat", daily(2, 0, "America/New_York"), utc(2025_y / 11 / 2, 4, 0), "UTC",
                  at(utc(2025_y / 11 / 2, 7, 0))}),
    case_name);

// Berlin: 02:00 CET becomes 03:00 CEST on 30 March 2025 (01:00 UTC); 03:00 CEST becomes 02:00 CET on
// 26 October (01:00 UTC). Lord Howe moves by half an hour: 02:00 (+10:30) becomes 02:30 (+11) on
// 5 October 2025; 02:00 (+11) becomes 01:30 (+10:30) on 6 April.
INSTANTIATE_TEST_SUITE_P(
    BerlinAndLordHowe, First,
    ::testing::Values(
        FirstCase{"BerlinGap", daily(2, 30, "Europe/Berlin"), utc(2025_y / 3 / 29, 23, 0), "UTC",
                  at(utc(2025_y / 3 / 30, 1, 0))},
        FirstCase{"BerlinRepeatedHour", daily(2, 30, "Europe/Berlin"), utc(2025_y / 10 / 25, 22, 0), "UTC",
                  at(utc(2025_y / 10 / 26, 0, 30))},
        FirstCase{"BerlinAfterRepeat", daily(3, 0, "Europe/Berlin"), utc(2025_y / 10 / 25, 22, 0), "UTC",
                  at(utc(2025_y / 10 / 26, 2, 0))},
        // 30 March 2025 is a Sunday.
        FirstCase{"BerlinWeeklyIntoGap", R"({"kind":"weekly","weekdays":[7],"hour":2,"minute":30,"zone":"Europe/Berlin"})",
                  utc(2025_y / 3 / 24, 12, 0), "UTC", at(utc(2025_y / 3 / 30, 1, 0))},
        FirstCase{"LordHoweHalfHourGap", daily(2, 15, "Australia/Lord_Howe"), utc(2025_y / 10 / 4, 12, 0), "UTC",
                  at(utc(2025_y / 10 / 4, 15, 30))},
        FirstCase{"LordHoweBeforeGap", daily(1, 59, "Australia/Lord_Howe"), utc(2025_y / 10 / 4, 12, 0), "UTC",
                  at(utc(2025_y / 10 / 4, 15, 29))},
        FirstCase{"LordHoweHalfHourRepeat", daily(1, 45, "Australia/Lord_Howe"), utc(2025_y / 4 / 5, 12, 0), "UTC",
                  at(utc(2025_y / 4 / 5, 14, 45))}),
    case_name);

// Apia went from the end of 29 December 2011 (-10) straight to 31 December (+14): the 30th has no local
// time at all. Dumont d'Urville went from 00:00 (+00) to 10:00 (+10) on 1 November 1956: a gap of ten
// hours inside one date, longer than the 180 minutes searched.
INSTANTIATE_TEST_SUITE_P(
    LongGaps, First,
    ::testing::Values(
        FirstCase{"SkippedDay", daily(9, 0, "Pacific/Apia"), utc(2011_y / 12 / 29, 22, 0), "UTC",
                  at(utc(2011_y / 12 / 30, 19, 0))},
        FirstCase{"GapPastMidnightSkipsTheDay", daily(22, 30, "Pacific/Apia"), utc(2011_y / 12 / 30, 9, 0), "UTC",
                  at(utc(2011_y / 12 / 31, 8, 30))},
        FirstCase{"DayBeforeSkippedDay", daily(23, 30, "Pacific/Apia"), utc(2011_y / 12 / 29, 22, 0), "UTC",
                  at(utc(2011_y / 12 / 30, 9, 30))},
        FirstCase{"GapStartSkipsTheDay", daily(0, 0, "Antarctica/DumontDUrville"), utc(1956_y / 10 / 31, 12, 0), "UTC",
                  at(utc(1956_y / 11 / 1, 14, 0))},
        FirstCase{"DeepInGapSkipsTheDay", daily(6, 59, "Antarctica/DumontDUrville"), utc(1956_y / 10 / 31, 12, 0), "UTC",
                  at(utc(1956_y / 11 / 1, 20, 59))},
        // 07:00 + 180 minutes is 10:00, the first local time after the gap: the last minute searched.
        FirstCase{"GapEndWithinTheSearch", daily(7, 0, "Antarctica/DumontDUrville"), utc(1956_y / 10 / 31, 12, 0), "UTC",
                  at(utc(1956_y / 11 / 1, 0, 0))},
        FirstCase{"LateInGap", daily(9, 45, "Antarctica/DumontDUrville"), utc(1956_y / 10 / 31, 12, 0), "UTC",
                  at(utc(1956_y / 11 / 1, 0, 0))}),
    case_name);

// Zones by link names, the computer's zone, and the ordinary days.
INSTANTIATE_TEST_SUITE_P(
    Zones, First,
    ::testing::Values(
        FirstCase{"LinkFollowsItsZoneAcrossTheGap", daily(2, 30, "US/Eastern"), utc(2025_y / 3 / 9, 5, 0), "UTC",
                  at(utc(2025_y / 3 / 9, 7, 0))},
        FirstCase{"LinkWithoutSlash", daily(9, 0, "PRC"), utc(2025_y / 6 / 1, 0, 0), "UTC", at(utc(2025_y / 6 / 1, 1, 0))},
        // Etc/GMT+8 is eight hours behind UTC.
        FirstCase{"EtcSignInverted", daily(9, 0, "Etc/GMT+8"), utc(2025_y / 6 / 1, 0, 0), "UTC",
                  at(utc(2025_y / 6 / 1, 17, 0))},
        FirstCase{"NoZoneIsTheComputers", R"({"kind":"daily","hour":9,"minute":0})", utc(2025_y / 6 / 1, 0, 0),
                  "Asia/Shanghai", at(utc(2025_y / 6 / 1, 1, 0))},
        FirstCase{"LocalIsTheComputers", daily(9, 0, "local"), utc(2025_y / 6 / 1, 0, 0), "Asia/Shanghai",
                  at(utc(2025_y / 6 / 1, 1, 0))},
        FirstCase{"ComputersZoneByLink", R"({"kind":"daily","hour":2,"minute":30})", utc(2025_y / 3 / 9, 5, 0),
                  "US/Eastern", at(utc(2025_y / 3 / 9, 7, 0))},
        FirstCase{"NamedZoneIgnoresTheComputers", daily(9, 0, "UTC"), utc(2025_y / 6 / 1, 0, 0), "Asia/Shanghai",
                  at(utc(2025_y / 6 / 1, 9, 0))},
        FirstCase{"NamedZoneNeedsNoComputerZone", daily(9, 0, "UTC"), utc(2025_y / 6 / 1, 0, 0), "",
                  at(utc(2025_y / 6 / 1, 9, 0))},
        FirstCase{"AMillisecondBefore", daily(9, 0, "UTC"), utc(2025_y / 6 / 1, 9, 0) - 1, "UTC",
                  at(utc(2025_y / 6 / 1, 9, 0))},
        FirstCase{"ExactlyNowIsTomorrow", daily(9, 0, "UTC"), utc(2025_y / 6 / 1, 9, 0), "UTC",
                  at(utc(2025_y / 6 / 2, 9, 0))},
        FirstCase{"LastMinuteOfTheDay", daily(23, 59, "UTC"), utc(2025_y / 6 / 1, 0, 0), "UTC",
                  at(utc(2025_y / 6 / 1, 23, 59))},
        FirstCase{"LeapDay", daily(12, 0, "UTC"), utc(2024_y / 2 / 28, 13, 0), "UTC", at(utc(2024_y / 2 / 29, 12, 0))},
        FirstCase{"Before1970", daily(12, 0, "UTC"), utc(1950_y / 1 / 1, 0, 0), "UTC", at(utc(1950_y / 1 / 1, 12, 0))}),
    case_name);

// 2 June 2025 is a Monday.
INSTANTIATE_TEST_SUITE_P(
    Weekly, First,
    ::testing::Values(
        FirstCase{"OnlyTodayPassedIsAWeekOn", R"({"kind":"weekly","weekdays":[1],"hour":9,"minute":0,"zone":"UTC"})",
                  utc(2025_y / 6 / 2, 10, 0), "UTC", at(utc(2025_y / 6 / 9, 9, 0))},
        FirstCase{"OnlyTodayToCome", R"({"kind":"weekly","weekdays":[1],"hour":9,"minute":0,"zone":"UTC"})",
                  utc(2025_y / 6 / 2, 8, 0), "UTC", at(utc(2025_y / 6 / 2, 9, 0))},
        FirstCase{"SevenIsSunday", R"({"kind":"weekly","weekdays":[7],"hour":9,"minute":0,"zone":"UTC"})",
                  utc(2025_y / 6 / 2, 10, 0), "UTC", at(utc(2025_y / 6 / 8, 9, 0))},
        FirstCase{"RepeatsChangeNothing", R"({"kind":"weekly","weekdays":[5,3,3],"hour":9,"minute":0,"zone":"UTC"})",
                  utc(2025_y / 6 / 2, 10, 0), "UTC", at(utc(2025_y / 6 / 4, 9, 0))},
        // Sunday 20:00 UTC is already Monday 05:00 in Tokyo: the weekday is the zone's.
        FirstCase{"WeekdayOfTheZonesDate", R"({"kind":"weekly","weekdays":[1],"hour":9,"minute":0,"zone":"Asia/Tokyo"})",
                  utc(2025_y / 6 / 1, 20, 0), "UTC", at(utc(2025_y / 6 / 2, 0, 0))},
        FirstCase{"EveryDay", R"({"kind":"weekly","weekdays":[1,2,3,4,5,6,7],"hour":9,"minute":0,"zone":"UTC"})",
                  utc(2025_y / 6 / 2, 10, 0), "UTC", at(utc(2025_y / 6 / 3, 9, 0))}),
    case_name);

// Midnight UTC at the start of a day, so a case can sit just beside it: 23:59:59.999 on 28
// February has passed, 00:00:00 is not in the future either, and 00:00:00.001 is the earliest time
// accepted.
const std::int64_t kNow = utc(2025_y / 3 / 1, 0, 0);

// Two limits meet here. The period itself must fit: 9223372036854775 s is 9223372036854775000 ms,
// and one second more is refused as a bad interval. Then the sum must fit: from 807 the longest
// period ends exactly on `kMax`, and from 808 it is out of range. For a once rule, the choice
// between a time and a delay is checked before either value, so "soon" with a delay of 0 gives the
// error about giving both. A null time counts as absent.
INSTANTIATE_TEST_SUITE_P(
    OnceAndInterval, First,
    ::testing::Values(
        FirstCase{"Neither", R"({"kind":"once"})", kNow, "UTC", error("host.onceEither")},
        FirstCase{"Both", R"({"kind":"once","at":"2025-03-01T09:30:00+08:00","after_seconds":60})", kNow, "UTC",
                  error("host.onceEither")},
        FirstCase{"BothWithABadTime", R"({"kind":"once","at":"soon","after_seconds":0})", kNow, "UTC",
                  error("host.onceEither")},
        FirstCase{"NullTimeAndADelay", R"({"kind":"once","at":null,"after_seconds":60})", kNow, "UTC", at(kNow + 60'000)},
        FirstCase{"AtWithOffset", R"({"kind":"once","at":"2025-03-01T09:30:00+08:00"})", kNow, "UTC",
                  at(utc(2025_y / 3 / 1, 1, 30))},
        FirstCase{"AtInUtc", R"({"kind":"once","at":"2025-03-01T01:30:00Z"})", kNow, "UTC", at(utc(2025_y / 3 / 1, 1, 30))},
        // A once rule needs no zone of the computer's.
        FirstCase{"AtWithoutAComputerZone", R"({"kind":"once","at":"2025-03-01T01:30:00Z"})", kNow, "",
                  at(utc(2025_y / 3 / 1, 1, 30))},
        FirstCase{"AtWithoutOffset", R"({"kind":"once","at":"2025-03-01T09:30:00"})", kNow, "UTC", error("host.onceNeeds")},
        FirstCase{"AtWithoutSeconds", R"({"kind":"once","at":"2025-03-01T09:30+08:00"})", kNow, "UTC",
                  error("host.onceNeeds")},
        FirstCase{"AtNotTrimmed", R"({"kind":"once","at":" 2025-03-01T01:30:00Z"})", kNow, "UTC", error("host.onceNeeds")},
        FirstCase{"AtIsNow", R"({"kind":"once","at":"2025-03-01T00:00:00Z"})", kNow, "UTC", error("host.mustBeFuture")},
        FirstCase{"AtPassed", R"({"kind":"once","at":"2025-02-28T23:59:59.999Z"})", kNow, "UTC",
                  error("host.mustBeFuture")},
        FirstCase{"AtAMillisecondOn", R"({"kind":"once","at":"2025-03-01T00:00:00.001Z"})", kNow, "UTC", at(kNow + 1)},
        FirstCase{"DelayZero", R"({"kind":"once","after_seconds":0})", kNow, "UTC", error("host.intervalBad")},
        FirstCase{"Interval", R"({"kind":"interval","seconds":3600})", kNow, "", at(kNow + kHour)},
        FirstCase{"IntervalZero", R"({"kind":"interval","seconds":0})", kNow, "UTC", error("host.intervalBad")},
        // The period in ms must fit in 64 signed bits: 9223372036854775 s is the longest.
        FirstCase{"LongestInterval", R"({"kind":"interval","seconds":9223372036854775})", 0, "UTC",
                  at(9223372036854775000)},
        FirstCase{"LongestIntervalToTheLastMs", R"({"kind":"interval","seconds":9223372036854775})", 807, "UTC",
                  at(kMax)},
        FirstCase{"LongestIntervalPastTheLastMs", R"({"kind":"interval","seconds":9223372036854775})", 808, "UTC",
                  error("host.timeRange")},
        FirstCase{"LongestDelayPastTheLastMs", R"({"kind":"once","after_seconds":9223372036854775})", kNow, "UTC",
                  error("host.timeRange")},
        FirstCase{"IntervalTooLong", R"({"kind":"interval","seconds":9223372036854776})", 0, "UTC",
                  error("host.intervalBad")},
        FirstCase{"DelayTooLong", R"({"kind":"once","after_seconds":9223372036854776})", 0, "UTC",
                  error("host.intervalBad")},
        // From 2^63 up the number reads as negative.
        FirstCase{"IntervalOfTwoToThe63", R"({"kind":"interval","seconds":9223372036854775808})", 0, "UTC",
                  error("host.intervalBad")},
        FirstCase{"IntervalLargestNumber", R"({"kind":"interval","seconds":18446744073709551615})", 0, "UTC",
                  error("host.intervalBad")},
        FirstCase{"IntervalBeforeTheEpoch", R"({"kind":"interval","seconds":60})", -5'000, "UTC", at(55'000)}),
    case_name);

// The errors of daily and weekly rules, and which comes first when several apply.
INSTANTIATE_TEST_SUITE_P(
    DailyAndWeeklyErrors, First,
    ::testing::Values(
        FirstCase{"LocalCapitalised", daily(9, 0, "Local"), kNow, "UTC", error("host.zoneBad")},
        FirstCase{"EmptyZone", daily(9, 0, ""), kNow, "UTC", error("host.zoneBad")},
        FirstCase{"ZoneFile", daily(9, 0, "localtime"), kNow, "UTC", error("host.zoneBad")},
        FirstCase{"ZonePath", daily(9, 0, "../../../../etc/passwd"), kNow, "UTC", error("host.zoneBad")},
        FirstCase{"ZoneOtherTree", daily(9, 0, "right/UTC"), kNow, "UTC", error("host.zoneBad")},
        FirstCase{"ComputerZoneUnknown", R"({"kind":"daily","hour":9,"minute":0})", kNow, "", error("host.zoneBad")},
        FirstCase{"ComputerZoneNotAName", daily(9, 0, "local"), kNow, "posix/Asia/Shanghai", error("host.zoneBad")},
        FirstCase{"ZoneBeforeClock", daily(24, 0, "Nowhere"), kNow, "UTC", error("host.zoneBad")},
        FirstCase{"Hour24", daily(24, 0, "UTC"), kNow, "UTC", error("host.clockBad")},
        FirstCase{"Minute60", daily(9, 60, "UTC"), kNow, "UTC", error("host.clockBad")},
        FirstCase{"LargestHour", daily(4294967295, 0, "UTC"), kNow, "UTC", error("host.clockBad")},
        FirstCase{"NoWeekdays", R"({"kind":"weekly","weekdays":[],"hour":9,"minute":0,"zone":"UTC"})", kNow, "UTC",
                  error("host.weekdayRange")},
        FirstCase{"WeekdayZero", R"({"kind":"weekly","weekdays":[0],"hour":9,"minute":0,"zone":"UTC"})", kNow, "UTC",
                  error("host.weekdayRange")},
        FirstCase{"WeekdayEight", R"({"kind":"weekly","weekdays":[1,8],"hour":9,"minute":0,"zone":"UTC"})", kNow, "UTC",
                  error("host.weekdayRange")},
        FirstCase{"ClockBeforeWeekdays", R"({"kind":"weekly","weekdays":[],"hour":25,"minute":0,"zone":"UTC"})", kNow,
                  "UTC", error("host.clockBad")},
        FirstCase{"LastInstant", daily(9, 0, "UTC"), kMax, "UTC", error("host.timeBad")},
        FirstCase{"FirstInstant", daily(9, 0, "UTC"), kMin, "UTC", error("host.timeBad")},
        FirstCase{"ZoneBeforeTime", daily(9, 0, "Nowhere"), kMax, "UTC", error("host.zoneBad")},
        FirstCase{"TimeBeforeClock", daily(24, 0, "UTC"), kMax, "UTC", error("host.timeBad")},
        // The calendar is that of four-digit years, counted in the zone: 31 December 9999 at 23:00 UTC
        // is already the year 10000 at Kiritimati (+14).
        FirstCase{"PastTheCalendarInTheZone", daily(9, 0, "Pacific/Kiritimati"), utc(9999_y / 12 / 31, 23, 0), "UTC",
                  error("host.timeBad")},
        FirstCase{"LastDayOfTheCalendar", daily(9, 0, "UTC"), utc(9999_y / 12 / 31, 8, 0), "UTC",
                  at(utc(9999_y / 12 / 31, 9, 0))},
        FirstCase{"NextDateBeyondTheCalendar", daily(9, 0, "UTC"), utc(9999_y / 12 / 31, 12, 0), "UTC",
                  error("host.dateRange")},
        FirstCase{"FirstDayOfTheCalendar", daily(9, 0, "UTC"), utc(1_y / 1 / 1, 0, 0), "UTC", at(utc(1_y / 1 / 1, 9, 0))},
        FirstCase{"BeforeTheCalendarInTheZone", daily(9, 0, "Pacific/Honolulu"), utc(1_y / 1 / 1, 5, 0), "UTC",
                  error("host.timeBad")}),
    case_name);

// ---- Following due times ----------------------------------------------------------------------------

struct FollowingCase {
  // Ends the test's name, under the same rules as in `FirstCase`.
  const char* name;
  std::string rule;
  // The due time just delivered. Interval ticks are counted from it, and no result may be equal to
  // it or earlier.
  std::int64_t previous;
  // May lie before `previous`, when the computer's clock has been set back, or many periods after
  // it, when the computer was off or asleep.
  std::int64_t now;
  Due due;  // neither a time nor an error: none
};

// Kept apart from `First` because `following` can succeed with no time at all, which `expect` has
// no way to check.
class Following : public ::testing::TestWithParam<FollowingCase> {
 protected:
  // Needed for the error cases, whose texts are looked up in the current language.
  void SetUp() override { locale::set("en"); }
};

// For daily and weekly rules the result is the first occurrence after the later of `previous` and
// `now`. With a delivery on Monday at 09:00 and the clock set back an hour, a search from `now`
// alone would find Monday 09:00 again; the expected answer is Tuesday.
TEST_P(Following, IsTheNextDueTimeAfterADelivery) {
  const FollowingCase& c = GetParam();
  // The computer's zone is the same for all cases. Only the daily rule at 17:00 without a zone
  // depends on it; the others name a zone or need none.
  auto got = rule(c.rule).following(c.previous, c.now, "Asia/Shanghai");
  if (c.due.error != nullptr) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), locale::t(c.due.error));
    // Ends the case here, since the checks below read a value that a failed result does not have.
    return;
  }
  ASSERT_TRUE(got) << got.error();
  // Compares two optionals, so a case written with `{}` passes only if `following` succeeded and
  // gave no time. That is the answer for once rules, even for one with neither time nor delay,
  // which `first` refuses.
  EXPECT_EQ(*got, c.due.at);
}

// 17:00 in Shanghai is the hour used by the case without a zone, so that its delivery falls
// exactly on this instant and the next one 24 hours later.
const std::int64_t kT = utc(2025_y / 6 / 2, 9, 0);  // a Monday, 09:00 UTC (17:00 in Shanghai)
// A period of 60,000 ms, short enough for a delay of a few minutes to skip several ticks.
constexpr const char* kEveryMinute = R"({"kind":"interval","seconds":60})";

// An interval gives the first tick after `now` on the grid that starts at `previous`, and at least
// one period on. At 185 s the ticks at 60, 120 and 180 s are past, so 240 s is next; at exactly 60
// s it is 120 s. With `now` at `kMin` the plain difference from `previous` would not fit in 64
// bits, yet the answer is still one period on. Counted hourly from 0, the last tick that fits lies
// 775.807 s before `kMax`, so a `now` one second before the end has none left.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Following,
    ::testing::Values(
        FollowingCase{"OnceHasNone", R"({"kind":"once","after_seconds":60})", kT, kT, {}},
        FollowingCase{"OnceHasNoneEvenAheadOfNow", R"({"kind":"once","at":"2030-01-01T00:00:00Z"})", kT + kDay, kT, {}},
        FollowingCase{"OnceEvenWhenItCouldNotBeFirst", R"({"kind":"once"})", kT, kT, {}},
        // The ticks stay on the grid of the previous one; those missed are skipped.
        FollowingCase{"IntervalSkipsMissedTicks", kEveryMinute, kT, kT + 185'000, at(kT + 240'000)},
        FollowingCase{"IntervalOnTime", kEveryMinute, kT, kT, at(kT + 60'000)},
        FollowingCase{"IntervalOnATick", kEveryMinute, kT, kT + 60'000, at(kT + 120'000)},
        FollowingCase{"IntervalClockSetBack", kEveryMinute, kT, kT - 5'000, at(kT + 60'000)},
        FollowingCase{"IntervalClockSetFarBack", kEveryMinute, kT, kMin, at(kT + 60'000)},
        FollowingCase{"IntervalFarFromTheLast", kEveryMinute, kMin, kMin + 61'000, at(kMin + 120'000)},
        FollowingCase{"IntervalBad", R"({"kind":"interval","seconds":0})", kT, kT, error("host.intervalBad")},
        FollowingCase{"IntervalTooLong", R"({"kind":"interval","seconds":9223372036854776})", 0, 0,
                      error("host.intervalBad")},
        FollowingCase{"IntervalToTheLastMs", R"({"kind":"interval","seconds":9223372036854775})", 807, 807, at(kMax)},
        FollowingCase{"IntervalPastTheLastMs", R"({"kind":"interval","seconds":9223372036854775})", 808, 808,
                      error("host.timeRange")},
        FollowingCase{"IntervalMissedTicksPastTheLastMs", R"({"kind":"interval","seconds":3600})", 0, kMax - 1000,
                      error("host.timeRange")},
        // Daily and weekly: the next occurrence after now; those missed are not delivered.
        FollowingCase{"DailyOnTime", R"({"kind":"daily","hour":9,"minute":0,"zone":"UTC"})", kT, kT + 1,
                      at(kT + kDay)},
        FollowingCase{"DailyLate", R"({"kind":"daily","hour":9,"minute":0,"zone":"UTC"})", kT, kT + 3 * kDay + kHour,
                      at(kT + 4 * kDay)},
        // A clock set back before the time just delivered must not give that time again.
        FollowingCase{"DailyClockSetBack", R"({"kind":"daily","hour":9,"minute":0,"zone":"UTC"})", kT, kT - kHour,
                      at(kT + kDay)},
        FollowingCase{"DailyClockSetBackDays", R"({"kind":"daily","hour":9,"minute":0,"zone":"UTC"})", kT,
                      kT - 3 * kDay, at(kT + kDay)},
        FollowingCase{"WeeklyClockSetBack", R"({"kind":"weekly","weekdays":[1],"hour":9,"minute":0,"zone":"UTC"})", kT,
                      kT - kMinute, at(kT + 7 * kDay)},
        FollowingCase{"DailyInTheComputersZone", R"({"kind":"daily","hour":17,"minute":0})", kT, kT, at(kT + kDay)},
        // The night the hour is repeated, a delivery at the first 01:30 is the only one.
        FollowingCase{"DailyRepeatedHourOnce", R"({"kind":"daily","hour":1,"minute":30,"zone":"America/New_York"})",
                      utc(2025_y / 11 / 2, 5, 30), utc(2025_y / 11 / 2, 5, 30) + 1, at(utc(2025_y / 11 / 3, 6, 30))},
        FollowingCase{"DailyZoneBad", R"({"kind":"daily","hour":9,"minute":0,"zone":"Mars/Olympus"})", kT, kT,
                      error("host.zoneBad")}),
    case_name);

// ---- Error texts --------------------------------------------------------------------------------

TEST(ErrorTexts, AreInTheLanguageCurrentWhenTheErrorArises) {
  // Both schedules are parsed before any language is set here. An unusable zone is no parse error,
  // so its text can arise only in the calls to `first`.
  const Schedule bad_zone = rule(daily(9, 0, "Local"));
  const Schedule no_time = rule(R"({"kind":"once"})");
  locale::set("en");
  // Written out in full, unlike in the tables: a comparison by key would pass even if the lookup
  // gave the wrong language.
  EXPECT_EQ(bad_zone.first(kNow, "UTC").error(), "A valid IANA time zone is needed");
  EXPECT_EQ(no_time.first(kNow, "UTC").error(), "A one-time reminder needs either a time or a delay in seconds, not both");
  locale::set("zh");
  // The same schedule object as before gives the other language, so it cannot have kept the text
  // of its first error.
  EXPECT_EQ(bad_zone.first(kNow, "UTC").error(), "需要有效的 IANA 时区");
  EXPECT_EQ(no_time.first(kNow, "UTC").error(), "一次性提醒需要指定时刻或延迟秒数，两者选一个");
  // The setting outlasts the test, so English is put back for whatever runs next in the same
  // program.
  locale::set("en");
}

}  // namespace
}  // namespace quimbly::schedule
