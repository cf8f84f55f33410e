// The two kinds of outside text a rule carries besides its numbers: an RFC 3339 date-time and a zone
// name.
#include "schedule/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "utc.h"

namespace quimbly::schedule {
namespace {

using namespace date::literals;

// ---- RFC 3339 ---------------------------------------------------------------------------------------

struct InstantCase {
  // Becomes the last part of the test's name, as in Accepted/Instants.ReadExactlyOrNotAtAll/Utc.
  // GoogleTest takes only letters, digits and underscores there, and a name may occur only once
  // within an instantiation.
  const char* name;
  // A std::string and not a C string, so that a case can carry a NUL byte by giving its length.
  std::string text;
  // Milliseconds since 1970 in UTC, or std::nullopt where the text must be refused. A negative
  // number is a real instant before 1970, so it cannot stand for a refusal.
  std::optional<std::int64_t> instant;
};

// Accepted and Refused both feed this suite, so a TEST_P added to it runs over the two lists and
// has to cope with an empty instant.
class Instants : public ::testing::TestWithParam<InstantCase> {};

// The comparison covers presence as well as value: a refused text that yields some number fails,
// and so does an accepted text that comes out a millisecond off.
TEST_P(Instants, ReadExactlyOrNotAtAll) { EXPECT_EQ(parse_instant(GetParam().text), GetParam().instant); }

// The instant that the different spellings below share. 09:30 at +08:00 is 09:30 - 8:00 = 01:30
// UTC; 20:00 on 28 February at -05:30 is 20:00 + 5:30 = 25:30, which is 01:30 on 1 March.
const std::int64_t kMarchFirst = utc(2025_y / 3 / 1, 1, 30);

// The offset is subtracted from the written clock time, so 23:59 at +23:59 gives 00:00 of the same
// day. Fraction digits count from the left: .5 is 500 ms and .007 is 7 ms. 23:59:59.9995 on the
// last day of 1969 lies half a millisecond before zero and must give -1, where cutting toward zero
// would give 0. The first and last years pin both ends of what four year digits can express.
INSTANTIATE_TEST_SUITE_P(
    Accepted, Instants,
    ::testing::Values(
        InstantCase{"OffsetEast", "2025-03-01T09:30:00+08:00", kMarchFirst},
        InstantCase{"Utc", "2025-03-01T01:30:00Z", kMarchFirst},
        InstantCase{"OffsetWest", "2025-02-28T20:00:00-05:30", kMarchFirst},
        // RFC 3339 allows the lower-case letters.
        InstantCase{"LowerCaseLetters", "2025-03-01t01:30:00z", kMarchFirst},
        // ... and, for readability, a space in place of "T".
        InstantCase{"SpaceSeparator", "2025-03-01 09:30:00+08:00", kMarchFirst},
        // "-00:00" says the local offset is unknown: the instant is the UTC one.
        InstantCase{"UnknownLocalOffset", "2025-03-01T01:30:00-00:00", kMarchFirst},
        InstantCase{"PlusZero", "2025-03-01T01:30:00+00:00", kMarchFirst},
        InstantCase{"LargestOffsets", "2025-03-01T23:59:00+23:59", utc(2025_y / 3 / 1, 0, 0)},
        InstantCase{"OneFractionDigit", "2025-03-01T01:30:00.5Z", kMarchFirst + 500},
        InstantCase{"ThreeFractionDigits", "2025-03-01T01:30:00.007Z", kMarchFirst + 7},
        // Below a millisecond is dropped, never rounded up.
        InstantCase{"ManyFractionDigits", "2025-03-01T01:30:00.999999999999Z", kMarchFirst + 999},
        InstantCase{"FractionWithOffset", "2025-03-01T09:30:00.250+08:00", kMarchFirst + 250},
        // Dropped below a millisecond means rounded down before 1970 too.
        InstantCase{"FractionBefore1970", "1969-12-31T23:59:59.9995Z", -1},
        InstantCase{"LeapDay", "2024-02-29T12:00:00Z", utc(2024_y / 2 / 29, 12, 0)},
        InstantCase{"FirstYear", "0000-01-01T00:00:00Z", -62167219200000},
        InstantCase{"LastYear", "9999-12-31T23:59:59.999Z", 253402300799999}),
    [](const auto& info) { return std::string(info.param.name); });

// Offsets end at 23:59, so +24:00 and +08:60 fall just outside. The day is checked against its
// month and year: 31 April and 29 February 2025 are refused, not carried into the next month. The
// whole text has to match, so a space, newline or NUL after a complete date-time refuses it. The
// two NUL cases pass their length, 21, because a string built from the bare literal would end
// before the NUL.
INSTANTIATE_TEST_SUITE_P(
    Refused, Instants,
    ::testing::Values(
        InstantCase{"Empty", "", std::nullopt}, InstantCase{"DateOnly", "2025-03-01", std::nullopt},
        InstantCase{"NoSeconds", "2025-03-01T09:30+08:00", std::nullopt},
        InstantCase{"NoOffset", "2025-03-01T09:30:00", std::nullopt},
        InstantCase{"HoursOnlyOffset", "2025-03-01T09:30:00+08", std::nullopt},
        InstantCase{"OffsetWithoutColon", "2025-03-01T09:30:00+0800", std::nullopt},
        InstantCase{"OffsetHoursTooLarge", "2025-03-01T09:30:00+24:00", std::nullopt},
        InstantCase{"OffsetMinutesTooLarge", "2025-03-01T09:30:00+08:60", std::nullopt},
        InstantCase{"OffsetAndZ", "2025-03-01T09:30:00+08:00Z", std::nullopt},
        InstantCase{"LeadingSpace", " 2025-03-01T01:30:00Z", std::nullopt},
        InstantCase{"TrailingSpace", "2025-03-01T01:30:00Z ", std::nullopt},
        InstantCase{"TrailingNewline", "2025-03-01T01:30:00Z\n", std::nullopt},
        InstantCase{"TwoSpaces", "2025-03-01  01:30:00Z", std::nullopt},
        InstantCase{"TabSeparator", "2025-03-01\t01:30:00Z", std::nullopt},
        InstantCase{"OtherLetter", "2025-03-01X01:30:00Z", std::nullopt},
        InstantCase{"ShortMonth", "2025-3-01T01:30:00Z", std::nullopt},
        InstantCase{"SlashDate", "2025/03/01T01:30:00Z", std::nullopt},
        InstantCase{"FiveDigitYear", "12025-03-01T01:30:00Z", std::nullopt},
        InstantCase{"SignedYear", "+2025-03-01T01:30:00Z", std::nullopt},
        InstantCase{"FullWidthDigits", "２０２５-03-01T01:30:00Z", std::nullopt},
        InstantCase{"NoFractionDigits", "2025-03-01T01:30:00.Z", std::nullopt},
        InstantCase{"CommaFraction", "2025-03-01T01:30:00,5Z", std::nullopt},
        InstantCase{"MonthZero", "2025-00-01T01:30:00Z", std::nullopt},
        InstantCase{"MonthThirteen", "2025-13-01T01:30:00Z", std::nullopt},
        InstantCase{"DayZero", "2025-03-00T01:30:00Z", std::nullopt},
        InstantCase{"April31", "2025-04-31T01:30:00Z", std::nullopt},
        InstantCase{"NotALeapYear", "2025-02-29T01:30:00Z", std::nullopt},
        InstantCase{"Hour24", "2025-03-01T24:00:00Z", std::nullopt},
        InstantCase{"Minute60", "2025-03-01T01:60:00Z", std::nullopt},
        // Unix time counts no leap seconds, so a due time cannot be one, even where one was inserted.
        InstantCase{"LeapSecond", "2016-12-31T23:59:60Z", std::nullopt},
        InstantCase{"NulInside", std::string("2025-03-01T01:30:00\0Z", 21), std::nullopt},
        InstantCase{"NulAfter", std::string("2025-03-01T01:30:00Z\0", 21), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Zone names -------------------------------------------------------------------------------------

struct ZoneCase {
  const char* name;
  // Reaches find_zone at its full length, including names that hold a NUL.
  std::string zone;
};

// Two suites share ZoneCase because an instantiation runs each TEST_P of its suite: in a common
// suite the names to refuse would go through AreFound as well.
class ZoneNames : public ::testing::TestWithParam<ZoneCase> {};
class NotZoneNames : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(ZoneNames, AreFound) {
  const date::time_zone* zone = find_zone(GetParam().zone);
  // Ends the test on null, since the next line dereferences the pointer.
  ASSERT_NE(zone, nullptr);
  // A link keeps the name it was asked for: US/Eastern must come back as US/Eastern, not as the
  // zone it points to.
  EXPECT_EQ(zone->name(), GetParam().zone);
}

// The refusal has to come as a null pointer; an exception leaving find_zone would fail the test
// too.
TEST_P(NotZoneNames, AreNotFound) { EXPECT_EQ(find_zone(GetParam().zone), nullptr); }

// Etc/GMT+8 follows the POSIX sign and lies eight hours behind UTC, but only the lookup and the
// name are checked here.
INSTANTIATE_TEST_SUITE_P(
    DatabaseNamesAndLinks, ZoneNames,
    ::testing::Values(ZoneCase{"Zone", "Asia/Shanghai"}, ZoneCase{"Utc", "UTC"}, ZoneCase{"EtcUtc", "Etc/UTC"},
                      ZoneCase{"LinkWithSlash", "US/Eastern"}, ZoneCase{"LinkWithoutSlash", "PRC"},
                      ZoneCase{"SignInverted", "Etc/GMT+8"}, ZoneCase{"ThreeParts", "America/Argentina/Buenos_Aires"},
                      ZoneCase{"OldName", "Asia/Calcutta"}),
    [](const auto& info) { return std::string(info.param.name); });

// "local" is refused here although a rule may carry it: Schedule::local_zone() gives that word its
// own meaning, so it is not a name to look up. Joined to the database's folder,
// Europe/../Europe/Berlin would lead to a real zone file, so the existence of a file cannot be the
// test of a name. LongPrefix has 5000 + 4 = 5004 characters, more than the 4096 bytes of a Linux
// path.
INSTANTIATE_TEST_SUITE_P(
    Hostile, NotZoneNames,
    ::testing::Values(
        ZoneCase{"Empty", ""}, ZoneCase{"LocalWord", "local"}, ZoneCase{"LocalCapital", "Local"},
        ZoneCase{"OtherCase", "asia/shanghai"}, ZoneCase{"TrailingSpace", "UTC "}, ZoneCase{"LeadingSpace", " UTC"},
        // Files of the database's folder that are not zones, though some read like one.
        ZoneCase{"Localtime", "localtime"}, ZoneCase{"PosixRules", "posixrules"},
        ZoneCase{"PosixTree", "posix/Asia/Shanghai"}, ZoneCase{"RightTree", "right/UTC"},
        ZoneCase{"PosixFolder", "posix"}, ZoneCase{"ZoneTable", "zone.tab"}, ZoneCase{"ZoneList", "tzdata.zi"},
        ZoneCase{"LeapSeconds", "leapseconds"}, ZoneCase{"RegionFolder", "Asia"}, ZoneCase{"TrailingSlash", "Asia/"},
        // Paths.
        ZoneCase{"DotDot", "Europe/../Europe/Berlin"}, ZoneCase{"Parent", "../zoneinfo/UTC"},
        ZoneCase{"Escape", "../../../etc/passwd"}, ZoneCase{"Absolute", "/usr/share/zoneinfo/UTC"},
        ZoneCase{"DotSlash", "./UTC"}, ZoneCase{"DoubleSlash", "Asia//Shanghai"},
        // Text a C string would cut short.
        ZoneCase{"NulAfter", std::string("UTC\0", 4)}, ZoneCase{"NulInside", std::string("Asia/Shang\0hai", 14)},
        ZoneCase{"VeryLong", std::string(100000, 'A')}, ZoneCase{"LongPrefix", std::string(5000, 'a') + "/UTC"},
        ZoneCase{"Offset", "+08:00"}, ZoneCase{"Abbreviation", "CST"}, ZoneCase{"NonAscii", "北京"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quimbly::schedule
