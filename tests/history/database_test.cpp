#include "history/database.h"

#include <thread>
#include <vector>

#include "fixture.h"
#include "testing/wait.h"

namespace quimbly::history {
namespace {

using Database = HistoryTest;

std::string schema_dump(SQLite::Database& db) {
  return db.execAndGet("SELECT group_concat(type||' '||name||' '||coalesce(sql,''),char(10)) FROM "
                       "(SELECT * FROM sqlite_master ORDER BY name)")
      .getString();
}

// A file from before turns had a time note, with one turn.
void write_older_file(const std::filesystem::path& path) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE sessions (id INTEGER PRIMARY KEY, pet TEXT NOT NULL, last_at INTEGER NOT NULL, closed INTEGER NOT "
      "NULL DEFAULT 0);"
      "CREATE TABLE turns (id INTEGER PRIMARY KEY, session INTEGER NOT NULL, question TEXT NOT NULL, answer TEXT NOT "
      "NULL DEFAULT '', at INTEGER NOT NULL);"
      "INSERT INTO sessions VALUES(1,'pimsy',5,1);"
      "INSERT INTO turns VALUES(1,1,'old question','old answer',5);");
}

TEST_F(Database, CreatesTheWholeSchemaInWriteAheadModeWithoutForeignKeys) {
  auto db = raw();
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db.execAndGet("PRAGMA busy_timeout").getInt(), 3000);
  EXPECT_EQ(db.execAndGet("PRAGMA foreign_keys").getInt(), 0);
  EXPECT_EQ(db.execAndGet("SELECT group_concat(name,' ') FROM (SELECT name FROM sqlite_master WHERE name NOT LIKE "
                          "'turn_search_%' AND name NOT LIKE 'sqlite_%' ORDER BY type,name)")
                .getString(),
            "by_at by_pet by_session deleted_turn_limit memory_context memory_reviews search_urls sessions turn_files "
            "turn_images turn_search turn_sources turn_steps turn_thumbnails turns drop_thumbnail drop_turn_image "
            "index_turn update_turn");
  EXPECT_EQ(db.execAndGet("SELECT group_concat(name,' ') FROM pragma_table_info('turns')").getString(),
            "id session question answer at time_note");
  EXPECT_TRUE(std::filesystem::exists(dir / "history.sqlite3"));
  // The latest start that every new turn asks for is one index lookup, not a scan of every turn.
  SQLite::Statement plan(db, "EXPLAIN QUERY PLAN SELECT max(at) FROM turns");
  ASSERT_TRUE(plan.executeStep());
  EXPECT_EQ(plan.getColumn(3).getString(), "SEARCH turns USING COVERING INDEX by_at");
}

TEST_F(Database, AddsTheTimeNoteToAnOlderFileOnceAndKeepsItsTurns) {
  write_older_file(dir / "history.sqlite3");
  std::string first;
  {
    auto db = raw();
    EXPECT_EQ(db.execAndGet("SELECT question||'|'||answer||'|'||time_note FROM turns").getString(),
              "old question|old answer|");
    first = schema_dump(db);
  }
  for (int i = 0; i < 3; ++i) {
    auto db = raw();
    EXPECT_EQ(schema_dump(db), first);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM turns").getInt(), 1);
  }
}

// Every first open of an older file at the same moment succeeds: the column is added by one of them,
// inside the transaction in which it was found missing, never twice.
TEST_F(Database, ConcurrentFirstOpensOfAnOlderFileAllSucceed) {
  for (int round = 0; round < 5; ++round) {
    std::filesystem::remove_all(dir / "history.sqlite3");
    std::filesystem::remove_all(dir / "history.sqlite3-wal");
    std::filesystem::remove_all(dir / "history.sqlite3-shm");
    write_older_file(dir / "history.sqlite3");
    std::vector<std::string> errors(6);
    {
      std::vector<testing::Thread> threads;
      for (auto& error : errors) {
        threads.emplace_back([&] {
          auto db = open(dir.path());
          if (!db) error = db.error();
        });
      }
      for (auto& thread : threads) thread.join();
    }
    for (const auto& error : errors) EXPECT_EQ(error, "");
    EXPECT_EQ(value("SELECT count(*) FROM pragma_table_info('turns') WHERE name='time_note'"), "1");
  }
}

TEST_F(Database, TriggersIndexTurnsAndDropTheirPictures) {
  auto db = raw();
  db.exec("INSERT INTO turns(id,session,question,at) VALUES(7,1,'the weather question',1);"
          "INSERT INTO turn_images VALUES(7,x'01');INSERT INTO turn_thumbnails VALUES(7,x'02');"
          "INSERT INTO turn_steps VALUES(7,'[]');INSERT INTO turn_sources VALUES(7,'[1]');"
          "INSERT INTO turn_files VALUES(7,'a','b');");
  EXPECT_EQ(db.execAndGet("SELECT question||'|'||answer FROM turn_search WHERE rowid=7").getString(),
            "the weather question|");
  db.exec("UPDATE turns SET answer='sunny answer' WHERE id=7");
  db.exec("UPDATE turns SET question='rewritten' WHERE id=7");
  // The index follows the answer, not a rewritten question.
  EXPECT_EQ(db.execAndGet("SELECT question||'|'||answer FROM turn_search WHERE rowid=7").getString(),
            "the weather question|sunny answer");
  db.exec("DELETE FROM turns WHERE id=7");
  EXPECT_EQ(db.execAndGet("SELECT (SELECT count(*) FROM turn_images)||(SELECT count(*) FROM turn_thumbnails)||"
                          "(SELECT count(*) FROM turn_steps)||(SELECT count(*) FROM turn_sources)||"
                          "(SELECT count(*) FROM turn_files)||(SELECT count(*) FROM turn_search)")
                .getString(),
            "001111");
}

TEST_F(Database, CloseEndsEveryOpenTopicAndIsHarmlessWithNone) {
  ASSERT_TRUE(close(dir.path()).has_value());
  raw().exec("INSERT INTO sessions(pet,last_at,closed) VALUES('a',1,0),('b',1,1),('c',1,2),('d',1,0)");
  ASSERT_TRUE(close(dir.path()).has_value());
  EXPECT_EQ(topic_states(), "1:1 2:1 3:2 4:1");
}

TEST_F(Database, FailsWithSqliteTextAndRepairsNothing) {
  EXPECT_EQ(open(dir / "missing-folder").error(), "unable to open database file");
  testing::write_file(dir / "history.sqlite3", std::string(4096, 'j'));
  EXPECT_EQ(open(dir.path()).error(), "file is not a database");
  EXPECT_EQ(testing::read_file(dir / "history.sqlite3"), std::string(4096, 'j'));
}

}  // namespace
}  // namespace quimbly::history
