// The rule's JSON form: what reads, what is refused and with which text, and what is written back.
#include "schedule/schedule.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/json_reader.h"

namespace quimbly::schedule {
namespace {

// ---- Rules that read, and their text when written back ----------------------------------------------

struct ReadCase {
  // Ends up in the test's name, so it needs to be unique within the list and free of spaces and
  // punctuation.
  const char* name;
  // May have its members in any order and blanks around them; the reader must not depend on the
  // written form.
  const char* given;
  // The expected rule, built directly from its kind's struct, so that a mistake made alike in
  // reading and writing still shows.
  Schedule rule;
  // The exact output: no blanks, "kind" first, then the kind's own members in a fixed order,
  // whatever order the given text had.
  const char* written;
};

class RuleReads : public ::testing::TestWithParam<ReadCase> {};

// Takes one rule three ways: from text, from a JSON value, and from its own written form. All
// three must equal the same expected rule, so a change to the reader or the writer alone shows up
// here.
TEST_P(RuleReads, FromTextAndFromAValueAndIsWrittenCompactly) {
  const ReadCase& c = GetParam();
  // The result holds either a rule or an error text. The error after << is evaluated only when the
  // assertion fails, which is the only time there is one.
  auto from_text = Schedule::parse(c.given);
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(*from_text, c.rule);
  // Compared with the fixed text and not with the given one, since the two may differ: a daily
  // rule given without a zone is written with "zone":null.
  EXPECT_EQ(from_text->text(), c.written);

  // A value already in memory (a brain call's parameter) reads alike.
  auto value = json::parse(c.given);
  // Guards the input of the next step: a failure here means the text is not JSON at all, not that
  // the rule was refused.
  ASSERT_TRUE(value) << value.error();
  // Numbers must come through the in-memory value unchanged. 18446744073709551615 held as a double
  // would turn into 18446744073709551616, which no longer fits 64 bits.
  auto from_value = json::read<Schedule>(*value);
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, c.rule);

