#include "history/database.h"

#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/sqlite.h"
#include "fixture.h"
#include "history/reads.h"
#include "testing/stored_types.h"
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
            "by_at by_pet by_session open_topics answered_turns deleted_turn_limit memory_context memory_reviews search_urls sessions "
            "turn_files turn_images turn_search turn_sources turn_steps turn_thumbnails turns unindexed_turns count_answered "
            "drop_thumbnail drop_turn_files drop_turn_image index_turn recount_answered uncount_answered update_turn");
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

// Every text column holds TEXT or nothing; a BLOB of the same bytes would equal no text in SQL.
void expect_only_text(SQLite::Database& db) {
  for (const auto& [column, stored] : testing::text_column_types(db)) {
    EXPECT_TRUE(stored.empty() || stored == "text") << column << " holds " << stored;
  }
}

TEST_F(Database, EveryWriteStoresTextAsText) {
  const chat_images::Picture picture{"full-png", "thumb-png"};
  const json::Value steps = json::Value::array({{{"tool", "search"}}});
  const json::Value sources = json::Value::array({{{"url", "https://a.example/1"}}});
  std::int64_t turn = 0;
  auto answered_turn = [&](std::int64_t at) {
    turn = begin("pimsy", "the weather?", at, TopicChoice::automatic(), &picture);
    ASSERT_TRUE(finish_with_tools(dir.path(), turn, "sunny", sources, steps).has_value());
  };
  struct Case {
    const char* name;
    std::function<void()> write;
    std::vector<std::string> columns;  // the text columns it writes
  };
  const Case cases[] = {
      {"a chat turn begins", [&] { turn = begin("pimsy", "the weather?", kStart, TopicChoice::automatic(), &picture); },
       {"sessions.pet", "turns.question", "turns.time_note", "turns.answer"}},
      {"it is finished and indexed",
       [&] {
         ASSERT_TRUE(finish_with_tools(dir.path(), turn, "sunny", sources, steps).has_value());
         auto db = raw();
         ASSERT_TRUE(index_listed(db).has_value());
       },
       {"turns.answer", "turn_search.question", "turn_search.answer", "turn_steps.data", "turn_sources.data"}},
      {"files are attached",
       [&] { ASSERT_TRUE(save_files(dir.path(), turn, {{"a.txt", "alpha"}}).has_value()); },
       {"turn_files.name", "turn_files.text"}},
      {"addresses are recorded",
       [&] { ASSERT_TRUE(save_urls(dir.path(), turn, {"https://a.example/1"}).has_value()); },
       {"search_urls.url"}},
      {"the memory text is kept",
       [&] { ASSERT_TRUE(snapshot(dir.path(), turn, R"({"profile":"p1"})").has_value()); },
       {"memory_context.body"}},
      {"the memory text is refreshed",
       [&] { ASSERT_EQ(snapshot(dir.path(), turn, R"({"profile":"p2"})").value(), R"({"profile":"p2"})"); },
       {"memory_context.body"}},
      {"a scheduled run writes its turn",
       [&] {
         auto db = raw();
         ASSERT_TRUE(sqlite::immediate(db, [&]() -> Status {
           QUIMBLY_TRY(begin_scheduled_tx(db, clock, "moss", "daily check", kStart + 1, std::nullopt));
           return ok();
         }));
       },
       {"sessions.pet", "turns.question", "turns.time_note"}},
      {"a memory review is marked",
       [&] {
         for (int i = 2; i <= kReviewEvery; ++i) answered_turn(kStart + i);
         ASSERT_TRUE(review_due(dir.path()).value().has_value());
       },
       {"memory_reviews.pet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    auto db = raw();
    auto types = testing::text_column_types(db);
    for (const std::string& column : c.columns) EXPECT_EQ(types[column], "text") << column;
    expect_only_text(db);
  }
  EXPECT_EQ(value("SELECT group_concat(id) FROM sessions WHERE pet='pimsy'"), "1");
}

// Earlier versions stored text as BLOBs, beside topics that older versions had written as text. Opened,
// such a file holds text only (an address stored both ways once), its full-text index stays sound, and
// topics of either kind are continued.
TEST_F(Database, BlobTextOfAnEarlierVersionBecomesTextWhenOpened) {
  raw().exec(
      "INSERT INTO sessions VALUES(1,'pimsy',5,1);"
      "INSERT INTO turns(id,session,question,answer,at) VALUES(1,1,'text question','text answer',5);"
      "INSERT INTO sessions VALUES(2,CAST('pimsy' AS BLOB),6,1);"
      "INSERT INTO turns VALUES(2,2,CAST('blob question' AS BLOB),CAST('blob answer' AS BLOB),6,CAST('note' AS BLOB));"
      "INSERT INTO turn_steps VALUES(2,CAST('[]' AS BLOB));"
      "INSERT INTO turn_sources VALUES(2,CAST('[{}]' AS BLOB));"
      "INSERT INTO search_urls VALUES(2,'https://a.example'),(2,CAST('https://a.example' AS BLOB)),"
      "(2,CAST('https://b.example' AS BLOB));"
      "INSERT INTO memory_context VALUES(2,CAST('{}' AS BLOB));"
      "INSERT INTO turn_files VALUES(2,CAST('a.txt' AS BLOB),CAST('alpha' AS BLOB));"
      "INSERT INTO memory_reviews VALUES(CAST('shared' AS BLOB),6);"
      "PRAGMA user_version=0;");
  {
    auto db = raw();
    expect_only_text(db);
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 4);
    db.exec("INSERT INTO turn_search(turn_search) VALUES('integrity-check')");
  }
  EXPECT_EQ(value("SELECT group_concat(id) FROM sessions WHERE pet='pimsy'"), "1,2");
  EXPECT_EQ(value("SELECT group_concat(url,' ') FROM (SELECT url FROM search_urls ORDER BY rowid)"), "https://a.example https://b.example");
  EXPECT_EQ(value("SELECT name||'='||text FROM turn_files WHERE turn=2"), "a.txt=alpha");

  for (const auto& [topic, earlier] :
       {std::pair{1, "text question|text answer "}, std::pair{2, "blob question|blob answer "}}) {
    SCOPED_TRACE(topic);
    auto begun = begin_topic_turn(dir.path(), clock, "pimsy", "again", kStart + topic, TopicChoice::given(topic), nullptr);
    ASSERT_TRUE(begun.has_value()) << begun.error();
    std::string turns;
    for (const Turn& turn : begun->earlier) turns += turn.question + "|" + turn.answer + " ";
    EXPECT_EQ(turns, earlier);
  }
}

TEST_F(Database, TriggersIndexTurnsAndDropTheirPicturesAndFiles) {
  auto db = raw();
  auto indexed = [&](int id) {
    return db.execAndGet(fmt::format("SELECT coalesce((SELECT question||'|'||answer FROM turn_search WHERE rowid={0}),"
                                     "'none')||' '||(SELECT count(*) FROM unindexed_turns WHERE turn={0})",
                                     id))
        .getString();
  };
  db.exec("INSERT INTO turns(id,session,question,at) VALUES(7,1,'the weather question',1);"
          "INSERT INTO turn_images VALUES(7,x'01');INSERT INTO turn_thumbnails VALUES(7,x'02');"
          "INSERT INTO turn_steps VALUES(7,'[]');INSERT INTO turn_sources VALUES(7,'[1]');"
          "INSERT INTO turn_files VALUES(7,'a','b');");
  auto index = [&] { ASSERT_TRUE(index_listed(db).has_value()); };
  // A written turn is only listed until the next batch indexes it; its answer and a rewritten question
  // list it again, and the next batch follows them.
  EXPECT_EQ(indexed(7), "none 1");
  index();
  EXPECT_EQ(indexed(7), "the weather question| 0");
  db.exec("UPDATE turns SET answer='sunny answer' WHERE id=7");
  EXPECT_EQ(indexed(7), "the weather question| 1");
  index();
  EXPECT_EQ(indexed(7), "the weather question|sunny answer 0");
  db.exec("UPDATE turns SET question='rewritten' WHERE id=7");
  index();
  EXPECT_EQ(indexed(7), "rewritten|sunny answer 0");
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM turn_search WHERE turn_search MATCH '\"weather\"'").getInt(), 0);
  // A turn written with its answer too.
  db.exec("INSERT INTO turns(id,session,question,answer,at) VALUES(8,1,'asked','answered',2)");
  EXPECT_EQ(indexed(8), "none 1");
  index();
  EXPECT_EQ(indexed(8), "asked|answered 0");
  db.exec("INSERT INTO turn_search(turn_search) VALUES('integrity-check')");
  db.exec("DELETE FROM turns WHERE id=7");
  EXPECT_EQ(db.execAndGet("SELECT (SELECT count(*) FROM turn_images)||(SELECT count(*) FROM turn_thumbnails)||"
                          "(SELECT count(*) FROM turn_steps)||(SELECT count(*) FROM turn_sources)||"
                          "(SELECT count(*) FROM turn_files)||(SELECT count(*) FROM turn_search)")
                .getString(),
            "001102");
}

// Turns that an earlier run left listed (its last batch, a turn it began and never answered) are indexed
// when the file is next kept open for a companion, and only those: the others' rows are not written
// again.
TEST_F(Database, KeepingTheFileOpenIndexesTurnsLeftListed) {
  {
    auto db = raw();
    db.exec("INSERT INTO turns(id,session,question,answer,at) VALUES(1,1,'answered long ago','yes',1);"
            "INSERT INTO turn_search(rowid,question,answer) VALUES(1,'answered long ago','yes');"
            "DELETE FROM unindexed_turns;"
            "INSERT INTO turns(id,session,question,at) VALUES(2,1,'left by a kill',2),(3,1,'its topic deleted',3);"
            "DELETE FROM turns WHERE id=3;");
    EXPECT_EQ(db.execAndGet("SELECT group_concat(rowid) FROM turn_search").getString(), "1");
  }
  auto kept = keep_open(dir.path());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(value("SELECT group_concat(rowid||'='||question,' ') FROM turn_search"), "1=answered long ago 2=left by a kill");
  EXPECT_EQ(value("SELECT count(*) FROM unindexed_turns"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM turn_search WHERE turn_search MATCH 'kill'"), "1");
}

// A file whose triggers indexed each turn at its answer gets the triggers that list turns for the next
// batch, once; its index and its list stay as they were.
TEST_F(Database, AFileIndexedAtEachAnswerGetsTheBatchTriggersOnce) {
  {
    auto db = raw();
    db.exec("DROP TRIGGER index_turn; DROP TRIGGER update_turn;"
            "CREATE TRIGGER index_turn AFTER INSERT ON turns BEGIN INSERT INTO turn_search(rowid,question,answer) "
            "SELECT new.id,new.question,new.answer WHERE new.answer<>''; INSERT INTO unindexed_turns SELECT new.id "
            "WHERE new.answer=''; END;"
            "CREATE TRIGGER update_turn AFTER UPDATE OF question,answer ON turns BEGIN INSERT OR REPLACE INTO "
            "turn_search(rowid,question,answer) VALUES(new.id,new.question,new.answer); DELETE FROM unindexed_turns "
            "WHERE turn=new.id; END;"
            "PRAGMA user_version=3;"
            "INSERT INTO turns(id,session,question,answer,at) VALUES(1,1,'indexed','yes',1);"
            "INSERT INTO turns(id,session,question,at) VALUES(2,1,'listed',2);");
  }
  auto db = raw();
  EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 4);
  EXPECT_EQ(db.execAndGet("SELECT group_concat(rowid||'='||answer) FROM turn_search").getString(), "1=yes");
  EXPECT_EQ(db.execAndGet("SELECT group_concat(turn) FROM unindexed_turns").getString(), "2");
  db.exec("UPDATE turns SET answer='no' WHERE id=1");
  EXPECT_EQ(db.execAndGet("SELECT group_concat(rowid||'='||answer) FROM turn_search").getString(), "1=yes");
  EXPECT_EQ(db.execAndGet("SELECT group_concat(turn) FROM unindexed_turns ORDER BY turn").getString(), "1,2");
}

// A file of the version before the count of answered turns was kept: its index followed only the
// answer, and it may lack turns written before the index existed.
void make_version_one(SQLite::Database& db) {
  db.exec("DROP TABLE answered_turns; DROP TRIGGER count_answered; DROP TRIGGER recount_answered;"
          "DROP TRIGGER uncount_answered; DROP TRIGGER update_turn; DROP TRIGGER drop_turn_files;"
          "DROP TRIGGER index_turn; DROP TABLE unindexed_turns;"
          "CREATE TRIGGER index_turn AFTER INSERT ON turns BEGIN INSERT INTO turn_search(rowid,question,answer) "
          "VALUES(new.id,new.question,new.answer); END;"
          "CREATE TRIGGER update_turn AFTER UPDATE OF answer ON turns BEGIN UPDATE turn_search SET answer=new.answer "
          "WHERE rowid=new.id; END;"
          "PRAGMA user_version=1;"
          "INSERT INTO sessions VALUES(1,'pimsy',5,1);"
          "INSERT INTO turns(id,session,question,answer,at) VALUES(1,1,'first question','an answer',5),"
          "(2,1,'second question','',6),(3,1,'third question','another answer',7),(4,1,'before the index','old',8);"
          "UPDATE turns SET question='rewritten question' WHERE id=3;"
          "DELETE FROM turn_search WHERE rowid=4;"
          "INSERT INTO turn_files VALUES(1,'kept.txt','x'),(9,'left by a deleted turn.txt','z');");
}

TEST_F(Database, AnOlderFileGetsItsCountAndAWholeIndexOnceWhenOpened) {
  {
    auto db = raw();
    make_version_one(db);
  }
  {
    auto db = raw();
    EXPECT_EQ(db.execAndGet("PRAGMA user_version").getInt(), 4);
    EXPECT_EQ(db.execAndGet("SELECT count FROM answered_turns").getInt(), 3);
    EXPECT_EQ(db.execAndGet("SELECT group_concat(rowid||'='||question,' ') FROM turn_search").getString(),
              "1=first question 2=second question 3=rewritten question 4=before the index");
    db.exec("INSERT INTO turn_search(turn_search) VALUES('integrity-check')");
    EXPECT_EQ(db.execAndGet("SELECT group_concat(turn||name,' ') FROM turn_files").getString(), "1kept.txt");
    // From now on the triggers keep the count, and list what the index's next batch takes.
    db.exec("UPDATE turns SET question='asked again', answer='now answered' WHERE id=2");
    EXPECT_EQ(db.execAndGet("SELECT count FROM answered_turns").getInt(), 4);
    db.exec("INSERT INTO turns(id,session,question,at) VALUES(5,1,'a new question',9)");
    EXPECT_EQ(db.execAndGet("SELECT group_concat(turn) FROM unindexed_turns").getString(), "2,5");
    ASSERT_TRUE(index_listed(db).has_value());
    EXPECT_EQ(db.execAndGet("SELECT question FROM turn_search WHERE rowid=2").getString(), "asked again");
    // Counted once: the next open only checks the file, so a count set by hand stays as it is.
    db.exec("UPDATE answered_turns SET count=40");
  }
  EXPECT_EQ(value("SELECT count FROM answered_turns"), "40");
}

// The kept count of answered turns is what counting them would give, after every kind of write to the
// turns, each in its own transaction.
TEST_F(Database, TheAnsweredCountFollowsEveryWriteOfTheTurns) {
  std::int64_t turn = 0;
  struct Write {
    const char* name;
    std::function<void()> run;
  };
  const Write writes[] = {
      {"a turn begins", [&] { turn = begin("pimsy", "q", kStart); }},
      {"it is answered", [&] { ASSERT_TRUE(finish_with_tools(dir.path(), turn, "a", std::nullopt, std::nullopt)); }},
      {"answered again", [&] { ASSERT_TRUE(finish_with_tools(dir.path(), turn, "b", std::nullopt, std::nullopt)); }},
      {"its answer emptied", [&] { raw().exec("UPDATE turns SET answer='' WHERE id=" + std::to_string(turn)); }},
      {"a row written answered", [&] { raw().exec("INSERT INTO turns(session,question,answer,at) VALUES(1,'x','y',1)"); }},
      {"a scheduled run", [&] {
         auto db = raw();
         ASSERT_TRUE(sqlite::immediate(db, [&]() -> Status {
           auto begun = QUIMBLY_TRY(begin_scheduled_tx(db, clock, "moss", "daily", kStart + 1, std::nullopt));
           turn = begun.first;
           return ok();
         }));
         ASSERT_TRUE(finish_turn(dir.path(), turn, std::string("daily!"), "done", std::nullopt, std::nullopt));
       }},
      {"a turn deleted", [&] { raw().exec("DELETE FROM turns WHERE id=" + std::to_string(turn)); }},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.name);
    write.run();
    EXPECT_EQ(value("SELECT count FROM answered_turns"), value("SELECT count(*) FROM turns WHERE answer<>''"));
  }
  EXPECT_EQ(value("SELECT count FROM answered_turns"), "1");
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

// The questions of `list` in its order, joined with "|"; the error text when it fails.
std::string listed_questions(const std::filesystem::path& companion_dir) {
  auto turns = list(companion_dir);
  if (!turns) return "error: " + turns.error();
  std::string out;
  for (const Turn& turn : *turns) out += (out.empty() ? "" : "|") + turn.question;
  return out;
}

// Each thread keeps its connection between operations. When the file at the folder's path is no longer
// the one that connection has open, the next operation reads the file there now, with what another
// connection has committed to it (closing the old connection leaves the new file's log alone).
TEST_F(Database, AnOperationAfterTheFileWasSwappedReadsTheFileThereNow) {
  namespace fs = std::filesystem;
  const auto remove_file = [](const fs::path& folder) {
    for (const char* name : {"history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm"}) fs::remove(folder / name);
  };
  const auto put_other = [](const fs::path& folder, const fs::path& other) {
    fs::rename(other / "history.sqlite3", folder / "history.sqlite3");
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& other)> swap;
    std::string questions;
  };
  const Case cases[] = {
      {"removed", [&](const fs::path& folder, const fs::path&) { remove_file(folder); }, "written beside"},
      {"replaced",
       [&](const fs::path& folder, const fs::path& other) {
         remove_file(folder);
         put_other(folder, other);
       },
       "written beside|from the other file"},
      {"folder moved away",
       [&](const fs::path& folder, const fs::path& other) {
         fs::rename(folder, folder.string() + "-moved");
         fs::create_directory(folder);
         put_other(folder, other);
       },
       "written beside|from the other file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    const fs::path other = dir / (std::string(c.name) + "-other");
    fs::create_directories(folder);
    fs::create_directories(other);
    {
      SQLite::Database made = std::move(*open(other));
      made.exec("INSERT INTO sessions(pet,last_at) VALUES('mochi',1);"
                "INSERT INTO turns(session,question,at) VALUES(last_insert_rowid(),'from the other file',1)");
    }
    ASSERT_TRUE(begin_topic_turn(folder, clock, "mochi", "old", kStart, TopicChoice::automatic(), nullptr));
    ASSERT_EQ(listed_questions(folder), "old");

    c.swap(folder, other);
    // Another connection to the new file, holding it open as the running companion does.
    auto beside = open(folder);
    ASSERT_TRUE(beside.has_value()) << beside.error();
    beside->exec("INSERT INTO sessions(pet,last_at) VALUES('mochi',2);"
                 "INSERT INTO turns(session,question,at) VALUES(last_insert_rowid(),'written beside',2)");

    EXPECT_EQ(listed_questions(folder), c.questions);
    EXPECT_EQ(listed_questions(folder), c.questions);
  }
  // The moved file keeps the turn written through the old connection.
  EXPECT_EQ(listed_questions(dir / "folder moved away-moved"), "old");
}

}  // namespace
}  // namespace quimbly::history
