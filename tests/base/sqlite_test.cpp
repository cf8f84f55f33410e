#include "base/sqlite.h"

#include <sqlite3.h>

#include <latch>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::sqlite {
namespace {

TEST(Sqlite, OpensInWriteAheadModeWithTheBusyTimeout) {
  testing::TempDir dir;
  auto db = open(dir / "a.sqlite3", {std::chrono::milliseconds(2500), true});
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ(db->execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db->execAndGet("PRAGMA busy_timeout").getInt(), 2500);

  auto plain = open(dir / "b.sqlite3", {std::chrono::milliseconds(2000), false});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->execAndGet("PRAGMA journal_mode").getString(), "delete");
}

// SQLite's process-wide count of its memory is off: taking its one mutex at every allocation made
// threads that use SQLite at the same moment wait on each other. With the count on, the memory a
// connection holds shows in it.
TEST(Sqlite, ConnectionsDoNotShareTheMemoryCountsLock) {
  testing::TempDir dir;
  auto db = open(dir / "a.sqlite3", {});
  ASSERT_TRUE(db.has_value()) << db.error();
  db->exec("CREATE TABLE t(x); INSERT INTO t VALUES(randomblob(100000))");
  EXPECT_EQ(db->execAndGet("SELECT length(x) FROM t").getInt(), 100000);
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST(Sqlite, ImmediateCommitsOnSuccessAndRollsBackOnFailure) {
  testing::TempDir dir;
  auto db = *open(dir / "t.sqlite3", {});
  db.exec("CREATE TABLE IF NOT EXISTS t (v INTEGER)");
  ASSERT_TRUE(immediate(db, [&]() -> Status {
    db.exec("INSERT INTO t VALUES (1)");
    return ok();
  }));
  EXPECT_EQ(immediate(db, [&]() -> Status {
              db.exec("INSERT INTO t VALUES (2)");
              return fail("nope");
            }).error(),
            "nope");
  auto thrown = immediate(db, [&]() -> Status {
    db.exec("INSERT INTO t VALUES (3)");
    db.exec("INSERT INTO missing VALUES (1)");
    return ok();
  });
  EXPECT_NE(thrown.error().find("no such table"), std::string::npos) << thrown.error();
  EXPECT_EQ(db.execAndGet("SELECT group_concat(v) FROM t").getString(), "1");
}

TEST(Sqlite, DeferredCommitsOnSuccessAndRollsBackOnFailure) {
  testing::TempDir dir;
  auto db = *open(dir / "t.sqlite3", {});
  db.exec("CREATE TABLE t (v INTEGER)");
  ASSERT_TRUE(deferred(db, [&]() -> Status {
    db.exec("INSERT INTO t VALUES (1)");
    return ok();
  }));
  EXPECT_EQ(deferred(db, [&]() -> Status {
              db.exec("INSERT INTO t VALUES (2)");
              return fail(std::string(kNoRows));
            }).error(),
            "Query returned no rows");
  EXPECT_EQ(db.execAndGet("SELECT group_concat(v) FROM t").getString(), "1");
}

TEST(Sqlite, ImmediateTakesTheWriteLockBeforeReading) {
  testing::TempDir dir;
  auto first = *open(dir / "t.sqlite3", {std::chrono::milliseconds(0), true});
  auto second = *open(dir / "t.sqlite3", {std::chrono::milliseconds(0), true});
  first.exec("CREATE TABLE t (v INTEGER)");
  auto inner = immediate(first, [&]() -> Status {
    // Another connection cannot start its own write while this one holds the lock.
    return immediate(second, [] { return ok(); });
  });
  ASSERT_FALSE(inner.has_value());
  EXPECT_NE(inner.error().find("locked"), std::string::npos) << inner.error();
}

// A new file that several connections open at once: every one of them gets it, in the log's mode. (SQLite
// refuses the switch to the log at once to all but one of them when they race; a round here loses that
// race now and then, so many rounds make the loss certain to be seen.)
TEST(Sqlite, FirstOpensOfANewFileAtOnceAllSucceed) {
  testing::TempDir dir;
  constexpr int kRounds = 40;
  constexpr int kOpeners = 8;
  for (int round = 0; round < kRounds; ++round) {
    const auto path = dir / ("r" + std::to_string(round) + ".sqlite3");
    std::latch start(kOpeners);
    std::vector<std::string> outcomes(kOpeners);
    {
      std::vector<testing::Thread> openers;
      for (int i = 0; i < kOpeners; ++i) {
        openers.emplace_back([&, i] {
          start.arrive_and_wait();
          auto db = open(path, {std::chrono::milliseconds(3000), true});
          outcomes[static_cast<std::size_t>(i)] = db ? db->execAndGet("PRAGMA journal_mode").getString() : db.error();
        });
      }
      for (auto& opener : openers) opener.join();
    }
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "wal") << "round " << round;
  }
}

// Text is bound as TEXT with every byte, so it equals the same text written in SQL.
TEST(Sqlite, BindTextBindsTextWithEveryByte) {
  using namespace std::string_literals;
  testing::TempDir dir;
  auto db = *open(dir / "t.sqlite3", {});
  const std::string cases[] = {"pimsy", "", "小猫", "a\0b"s};
  for (const std::string& text : cases) {
    SQLite::Statement query(db, "SELECT typeof(?1),hex(?1)=hex(?2),?1=CAST(?2 AS TEXT)");
    bind_text(query, 1, text);
    query.bind(2, static_cast<const void*>(text.data()), static_cast<int>(text.size()));
    ASSERT_TRUE(query.executeStep());
    EXPECT_EQ(query.getColumn(0).getString(), "text");
    EXPECT_EQ(query.getColumn(1).getInt(), 1) << "same bytes";
    EXPECT_EQ(query.getColumn(2).getInt(), 1) << "equal text";
  }
  // A view without data is the empty text, not NULL; the text need not outlive the bind.
  SQLite::Statement query(db, "SELECT typeof(?1)||'|'||?1||'|'||?2");
  bind_text(query, 1, std::string_view());
  bind_text(query, 2, std::string("gone"));
  ASSERT_TRUE(query.executeStep());
  EXPECT_EQ(query.getColumn(0).getString(), "text||gone");
  SQLite::Statement wrong(db, "SELECT ?1");
  try {
    bind_text(wrong, 2, "x");
    ADD_FAILURE() << "no error";
  } catch (const SQLite::Exception& error) {
    EXPECT_EQ(std::string(error.what()), "column index out of range");
  }
}

TEST(Sqlite, OpenReportsSqliteText) {
  auto db = open("/nonexistent-folder/x.sqlite3", {});
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().find("unable to open"), std::string::npos) << db.error();
}

}  // namespace
}  // namespace quimbly::sqlite
