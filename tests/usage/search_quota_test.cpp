// The daily web-search quota in the history database, on real SQLite files and real threads.
#include "usage/search_quota.h"

#include <algorithm>
#include <cstdint>
#include <latch>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/database.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

std::int64_t used_on(const std::filesystem::path& dir, const std::string& day) {
  SQLite::Database db((dir / history::kFileName).string());
  SQLite::Statement read(db, "SELECT used FROM daily_search WHERE day=?");
  read.bind(1, day);
  return read.executeStep() ? read.getColumn(0).getInt64() : -1;
}

TEST(SearchQuota, ALimitOfZeroAllowsNoSearchAndOpensNothing) {
  testing::TempDir dir;
  EXPECT_EQ(search_quota::reserve(dir.path(), "2026-01-31", 0), false);
  EXPECT_FALSE(std::filesystem::exists(dir / history::kFileName));
}

TEST(SearchQuota, SearchesAreReservedUpToTheLimitEachDay) {
  testing::TempDir dir;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(search_quota::reserve(dir.path(), "2026-01-31", 3), true) << i;
  EXPECT_EQ(search_quota::reserve(dir.path(), "2026-01-31", 3), false);
  EXPECT_EQ(used_on(dir.path(), "2026-01-31"), 3) << "a refused search is not counted";
  EXPECT_EQ(search_quota::reserve(dir.path(), "2026-02-01", 3), true);
  EXPECT_EQ(used_on(dir.path(), "2026-02-01"), 1);
  // A raised limit gives the rest of the day; a lowered one refuses at once.
  EXPECT_EQ(search_quota::reserve(dir.path(), "2026-01-31", 4), true);
  EXPECT_EQ(search_quota::reserve(dir.path(), "2026-01-31", 2), false);
  EXPECT_EQ(used_on(dir.path(), "2026-01-31"), 4);
  // The largest limit there is counts as a limit, not as a broken one.
  EXPECT_EQ(search_quota::reserve(dir.path(), "2026-01-31", UINT64_MAX), true);
}

TEST(SearchQuota, TheHistoryOfConversationsStaysBeside) {
  testing::TempDir dir;
  ASSERT_TRUE(search_quota::reserve(dir.path(), "2026-01-31", 1));
  auto db = history::open(dir.path());
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(db->tableExists("sessions"));
  EXPECT_TRUE(db->tableExists("daily_search"));
}

TEST(SearchQuota, SearchesReservedAtOnceAreCountedOnceEach) {
  struct Case {
    const char* name;
    int searchers;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"two race for the last search", 2, 1},
      {"two race for two searches", 2, 2},
      {"eight race for three searches", 8, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file each time, so that the first opens of the database race as well.
    testing::TempDir dir;
    std::latch start(c.searchers);
    std::vector<Result<bool>> answers(static_cast<std::size_t>(c.searchers));
    {
      std::vector<testing::Thread> searchers;
      for (int i = 0; i < c.searchers; ++i) {
        searchers.emplace_back([&, i] {
          start.arrive_and_wait();
          answers[static_cast<std::size_t>(i)] = search_quota::reserve(dir.path(), "2026-01-31", c.limit);
        });
      }
      for (auto& searcher : searchers) searcher.join();
    }
    std::uint64_t reserved = 0;
    for (const auto& answer : answers) {
      ASSERT_TRUE(answer) << answer.error();
      reserved += *answer ? 1 : 0;
    }
    EXPECT_EQ(reserved, std::min<std::uint64_t>(c.limit, static_cast<std::uint64_t>(c.searchers)));
    EXPECT_EQ(used_on(dir.path(), "2026-01-31"), static_cast<std::int64_t>(reserved));
  }
}

}  // namespace
}  // namespace quimbly
