// The usage meter on real SQLite files: reports per local day, the upgrade of the earlier layout, the
// daily budget and its once-a-day warning, and the overview the pages show.
#include "usage/usage.h"
#include "usage/search_quota.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <latch>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "history/database.h"
#include "platform/linux/system_clock.h"
#include "testing/stored_types.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

using json::Value;

// 2026-01-31T23:59:59Z.
constexpr std::int64_t kLastSecondOfJanuary = 1'769'903'999'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

// One row of `daily_usage`, as compact JSON for comparing.
std::string row_of(const std::filesystem::path& dir, const std::string& day) {
  SQLite::Database db((dir / usage::kFileName).string());
  SQLite::Statement read(db,
                         "SELECT json_array(tokens,cache_read,cost_usd,missing_tokens,missing_cache,missing_cost)"
                         " FROM daily_usage WHERE day=?");
  read.bind(1, day);
  return read.executeStep() ? read.getColumn(0).getString() : "none";
}

std::int64_t count_of(const std::filesystem::path& dir, const std::string& table) {
  SQLite::Database db((dir / usage::kFileName).string());
  return db.execAndGet("SELECT count(*) FROM " + table).getInt64();
}

class Usage : public ::testing::Test {
 protected:
  Result<Value> report(const Value& params) { return usage::host(dir.path(), "host.usage", params, 0, clock); }
  Result<Value> budget(const Value& params, std::uint64_t limit) {
    return usage::host(dir.path(), "host.budget", params, limit, clock);
  }
  std::string overview() {
    auto answer = usage::companion_usage(dir.path(), clock);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? json::compact(*answer) : answer.error();
  }

  testing::TempDir dir;
  clock::TestClock clock{kLastSecondOfJanuary};
};

constexpr const char* kNothingYet =
    R"({"cacheRead":0,"costUsd":0.0,"missingCache":false,"missingCost":false,"missingTokens":false,"tokens":0})";

TEST_F(Usage, AFreshFolderGetsTheCurrentLayoutAndShowsZeros) {
  EXPECT_EQ(overview(), fmt::format(R"({{"month":{0},"today":{0}}})", kNothingYet));
  SQLite::Database db((dir / usage::kFileName).string());
  EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 1);
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db.execAndGet("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type='table' "
                          "ORDER BY name)")
                .getString(),
            "daily_usage,totals,warnings");
}

