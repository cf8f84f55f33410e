#include "history/database.h"

#include <sqlite3.h>

#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/sqlite.h"

namespace quimbly::history {
namespace {

// The schema in the order it is created; `turns` first without `time_note`, which older files lack and
// which is added after the batch, so that new and old files end up the same.
//
// `by_at` serves the one question every new turn asks under the write lock, the latest start of any
// turn ("SELECT max(at) FROM turns", for the time note): without it that is a scan of every turn ever
// held (about 170 ms at 100,000 turns, growing with the history), with it a single index lookup. It
// changes no result, and files without it get it on their next open like any other missing part.
// `open_topics` does the same for the open topic, which every new turn looks for and closes: the
// topics that are open (at most one) instead of every topic ever held.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (id INTEGER PRIMARY KEY, pet TEXT NOT NULL, last_at INTEGER NOT NULL, closed INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS by_pet ON sessions(pet,id);
CREATE TABLE IF NOT EXISTS turns (id INTEGER PRIMARY KEY, session INTEGER NOT NULL, question TEXT NOT NULL, answer TEXT NOT NULL DEFAULT '', at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS deleted_turn_limit (singleton INTEGER PRIMARY KEY CHECK(singleton=1), last_id INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS by_session ON turns(session,id);
CREATE TABLE IF NOT EXISTS turn_thumbnails (turn INTEGER PRIMARY KEY, png BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS turn_images (turn INTEGER PRIMARY KEY, png BLOB NOT NULL);
CREATE TRIGGER IF NOT EXISTS drop_turn_image AFTER DELETE ON turns BEGIN DELETE FROM turn_images WHERE turn=old.id; END;
CREATE TRIGGER IF NOT EXISTS drop_thumbnail AFTER DELETE ON turns BEGIN DELETE FROM turn_thumbnails WHERE turn=old.id; END;
CREATE TABLE IF NOT EXISTS turn_steps (turn INTEGER PRIMARY KEY, data TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS turn_sources (turn INTEGER PRIMARY KEY, data TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS search_urls (session INTEGER NOT NULL, url TEXT NOT NULL, UNIQUE(session,url));
CREATE TABLE IF NOT EXISTS memory_context (session INTEGER PRIMARY KEY, body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS turn_files (turn INTEGER NOT NULL, name TEXT NOT NULL, text TEXT NOT NULL, PRIMARY KEY(turn,name));
CREATE TABLE IF NOT EXISTS memory_reviews (pet TEXT NOT NULL, total INTEGER NOT NULL, PRIMARY KEY(pet,total));
CREATE VIRTUAL TABLE IF NOT EXISTS turn_search USING fts5(question,answer, tokenize='trigram');
CREATE TABLE IF NOT EXISTS unindexed_turns (turn INTEGER PRIMARY KEY);
CREATE INDEX IF NOT EXISTS by_at ON turns(at);
CREATE TABLE IF NOT EXISTS answered_turns (singleton INTEGER PRIMARY KEY CHECK(singleton=1), count INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS count_answered AFTER INSERT ON turns WHEN new.answer<>'' BEGIN UPDATE answered_turns SET count=count+1; END;
CREATE TRIGGER IF NOT EXISTS recount_answered AFTER UPDATE OF answer ON turns WHEN (old.answer<>'')<>(new.answer<>'') BEGIN UPDATE answered_turns SET count=count+(new.answer<>'')-(old.answer<>''); END;
CREATE TRIGGER IF NOT EXISTS uncount_answered AFTER DELETE ON turns WHEN old.answer<>'' BEGIN UPDATE answered_turns SET count=count-1; END;
CREATE TRIGGER IF NOT EXISTS drop_turn_files AFTER DELETE ON turns BEGIN DELETE FROM turn_files WHERE turn=old.id; END;
CREATE INDEX IF NOT EXISTS open_topics ON sessions(id) WHERE closed=0;
)sql";

// The triggers that keep `turn_search`: they only list a turn written or changed (its question or its
// answer) in `unindexed_turns`, in the write's own transaction, and the index takes the listed turns
// in batches (`index_listed`): when a turn ends with kIndexBatch of them waiting, before the brain's
// search reads the index, and when the companion opens the file (the topic list, which must not write,
// reads the listed turns as they are). Indexing a turn alone at its answer rewrote about ten pages of
// the index for each turn, most of what a turn's end wrote and waited to sync; a batch makes one new
// segment for all of its turns. A turn indexed before its answer came is listed again by its answer
// ("OR REPLACE": the index may hold the turn or not).
constexpr const char* kIndexTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS index_turn AFTER INSERT ON turns BEGIN
  INSERT OR IGNORE INTO unindexed_turns VALUES(new.id);
END;
CREATE TRIGGER IF NOT EXISTS update_turn AFTER UPDATE OF question,answer ON turns BEGIN
  INSERT OR IGNORE INTO unindexed_turns VALUES(new.id);
END;
)sql";

// Indexes the turns listed in `unindexed_turns` that still exist, and empties the list.
constexpr const char* kIndexListedTurns = R"sql(
INSERT OR REPLACE INTO turn_search(rowid,question,answer)
  SELECT id,question,answer FROM turns WHERE id IN (SELECT turn FROM unindexed_turns);
DELETE FROM unindexed_turns;
)sql";

// What a file of `user_version` below kCountKept lacks, made once when it is opened: its `update_turn`
// followed only the answer, so a question rewritten after the answer (the pet's questions and the user's
// answers added to it) stayed searchable by its first words only; the index takes the stored questions
// (the trigger is made again to follow both columns with those of kIndexedInBatches). Turns of a file
// older than the index itself, which it never held, are added to it. Then the count of answered
// turns, which the triggers keep from now on, is taken once, and file texts left by deleted turns are
// dropped (`drop_turn_files` drops them with their turn from now on).
constexpr const char* kCountAndIndexUpgrade = R"sql(
UPDATE turn_search SET question=(SELECT question FROM turns WHERE id=turn_search.rowid)
  WHERE question IS NOT (SELECT question FROM turns WHERE id=turn_search.rowid);
INSERT INTO turn_search(rowid,question,answer) SELECT id,question,answer FROM turns WHERE id NOT IN (SELECT rowid FROM turn_search);
INSERT OR REPLACE INTO answered_turns VALUES(1,(SELECT count(*) FROM turns WHERE answer<>''));
DELETE FROM turn_files WHERE turn NOT IN (SELECT id FROM turns);
)sql";

// Text columns (table, column) whose values earlier versions of this program stored as BLOBs: they
// bound text by pointer and length, which SQLite takes for a blob. A blob equals no text, so such a
// `pet` never matched a topic an older program had written as text and that topic could not be
// continued. Opening turns them back into text once; a file where that was done has `user_version` at
// least kTextRestored. "OR REPLACE": an address stored both ways for a topic keeps one row.
// `turn_search` is the full-text copy of the question and answer.
constexpr const char* kTextColumns[][2] = {
    {"sessions", "pet"},      {"turns", "question"},        {"turns", "answer"},       {"turns", "time_note"},
    {"turn_steps", "data"},   {"turn_sources", "data"},     {"search_urls", "url"},    {"memory_context", "body"},
    {"turn_files", "name"},   {"turn_files", "text"},       {"memory_reviews", "pet"}, {"turn_search", "question"},
    {"turn_search", "answer"}};
constexpr int kTextRestored = 1;
// `answered_turns` holds the count of answered turns and `update_turn` follows rewritten questions.
constexpr int kCountKept = 2;
// The triggers of kIndexTriggers. A file below this one indexed every question when it was written
// (below 3) or each turn at its answer (3): either way all its turns that have an answer are in the
// index already (and those without are listed), so only the triggers change.
constexpr int kIndexedInBatches = 4;
constexpr const char* kDropIndexTriggers = "DROP TRIGGER IF EXISTS index_turn; DROP TRIGGER IF EXISTS update_turn;";

int user_version(SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); }

// Idempotent: a second run finds no blob and leaves a newer version as it is.
void restore_text(SQLite::Database& db) {
  for (const auto& [table, column] : kTextColumns) {
    db.exec(fmt::format("UPDATE OR REPLACE {0} SET {1}=CAST({1} AS TEXT) WHERE typeof({1})='blob'", table, column));
  }
  if (user_version(db) < kTextRestored) db.exec(fmt::format("PRAGMA user_version={}", kTextRestored));
}

constexpr const char* kHasTimeNote =
    "SELECT EXISTS(SELECT 1 FROM pragma_table_info('turns') WHERE name='time_note')";

// Whether every object of kSchema and the `time_note` column exist and text values are restored: then
// opening changes nothing and takes no write lock (a reader must not wait behind a writer only to learn
// that).
constexpr const char* kIsComplete =
    "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ('sessions','by_pet','turns',"
    "'deleted_turn_limit','by_session','turn_thumbnails','turn_images','drop_turn_image','drop_thumbnail',"
    "'turn_steps','turn_sources','search_urls','memory_context','turn_files','memory_reviews','turn_search',"
    "'index_turn','update_turn','by_at','answered_turns','count_answered','recount_answered','uncount_answered','drop_turn_files',"
    "'open_topics','unindexed_turns'))=26 "
    "AND EXISTS(SELECT 1 FROM pragma_table_info('turns') WHERE name='time_note')";

struct Kept {
  std::filesystem::path dir;
  files::Identity file;
  SQLite::Database db;
  // Finalized before the connection closes (members are destroyed in reverse order).
  std::unordered_map<const char*, std::unique_ptr<SQLite::Statement>> statements;
};

std::optional<Kept>& this_thread_kept() {
  thread_local std::optional<Kept> kept;
  return kept;
}

}  // namespace

Result<SQLite::Database*> kept_connection(const std::filesystem::path& companion_dir) {
  std::optional<Kept>& kept = this_thread_kept();
  const std::filesystem::path file = companion_dir / kFileName;
  if (kept && kept->dir == companion_dir && files::identity(file) == kept->file &&
      ::sqlite3_get_autocommit(kept->db.getHandle()) != 0) {
    return &kept->db;
  }
  kept.reset();
  SQLite::Database db = QUIMBLY_TRY(open(companion_dir));
  // A file gone again at once has no identity: the next operation opens afresh.
  kept.emplace(Kept{companion_dir, files::identity(file).value_or(files::Identity{}), std::move(db)});
  return &kept->db;
}

void drop_kept_connection() { this_thread_kept().reset(); }

Prepared::Prepared(SQLite::Database& db, const char* sql) {
  std::optional<Kept>& kept = this_thread_kept();
  if (!kept || &kept->db != &db) {
    own_ = std::make_unique<SQLite::Statement>(db, sql);
    statement_ = own_.get();
    return;
  }
  std::unique_ptr<SQLite::Statement>& cached = kept->statements[sql];
  if (!cached) cached = std::make_unique<SQLite::Statement>(db, sql);
  statement_ = cached.get();
}

// Reset at once, so that a kept statement never holds its read open into the next operation (which
// would then see the file as it was).
Prepared::~Prepared() {
  (void)statement_->tryReset();
  try {
    statement_->clearBindings();
  } catch (const SQLite::Exception&) {
    // Clearing bindings cannot fail on a statement that exists.
  }
}

Result<SQLite::Database> open(const std::filesystem::path& companion_dir) {
  SQLite::Database db = QUIMBLY_TRY(sqlite::open(companion_dir / kFileName, {}));
  QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
    db.exec(fmt::format("PRAGMA cache_size=-{}", kPageCacheKiB));
    if (db.execAndGet(kIsComplete).getInt() == 1 && user_version(db) >= kIndexedInBatches) return ok();
    return sqlite::immediate(db, [&]() -> Status {
      db.exec(kSchema);
      if (db.execAndGet(kHasTimeNote).getInt() == 0) {
        db.exec("ALTER TABLE turns ADD COLUMN time_note TEXT NOT NULL DEFAULT ''");
      }
      restore_text(db);
      // Again inside the write lock: another first open may have done it meanwhile.
      if (user_version(db) < kCountKept) {
        db.exec(kCountAndIndexUpgrade);
        db.exec(fmt::format("PRAGMA user_version={}", kCountKept));
      }
      if (user_version(db) < kIndexedInBatches) {
        db.exec(kDropIndexTriggers);
        db.exec(fmt::format("PRAGMA user_version={}", kIndexedInBatches));
      }
      db.exec(kIndexTriggers);
      return ok();
    });
  }));
  return db;
}