  // What is written reads back to the same rule.
  auto again = Schedule::parse(c.written);
  // Starts from the expected text, which the check above has compared with the real output, so a
  // form that could be written but not read fails here.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, c.rule);
}

using Once = Schedule::Once;
using Interval = Schedule::Interval;
using Daily = Schedule::Daily;
using Weekly = Schedule::Weekly;

// Absent members are written in two ways: a once rule leaves out "at" and "after_seconds", while
// daily and weekly rules write "zone":null. Both forms read back as std::nullopt. Reading checks
// only the number type, so hour 24 and minute 4294967295, the largest u32, are kept. Weekdays keep
// their order and repeats: [7,7] stays two entries and [] stays empty.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RuleReads,
    ::testing::Values(
        ReadCase{"OnceDelay", R"({"kind":"once","after_seconds":600})", {Once{std::nullopt, 600}},
                 R"({"kind":"once","after_seconds":600})"},
        ReadCase{"OnceAt", R"({"at":"2025-03-01T09:30:00+08:00","kind":"once"})",
                 {Once{"2025-03-01T09:30:00+08:00", std::nullopt}},
                 R"({"kind":"once","at":"2025-03-01T09:30:00+08:00"})"},
        // The reader takes neither or both; `first` refuses them.
        ReadCase{"OnceNeither", R"({"kind":"once"})", {Once{}}, R"({"kind":"once"})"},
        ReadCase{"OnceBoth", R"({"kind":"once","at":"x","after_seconds":1})", {Once{"x", 1}},
                 R"({"kind":"once","at":"x","after_seconds":1})"},
        ReadCase{"OnceNullIsAbsent", R"({"kind":"once","at":null,"after_seconds":60})", {Once{std::nullopt, 60}},
                 R"({"kind":"once","after_seconds":60})"},
        ReadCase{"Interval", R"({"kind":"interval","seconds":3600})", {Interval{3600}},
                 R"({"kind":"interval","seconds":3600})"},
        ReadCase{"IntervalLargestNumber", R"({"kind":"interval","seconds":18446744073709551615})",
                 {Interval{18446744073709551615u}}, R"({"kind":"interval","seconds":18446744073709551615})"},
        ReadCase{"DailyWithoutZoneWritesNull", R"({"kind":"daily","hour":9,"minute":0})", {Daily{9, 0, std::nullopt}},
                 R"({"kind":"daily","hour":9,"minute":0,"zone":null})"},
        ReadCase{"DailyLocal", R"({"kind":"daily","hour":9,"minute":0,"zone":"local"})", {Daily{9, 0, "local"}},
                 R"({"kind":"daily","hour":9,"minute":0,"zone":"local"})"},
        // Ranges narrower than the number type are tests of `first`, not of reading.
        ReadCase{"DailyHourOutOfClockRange", R"({"zone":"Nowhere","minute":4294967295,"hour":24,"kind":"daily"})",
                 {Daily{24, 4294967295u, "Nowhere"}}, R"({"kind":"daily","hour":24,"minute":4294967295,"zone":"Nowhere"})"},
        ReadCase{"Weekly", "\n {\"kind\": \"weekly\", \"weekdays\": [1, 3, 5], \"hour\": 8, \"minute\": 30} \t\n",
                 {Weekly{{1, 3, 5}, 8, 30, std::nullopt}},
                 R"({"kind":"weekly","weekdays":[1,3,5],"hour":8,"minute":30,"zone":null})"},
        ReadCase{"WeeklyRepeatsAndEmptyKept", R"({"kind":"weekly","weekdays":[],"hour":0,"minute":0,"zone":"UTC"})",
                 {Weekly{{}, 0, 0, "UTC"}}, R"({"kind":"weekly","weekdays":[],"hour":0,"minute":0,"zone":"UTC"})"},
        ReadCase{"WeeklyNonAsciiZone", R"({"kind":"weekly","weekdays":[7,7],"hour":1,"minute":2,"zone":"北京"})",
                 {Weekly{{7, 7}, 1, 2, "北京"}}, R"({"kind":"weekly","weekdays":[7,7],"hour":1,"minute":2,"zone":"北京"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Rules that do not read ----------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  const char* given;
  // Compared whole, including the place. Columns count from 1 and name the last character read
  // when the refusal came: in {"kind":1} the 1 is character 9, so the text ends in column 9.
  const char* error;  // from the text
};

class RuleRefused : public ::testing::TestWithParam<RefusalCase> {};

// Covers text input only; the errors for a value in memory carry no place and are tested in
// RuleFromValue.
TEST_P(RuleRefused, WithTheReadersText) {
  const RefusalCase& c = GetParam();
  auto read = Schedule::parse(c.given);
  // If a text is read after all, the failure prints the rule it became. The rule is touched only
  // in that case, when there is one.
  ASSERT_FALSE(read) << read->text();
  EXPECT_EQ(read.error(), c.error);
}

// The column shows when a check is made. An unknown or repeated key is refused at its closing
// quote, before its value is read: the second "kind" in KindTwice ends at column 22. A missing
// member is known only at the closing brace, column 21 in NoKind. The number's form picks the
// wording: -1 and 4294967296 are integers out of range for u32, so "invalid value", while 60.0 is
// an "invalid type" even though it is whole. 18446744073709551616 exceeds u64, is held as floating
// point, and so gets the type error too.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RuleRefused,
    ::testing::Values(
        RefusalCase{"Null", "null", "invalid type: null, expected struct Schedule at line 1 column 4"},
        RefusalCase{"Boolean", "true", "invalid type: boolean `true`, expected struct Schedule at line 1 column 4"},
        RefusalCase{"Number", "5", "invalid type: integer `5`, expected struct Schedule at line 1 column 1"},
        RefusalCase{"String", R"("daily")", "invalid type: string \"daily\", expected struct Schedule at line 1 column 7"},
        // No array form: nothing writes one.
        RefusalCase{"ArrayForm", R"(["interval",60])", "invalid type: sequence, expected struct Schedule at line 1 column 1"},
        RefusalCase{"NoKind", R"({"hour":9,"minute":0})", "missing field `kind` at line 1 column 21"},
        RefusalCase{"KindNotText", R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        RefusalCase{"KindCase", R"({"kind":"Daily","hour":9,"minute":0})",
                    "unknown variant `Daily`, expected one of `once`, `interval`, `daily`, `weekly` at line 1 column 15"},
        RefusalCase{"KindTwice", R"({"kind":"daily","kind":"daily","hour":9,"minute":0})",
                    "duplicate field `kind` at line 1 column 22"},
        RefusalCase{"FieldTwice", R"({"kind":"daily","hour":9,"hour":9,"minute":0})",
                    "duplicate field `hour` at line 1 column 31"},
        RefusalCase{"DailyWithWeekdays", R"({"kind":"daily","hour":9,"minute":0,"weekdays":[1]})",
                    "unknown field `weekdays`, expected one of `kind`, `hour`, `minute`, `zone` at line 1 column 46"},
        RefusalCase{"OnceWithSeconds", R"({"kind":"once","seconds":60})",
                    "unknown field `seconds`, expected one of `kind`, `at`, `after_seconds` at line 1 column 24"},
        RefusalCase{"KeyCase", R"({"kind":"interval","Seconds":60})",
                    "unknown field `Seconds`, expected one of `kind`, `seconds` at line 1 column 28"},
        RefusalCase{"MissingMinute", R"({"kind":"daily","hour":9})", "missing field `minute` at line 1 column 25"},
        RefusalCase{"MissingWeekdays", R"({"kind":"weekly","hour":9,"minute":0})",
                    "missing field `weekdays` at line 1 column 37"},
        RefusalCase{"RequiredNull", R"({"kind":"interval","seconds":null})",
                    "invalid type: null, expected u64 at line 1 column 33"},
        RefusalCase{"NegativeHour", R"({"kind":"daily","hour":-1,"minute":0})",
                    "invalid value: integer `-1`, expected u32 at line 1 column 25"},
        RefusalCase{"HourPast32Bits", R"({"kind":"daily","hour":4294967296,"minute":0})",
                    "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
        RefusalCase{"FractionalMinute", R"({"kind":"daily","hour":9,"minute":0.5})",
                    "invalid type: floating point `0.5`, expected u32 at line 1 column 37"},
        RefusalCase{"WholeFloat", R"({"kind":"interval","seconds":60.0})",
                    "invalid type: floating point `60.0`, expected u64 at line 1 column 33"},
        RefusalCase{"SecondsPast64Bits", R"({"kind":"interval","seconds":18446744073709551616})",
                    "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 49"},
        RefusalCase{"DelayAsText", R"({"kind":"once","after_seconds":"60"})",
                    "invalid type: string \"60\", expected u64 at line 1 column 35"},
        RefusalCase{"WeekdayNegative", R"({"kind":"weekly","weekdays":[1,-2],"hour":9,"minute":0})",
                    "invalid value: integer `-2`, expected u32 at line 1 column 33"},
        RefusalCase{"WeekdaysNotAList", R"({"kind":"weekly","weekdays":1,"hour":9,"minute":0})",
                    "invalid type: integer `1`, expected a sequence at line 1 column 29"},
        RefusalCase{"AtNumber", R"({"kind":"once","at":1740792600})",
                    "invalid type: integer `1740792600`, expected a string at line 1 column 30"},
        RefusalCase{"ZoneNumber", R"({"kind":"daily","hour":9,"minute":0,"zone":8})",
                    "invalid type: integer `8`, expected a string at line 1 column 44"},
        RefusalCase{"TextAfterTheRule", R"({"kind":"interval","seconds":60} x)", "trailing characters at line 1 column 34"},
        RefusalCase{"TwoRules", R"({"kind":"interval","seconds":60}{})", "trailing characters at line 1 column 33"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuleFromValue, RefusesAnUnknownMemberWithoutAPlace) {
  auto read = json::read<Schedule>(json::Value{{"kind", "daily"}, {"hour", 9}, {"minute", 0}, {"weekdays", {1}}});
  // error() may be asked for only when the read failed, so a successful read has to end the test
  // here.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "unknown field `weekdays`, expected one of `kind`, `hour`, `minute`, `zone`");
  // A negative number held in memory is refused as from text.
  read = json::read<Schedule>(json::Value{{"kind", "interval"}, {"seconds", -60}});
  ASSERT_FALSE(read);
  // The sign has to be checked before any conversion to u64. Wrapped around, -60 would become
  // 18446744073709551556, which the reader would take as a valid, enormous interval.
  EXPECT_EQ(read.error(), "invalid value: integer `-60`, expected u64");
}

// ---- Whether a rule follows the computer's zone -------------------------------------------------

TEST(LocalZone, OnlyDailyAndWeeklyRulesWithoutAZoneOrWithLocal) {
  // Uses the parse result without a check, so each text passed in has to be one that reads. It
  // takes the rule from text so that an absent zone and a null one can be told apart in the input.
  const auto local = [](const char* text) { return Schedule::parse(text)->local_zone(); };
  // No zone member at all means the computer's zone.
  EXPECT_TRUE(local(R"({"kind":"daily","hour":9,"minute":0})"));
  // This is the form the writer produces for a missing zone, so saving a rule and reading it back
  // must not change the answer.
  EXPECT_TRUE(local(R"({"kind":"daily","hour":9,"minute":0,"zone":null})"));
  // The word stays in the rule as written and is not turned into null, so it needs its own test
  // here.
  EXPECT_TRUE(local(R"({"kind":"daily","hour":9,"minute":0,"zone":"local"})"));
  EXPECT_TRUE(local(R"({"kind":"weekly","weekdays":[1],"hour":9,"minute":0})"));
  // The word is matched by case. "Local" counts as a zone name, one that find_zone does not know,
  // and does not fall back to the computer's zone.
  EXPECT_FALSE(local(R"({"kind":"daily","hour":9,"minute":0,"zone":"Local"})"));
  // A named zone fixes the rule's clock, even if the computer happens to be set to the same zone.
  EXPECT_FALSE(local(R"({"kind":"daily","hour":9,"minute":0,"zone":"UTC"})"));
  EXPECT_FALSE(local(R"({"kind":"weekly","weekdays":[1],"hour":9,"minute":0,"zone":"Asia/Shanghai"})"));
  // Once and interval rules have no zone member: the reader accepts only "at" and "after_seconds"
  // for the one and "seconds" for the other, besides "kind". A change of the computer's zone
  // therefore does not concern them.
  EXPECT_FALSE(local(R"({"kind":"once","after_seconds":60})"));
  EXPECT_FALSE(local(R"({"kind":"interval","seconds":60})"));
}

}  // namespace
}  // namespace quimbly::schedule