TEST_F(Usage, TheEarlierLayoutBecomesOneRowPerDayOnce) {
  {
    SQLite::Database db((dir / usage::kFileName).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE totals(day TEXT NOT NULL,purpose TEXT NOT NULL,tokens INTEGER NOT NULL,cost REAL NOT NULL,"
        "unknown INTEGER NOT NULL,PRIMARY KEY(day,purpose));"
        "CREATE TABLE warnings(day TEXT PRIMARY KEY);"
        "INSERT INTO totals VALUES('2025-12-01','chat',300,0.5,0),('2025-12-01','review',200,0.25,0);"
        // An unknown cost of 0 is left out of the sum; a positive one still counts.
        "INSERT INTO totals VALUES('2025-12-02','chat',10,0,1),('2025-12-02','vision',20,1.5,1),"
        "('2025-12-02','translate',5,0,0);"
        "INSERT INTO warnings VALUES('2025-12-01');");
  }
  ASSERT_TRUE(usage::db(dir.path()));
  EXPECT_EQ(row_of(dir.path(), "2025-12-01"), "[500,null,0.75,0,1,0]");
  EXPECT_EQ(row_of(dir.path(), "2025-12-02"), "[35,null,1.5,0,1,1]");
  EXPECT_EQ(count_of(dir.path(), "totals"), 5) << "the earlier rows stay";
  EXPECT_EQ(count_of(dir.path(), "warnings"), 1);

  // A second open leaves the converted rows alone: what the earlier layout gains later is not added.
  {
    SQLite::Database db((dir / usage::kFileName).string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO totals VALUES('2025-12-03','chat',7,0.1,0)");
    db.exec("UPDATE daily_usage SET tokens=501 WHERE day='2025-12-01'");
  }
  ASSERT_TRUE(usage::db(dir.path()));
  EXPECT_EQ(row_of(dir.path(), "2025-12-01"), "[501,null,0.75,0,1,0]");
  EXPECT_EQ(row_of(dir.path(), "2025-12-03"), "none");
}

TEST_F(Usage, AFileOfANewerLayoutIsLeftAsItIs) {
  {
    SQLite::Database db((dir / usage::kFileName).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA user_version=2");
  }
  ASSERT_TRUE(usage::db(dir.path()));
  SQLite::Database db((dir / usage::kFileName).string());
  EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 2);
  EXPECT_FALSE(db.tableExists("daily_usage"));
}

TEST_F(Usage, BadReportsAreRefusedAndWriteNothing) {
  const auto too_big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  struct Case {
    const char* name;
    Value params;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"no purpose", {{"tokens", 5}}, usage::kBadPurpose},
      {"purpose not a text", {{"purpose", 1}}, usage::kBadPurpose},
      {"unknown purpose", {{"purpose", "dreaming"}}, usage::kBadPurpose},
      {"purpose of another case", {{"purpose", "Chat"}}, usage::kBadPurpose},
      {"bad purpose before bad tokens", {{"purpose", "x"}, {"tokens", -1}}, usage::kBadPurpose},
      {"not an object", Value::array({"chat"}), usage::kBadPurpose},
      {"negative tokens", {{"purpose", "chat"}, {"tokens", -1}}, usage::kBadTokens},
      {"fraction of a token", {{"purpose", "chat"}, {"tokens", 1.5}}, usage::kBadTokens},
      {"tokens as digits", {{"purpose", "chat"}, {"tokens", "100"}}, usage::kBadTokens},
      {"tokens as a boolean", {{"purpose", "chat"}, {"tokens", true}}, usage::kBadTokens},
      {"tokens past 2^63 - 1", {{"purpose", "chat"}, {"tokens", too_big}}, usage::kBadTokens},
      {"negative cache reads", {{"purpose", "vision"}, {"tokens", 1}, {"cacheRead", -3}}, usage::kBadTokens},
      {"cache reads as digits", {{"purpose", "vision"}, {"cacheRead", "3"}}, usage::kBadTokens},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = report(c.params);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / usage::kFileName)) << "nothing is opened for a bad report";
  EXPECT_EQ(overview(), fmt::format(R"({{"month":{0},"today":{0}}})", kNothingYet));
}

