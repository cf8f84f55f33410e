// The focus log's record and summary: pure functions over a log and a day map, on fixed dates.
#include "focus/log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quimbly::focus_log {
namespace {

using json::Record;

// The day and the instant are set independently: the tests pass small numbers for `at` that match
// no calendar date, so a session's place in a day comes from its `day` text alone, while `at`
// gives the order.
Session session(std::string day, std::int64_t at, std::uint32_t minutes, bool done) {
  return {.day = std::move(day), .at = at, .minutes = minutes, .done = done};
}

TEST(FocusLog, AnEmptyLogGivesZerosAndFullDayLists) {
  const Record got = summary({}, {}, "2026-03-10");
  EXPECT_EQ(got["today"], 0);
  EXPECT_EQ(got["todayMinutes"], 0);
  EXPECT_EQ(got["sessions"], Record::array());
  EXPECT_EQ(got["weekSessions"], Record::array());
  EXPECT_EQ(got["weekCount"], 0);
  EXPECT_EQ(got["weekMinutes"], 0);
  EXPECT_EQ(got["streak"], 0);
  EXPECT_EQ(got["longest"], 0);
  // These sizes are asserted, not just expected, because the indexes up to 6 and 29 below rely on
  // them. Both lists run oldest first and end with today, and a day without sessions still has its
  // entry, with zeros.
  ASSERT_EQ(got["week"].size(), 7u);
  ASSERT_EQ(got["month"].size(), 30u);
  EXPECT_EQ(got["week"][0], (Record{{"count", 0}, {"day", "2026-03-04"}, {"minutes", 0}}));
  EXPECT_EQ(got["week"][6]["day"], "2026-03-10");
  EXPECT_EQ(got["month"][0]["day"], "2026-02-09");  // across the month's end
  EXPECT_EQ(got["month"][29]["day"], "2026-03-10");
}

TEST(FocusLog, TodaysSessionsCountTheirMinutesButOnlyRoundsThatRanOutCountAsRounds) {
  // The log is deliberately out of time order, so the sorted lists below can't come from copying
  // it as it stands.
  const std::vector<Session> log = {
      session("2026-03-10", 9'000, 25, true),
      session("2026-03-09", 1'000, 25, true),
      session("2026-03-10", 5'000, 12, false),  // given up after 12 minutes
      session("2026-03-10", 5'000, 3, false),   // same instant: stays after the one before it
      session("2026-03-12", 20'000, 7, true),   // the clock was set back: listed in the week, in no day
      session("2026-03-03", 100, 25, true),     // eight days ago: outside the week
  };
  // Round counts come from this map and minutes from the log, so the two can differ for one day.
  const Days days = {{"2026-03-09", 1}, {"2026-03-10", 1}};
  const Record got = summary(log, days, "2026-03-10");
  EXPECT_EQ(got["today"], 1);
  // 25 + 12 + 3: a session given up still adds its minutes, though `today` stays at 1.
  EXPECT_EQ(got["todayMinutes"], 40);
  EXPECT_EQ(got["sessions"], Record::parse(R"([{"at": 5000, "done": false, "minutes": 12},
                                                {"at": 5000, "done": false, "minutes": 3},
                                                {"at": 9000, "done": true, "minutes": 25}])"));
  EXPECT_EQ(got["weekSessions"], Record::parse(R"([{"at": 1000, "minutes": 25}, {"at": 5000, "minutes": 12},
                                                    {"at": 5000, "minutes": 3}, {"at": 9000, "minutes": 25},
                                                    {"at": 20000, "minutes": 7}])"));
  EXPECT_EQ(got["week"][6], (Record{{"count", 1}, {"day", "2026-03-10"}, {"minutes", 40}}));
  EXPECT_EQ(got["week"][5], (Record{{"count", 1}, {"day", "2026-03-09"}, {"minutes", 25}}));
  EXPECT_EQ(got["weekCount"], 2);
  // 40 today and 25 yesterday. The 7 minutes dated 2026-03-12 are in `weekSessions` but belong to
  // none of the seven days, so they are not in this sum.
  EXPECT_EQ(got["weekMinutes"], 65);
  // Index 22 is 2026-03-03, counted from 2026-02-09 at 0. Its session ran out, yet the count is 0
  // because the day map has no entry for that day.
  EXPECT_EQ(got["month"][22], (Record{{"count", 0}, {"day", "2026-03-03"}, {"minutes", 25}}));
  EXPECT_EQ(got["streak"], 2);
}

TEST(FocusLog, Streaks) {
  struct Case {
    const char* name;
    Days days;
    // The run that ends today, or yesterday when today has no round yet; an older run gives 0.
    std::uint32_t streak;
    // The longest run anywhere in the map, even one long over.
    std::uint32_t longest;
  };
  const Case cases[] = {
      {"nothing", {}, 0, 0},
      {"the three days before today", {{"2026-03-07", 2}, {"2026-03-08", 1}, {"2026-03-09", 1}}, 3, 3},
      {"and today", {{"2026-03-07", 2}, {"2026-03-08", 1}, {"2026-03-09", 1}, {"2026-03-10", 1}}, 4, 4},
      {"two days ago only", {{"2026-03-08", 1}}, 0, 1},
      {"days 1, 2 and 4", {{"2026-03-01", 1}, {"2026-03-02", 1}, {"2026-03-04", 1}}, 0, 2},
      {"day 3 at zero", {{"2026-03-01", 1}, {"2026-03-02", 1}, {"2026-03-03", 0}, {"2026-03-04", 1}}, 0, 2},
      {"across a year", {{"2025-12-31", 1}, {"2026-01-01", 1}, {"2026-01-02", 1}}, 0, 3},
      {"texts that are no dates", {{"2026-03-09", 1}, {"2026-3-10", 5}, {"someday", 1}, {"2026-02-30", 1}}, 1, 1},
      {"today at zero, yesterday active", {{"2026-03-09", 1}, {"2026-03-10", 0}}, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(streak(c.days, "2026-03-10"), c.streak) << c.name;
    EXPECT_EQ(summary({}, c.days, "2026-03-10")["longest"], c.longest) << c.name;
  }
}

TEST(FocusLog, RecordKeepsTheNewestFiveThousand) {
  std::vector<Session> log;
  // Fills the log exactly to its limit, with `at` from 0 to 4999, so the next record must push out
  // one session, the one at 0.
  for (std::int64_t i = 0; i < 5000; ++i) log.push_back(session("2026-03-10", i, 1, true));
  record(log, session("2026-03-10", 5000, 2, true));
  ASSERT_EQ(log.size(), kMaxSessions);
  EXPECT_EQ(log.front().at, 1);
  EXPECT_EQ(log.back(), session("2026-03-10", 5000, 2, true));
}

TEST(FocusLog, SessionsReadStrictly) {
  // An unknown key such as "x" is passed over, while a missing or negative field fails the read.
  EXPECT_EQ(json::read_text<Session>(R"({"day": "2026-03-10", "at": 5, "minutes": 3, "done": true, "x": 1})"),
            session("2026-03-10", 5, 3, true));
  // The array form takes the fields by position: day, at, minutes, done.
  EXPECT_EQ(json::read_text<Session>(R"(["2026-03-10", 5, 3, false])"), session("2026-03-10", 5, 3, false));
  auto missing = json::read_text<Session>(R"({"day": "2026-03-10", "at": 5, "minutes": 3})");
  ASSERT_FALSE(missing);
  // Column 44 is the closing brace, where the object ends without the field.
  EXPECT_EQ(missing.error(), "missing field `done` at line 1 column 44");
  EXPECT_FALSE(json::read_text<Session>(R"({"day": "2026-03-10", "at": 5, "minutes": -3, "done": true})"));
}

}  // namespace
}  // namespace quimbly::focus_log