std::optional<SQLite::Database> keep_open(const std::filesystem::path& companion_dir) {
  auto db = open(companion_dir);
  if (!db) return std::nullopt;
  // The turns an earlier run left listed (its last batch, and turns whose answer never came) are indexed
  // now. A failure leaves them listed for the next start.
  (void)index_listed(*db);
  return std::move(*db);
}

void index_listed_now(SQLite::Database& db, int at_least) {
  {
    Prepared waiting(db, "SELECT count(*) FROM (SELECT 1 FROM unindexed_turns LIMIT ?)");
    waiting->bind(1, at_least);
    if (!waiting->executeStep() || waiting->getColumn(0).getInt() < at_least) return;
  }
  db.exec(kIndexListedTurns);
}

Status index_listed(SQLite::Database& db) {
  return sqlite::guarded([&]() -> Status {
    if (db.execAndGet("SELECT EXISTS(SELECT 1 FROM unindexed_turns)").getInt() == 0) return ok();
    // Not synced: the index and the list change in one commit, so a loss of power that takes it leaves
    // the turns listed, and a later batch indexes them.
    return unsynced(db, [&] {
      return sqlite::immediate(db, [&]() -> Status {
        index_listed_now(db, 1);
        return ok();
      });
    });
  });
}

Status close(const std::filesystem::path& companion_dir) {
  return with_kept(companion_dir, [](SQLite::Database& db) -> Status {
    db.exec("UPDATE sessions SET closed=1 WHERE closed=0");
    return ok();
  });
}

}  // namespace quimbly::history