TEST_F(Usage, AmountsAddUpFromTheFirstReportThatCarriesThem) {
  const auto most = std::numeric_limits<std::int64_t>::max();
  struct Step {
    const char* name;
    Value params;
    const char* row;  // tokens, cache reads, cost, missing tokens, missing cache, missing cost
  };
  const std::vector<Step> steps = {
      {"no amounts at all", {{"purpose", "chat"}}, "[null,null,null,1,1,1]"},
      {"nulls count as missing", {{"purpose", "review"}, {"tokens", nullptr}, {"cacheRead", nullptr}},
       "[null,null,null,1,1,1]"},
      {"the first tokens", {{"purpose", "scheduled"}, {"tokens", 100}}, "[100,null,null,1,1,1]"},
      {"a negative cost is missing", {{"purpose", "translate"}, {"tokens", 0}, {"cost", -0.5}},
       "[100,null,null,1,1,1]"},
      {"a cost of zero is a cost", {{"purpose", "proactive"}, {"cacheRead", 7}, {"cost", 0}},
       "[100,7,0.0,1,1,1]"},
      {"an infinite cost is missing", {{"purpose", "vision"}, {"tokens", 1}, {"cost", INFINITY}},
       "[101,7,0.0,1,1,1]"},
      {"a cost as text is missing", {{"purpose", "chat"}, {"tokens", 1}, {"cacheRead", 3}, {"cost", "1"}},
       "[102,10,0.0,1,1,1]"},
      {"costs add up", {{"purpose", "chat"}, {"tokens", 8}, {"cacheRead", 0}, {"cost", 0.25}},
       "[110,10,0.25,1,1,1]"},
      // A report as large as it may be, twice: the day's tokens stop at the largest whole number rather
      // than turning into a floating-point sum.
      {"the largest count", {{"purpose", "chat"}, {"tokens", most}, {"cacheRead", most}, {"cost", 1}},
       "[9223372036854775807,9223372036854775807,1.25,1,1,1]"},
      {"past the largest count", {{"purpose", "chat"}, {"tokens", most}, {"cacheRead", 1}},
       "[9223372036854775807,9223372036854775807,1.25,1,1,1]"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto answer = report(step.params);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Value(nullptr));
    EXPECT_EQ(row_of(dir.path(), "2026-01-31"), step.row);
  }
  // However large the day's count, the budget is still answered (and reached).
  EXPECT_EQ(budget({{"warn", false}}, 1'000'000'000), (Value{{"reached", true}, {"warn", false}}));
  // And the month of two such days stops at the largest count too.
  clock.set(kLastSecondOfJanuary - kDay);
  ASSERT_TRUE(report({{"purpose", "chat"}, {"tokens", most}, {"cacheRead", 2}, {"cost", 0.5}}));
  clock.set(kLastSecondOfJanuary);
  auto answer = usage::companion_usage(dir.path(), clock);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::compact((*answer)["month"]),
            R"({"cacheRead":9223372036854775807,"costUsd":1.75,"missingCache":true,"missingCost":true,)"
            R"("missingTokens":true,"tokens":9223372036854775807})");
}

TEST_F(Usage, TheOverviewShowsTodayAndTheMonth) {
  ASSERT_TRUE(report({{"purpose", "chat"}, {"tokens", 40}, {"cost", 0.5}}));  // January 31st
  clock.advance(std::chrono::seconds(1));                                         // February 1st
  // On the first of a month the month is today.
  ASSERT_TRUE(report({{"purpose", "chat"}}));
  EXPECT_EQ(overview(),
            R"({"month":{"cacheRead":null,"costUsd":null,"missingCache":true,"missingCost":true,"missingTokens":true,)"
            R"("tokens":null},"today":{"cacheRead":null,"costUsd":null,"missingCache":true,"missingCost":true,)"
            R"("missingTokens":true,"tokens":null}})");
  ASSERT_TRUE(report({{"purpose", "vision"}, {"tokens", 100}, {"cacheRead", 4}, {"cost", 0.25}}));
  clock.advance(std::chrono::milliseconds(kDay));  // February 2nd
  ASSERT_TRUE(report({{"purpose", "review"}, {"tokens", 5}, {"cacheRead", 1}, {"cost", 1.0}}));
  EXPECT_EQ(overview(),
            R"({"month":{"cacheRead":5,"costUsd":1.25,"missingCache":true,"missingCost":true,"missingTokens":true,)"
            R"("tokens":105},"today":{"cacheRead":1,"costUsd":1.0,"missingCache":false,"missingCost":false,)"
            R"("missingTokens":false,"tokens":5}})");
  // A day without reports shows zeros for today, while the month keeps its days.
  clock.advance(std::chrono::milliseconds(kDay));
  auto answer = usage::companion_usage(dir.path(), clock);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::compact((*answer)["today"]), kNothingYet);
  EXPECT_EQ((*answer)["month"]["tokens"], 105);
}

TEST_F(Usage, ReportsCountForTheLocalDayOnWhichTheyArrive) {
  // 23:59:59.500 on January 31st eight hours east of UTC, then half a second later.
  clock.set(kLastSecondOfJanuary - 8 * kHour + 500);
  clock.set_utc_offset(8 * 3600);
  ASSERT_TRUE(report({{"purpose", "chat"}, {"tokens", 10}}));
  clock.advance(std::chrono::milliseconds(499));
  ASSERT_TRUE(report({{"purpose", "chat"}, {"tokens", 1}}));
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(report({{"purpose", "chat"}, {"tokens", 20}}));
  EXPECT_EQ(row_of(dir.path(), "2026-01-31"), "[11,null,null,0,1,1]");
  EXPECT_EQ(row_of(dir.path(), "2026-02-01"), "[20,null,null,0,1,1]");
  EXPECT_EQ(usage::today(clock), "2026-02-01");
}

// Local time of a zone with daylight saving: Central European time, an hour east of UTC in winter and
// two in summer (from the last Sunday of March, 01:00 UTC, to the last Sunday of October, 01:00 UTC),
// read through the system clock's local zone; the instant is the test clock's.
class ZoneClock final : public clock::Clock {
 public:
  ZoneClock() : previous_(std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt) {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  ~ZoneClock() override {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::int64_t now_ms() const override { return time.now_ms(); }
  std::int64_t utc_offset_seconds(std::int64_t at_ms) const override {
    return platform::linux_::system_clock().utc_offset_seconds(at_ms);
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadline_ms,
                  const std::function<bool()>& done) override {
    return time.wait_until(lock, cv, deadline_ms, done);
  }

  clock::TestClock time;

 private:
  std::optional<std::string> previous_;
};

TEST(UsageInAZoneWithDaylightSaving, MidnightFollowsTheChangesOfTheClocks) {
  testing::TempDir dir;
  ZoneClock zone;
  struct Step {
    const char* at;  // UTC
    std::int64_t ms;
    const char* day;
  };
  // Before a change, 23:59:59 local is still the old day; the next second is the new day. On the
  // night after each change, midnight comes at the new offset.
  const std::vector<Step> steps = {
      {"2026-03-28T22:59:59Z, 23:59:59 CET", 1'774'738'799'000, "2026-03-28"},
      {"2026-03-28T23:00:00Z, 00:00 CET", 1'774'738'800'000, "2026-03-29"},
      {"2026-03-29T01:00:00Z, 03:00 CEST", 1'774'746'000'000, "2026-03-29"},
      {"2026-03-29T21:59:59Z, 23:59:59 CEST", 1'774'821'599'000, "2026-03-29"},
      {"2026-03-29T22:00:00Z, 00:00 CEST", 1'774'821'600'000, "2026-03-30"},
      {"2026-10-25T00:59:59Z, 02:59:59 CEST", 1'792'889'999'000, "2026-10-25"},
      {"2026-10-25T01:00:00Z, 02:00 CET", 1'792'890'000'000, "2026-10-25"},
      {"2026-10-25T22:59:59Z, 23:59:59 CET", 1'792'969'199'000, "2026-10-25"},
      {"2026-10-25T23:00:00Z, 00:00 CET", 1'792'969'200'000, "2026-10-26"},
  };
  std::int64_t tokens = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    zone.time.set(step.ms);
    EXPECT_EQ(usage::today(zone), step.day);
    ASSERT_TRUE(usage::host(dir.path(), "host.usage", {{"purpose", "chat"}, {"tokens", tokens}}, 0, zone));
    tokens *= 2;
  }
  // Each day's row holds the reports that arrived on it: the tokens are powers of two, one per step.
  EXPECT_EQ(row_of(dir.path(), "2026-03-28"), "[1,null,null,0,1,1]");
  EXPECT_EQ(row_of(dir.path(), "2026-03-29"), "[14,null,null,0,1,1]");
  EXPECT_EQ(row_of(dir.path(), "2026-03-30"), "[16,null,null,0,1,1]");
  EXPECT_EQ(row_of(dir.path(), "2026-10-25"), "[224,null,null,0,1,1]");
  EXPECT_EQ(row_of(dir.path(), "2026-10-26"), "[256,null,null,0,1,1]");
}

TEST_F(Usage, TheBudgetIsReachedAtTheLimitAndWarnsOnceADay) {
  const Value warn = {{"warn", true}};
  const Value reached_warned = {{"reached", true}, {"warn", true}};
  const Value reached = {{"reached", true}, {"warn", false}};
  const Value below = {{"reached", false}, {"warn", false}};

  ASSERT_TRUE(report({{"purpose", "chat"}, {"tokens", 999}}));
  EXPECT_EQ(budget(warn, 1000), below);
  ASSERT_TRUE(report({{"purpose", "chat"}, {"tokens", 1}}));
  // Asking without wanting the warning (or with "warn" not a boolean) does not use it up.
  EXPECT_EQ(budget(Value::object(), 1000), reached);
  EXPECT_EQ(budget({{"warn", "yes"}}, 1000), reached);
  EXPECT_EQ(budget(nullptr, 1000), reached);
  EXPECT_EQ(budget(warn, 1000), reached_warned);
  EXPECT_EQ(budget(warn, 1000), reached);
  EXPECT_EQ(budget(warn, 1001), below);

  // The next day starts below the budget and warns again once it is reached.
  clock.advance(std::chrono::milliseconds(kDay));
  EXPECT_EQ(budget(warn, 1000), below);
  ASSERT_TRUE(report({{"purpose", "review"}, {"tokens", 1500}}));
  EXPECT_EQ(budget(warn, 1000), reached_warned);
  EXPECT_EQ(budget(warn, 1000), reached);
  EXPECT_EQ(count_of(dir.path(), "warnings"), 2);
}

// Days are stored as TEXT (a BLOB of the same bytes would equal no day in SQL), whichever write made them.
TEST_F(Usage, EveryWriteStoresTheDayAsText) {
  struct Case {
    const char* name;
    std::function<bool()> write;
    std::string_view file;
    const char* column;
  };
  const Case cases[] = {
      {"a report", [&] { return report({{"purpose", "chat"}, {"tokens", 5}}).has_value(); }, usage::kFileName,
       "daily_usage.day"},
      {"the budget warning", [&] { return budget({{"warn", true}}, 5).has_value(); }, usage::kFileName, "warnings.day"},
      {"a web search", [&] { return search_quota::reserve(dir.path(), usage::today(clock), 1).has_value(); },
       history::kFileName, "daily_search.day"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.write());
    SQLite::Database db((dir / c.file).string());
    EXPECT_EQ(testing::text_column_types(db)[c.column], "text");
  }
}

TEST_F(Usage, WithoutALimitTheBudgetIsNeverReachedAndNoFileIsOpened) {
  const auto missing = dir / "no-such-folder";
  EXPECT_EQ(usage::budget(missing, "2026-01-31", 0, true), (Value{{"reached", false}, {"warn", false}}));
  EXPECT_TRUE(usage::allowed(missing, 0, clock));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(Usage, TwoChecksAtOnceGiveTheWarningOnce) {
  ASSERT_TRUE(report({{"purpose", "chat"}, {"tokens", 50}}));
  constexpr int kCheckers = 8;
  std::latch start(kCheckers);
  std::vector<Result<Value>> answers(kCheckers);
  {
    std::vector<testing::Thread> checkers;
    for (int i = 0; i < kCheckers; ++i) {
      checkers.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = usage::budget(dir.path(), "2026-01-31", 50, true);
      });
    }
    for (auto& checker : checkers) checker.join();
  }
  int warned = 0;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE((*answer)["reached"].get<bool>());
    warned += (*answer)["warn"].get<bool>() ? 1 : 0;
  }
  EXPECT_EQ(warned, 1);
}

TEST_F(Usage, ReportsArrivingAtOnceOnANewFileAreAllCounted) {
  constexpr int kReporters = 8;
  std::latch start(kReporters);
  std::vector<Result<Value>> answers(kReporters);
  {
    std::vector<testing::Thread> reporters;
    for (int i = 0; i < kReporters; ++i) {
      reporters.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = report({{"purpose", "chat"}, {"tokens", 1 << i}});
      });
    }
    for (auto& reporter : reporters) reporter.join();
  }
  for (const auto& answer : answers) EXPECT_TRUE(answer) << answer.error();
  EXPECT_EQ(row_of(dir.path(), "2026-01-31"), "[255,null,null,0,1,1]");
}

// No memory review is scheduled by the program yet; what it will ask is `allowed`.
TEST_F(Usage, WorkIsAllowedOnlyBelowTheBudgetAndWhileItCanBeChecked) {
  EXPECT_TRUE(usage::allowed(dir.path(), 100, clock));
  ASSERT_TRUE(report({{"purpose", "chat"}, {"tokens", 99}}));
  EXPECT_TRUE(usage::allowed(dir.path(), 100, clock));
  ASSERT_TRUE(report({{"purpose", "review"}, {"tokens", 1}}));
  EXPECT_FALSE(usage::allowed(dir.path(), 100, clock));
  EXPECT_TRUE(usage::allowed(dir.path(), 101, clock));
  EXPECT_TRUE(usage::allowed(dir.path(), 0, clock));
  // Asking does not use up the day's warning.
  EXPECT_EQ(budget({{"warn", true}}, 100), (Value{{"reached", true}, {"warn", true}}));
  clock.advance(std::chrono::milliseconds(kDay));
  EXPECT_TRUE(usage::allowed(dir.path(), 100, clock));

  // A companion folder that is a file: the check fails, so nothing is allowed.
  const auto file = dir / "not-a-folder";
  testing::write_file(file, "x");
  EXPECT_FALSE(usage::allowed(file, 100, clock));
  EXPECT_FALSE(usage::budget(file, "2026-02-01", 100, false));
}

TEST_F(Usage, OtherMethodsAreNotAnswered) {
  auto answer = usage::host(dir.path(), "host.reserveSearch", Value::object(), 0, clock);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), usage::kUnknownMethod);
}

}  // namespace
}  // namespace quimbly
