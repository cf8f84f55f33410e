#include "base/sqlite.h"

#include <sqlite3.h>

#include "base/json.h"

namespace quimbly::sqlite {
namespace {

// SQLite counts the memory it holds (for sqlite3_memory_used, which nothing here asks) under one
// mutex for the whole process: every allocation of every connection takes it, so threads that use
// their own files at the same moment (a chat turn's history, the reminder clock's pass) queue on it
// and wake each other at every allocation; a chat turn's start took half as long again when another
// thread ran SQL beside it. Turned off while the library is loaded, before any connection can have
// started SQLite (the setting is refused afterwards, which only leaves the counting on).
[[maybe_unused]] const bool kMemoryNotCounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

// Switching a file to the write-ahead log takes its exclusive lock. When connections switch a new file
// at the same moment, SQLite answers the ones that lose "database is locked" at once, without the busy
// timeout (their wait could deadlock). Such a connection waits its busy timeout for the write lock
// instead (which it gets once the winner has switched the file) and asks again: by then the file is in
// the log's mode already. A few rounds cover any number of racing connections.
void use_write_ahead_log(SQLite::Database& db) {
  constexpr int kRounds = 5;
  for (int round = 1;; ++round) {
    try {
      db.exec("PRAGMA journal_mode=WAL");
      return;
    } catch (const SQLite::Exception& error) {
      if ((error.getErrorCode() & 0xff) != SQLITE_BUSY || round == kRounds) throw;
    }
    db.exec("BEGIN IMMEDIATE");
    db.exec("COMMIT");
  }
}

}  // namespace

Result<SQLite::Database> open(const std::filesystem::path& path, const Options& options) {
  return guarded([&]() -> Result<SQLite::Database> {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
                        static_cast<int>(options.busy_timeout.count()));
    if (options.write_ahead_log) use_write_ahead_log(db);
    return db;
  });
}

void bind_text(SQLite::Statement& statement, int index, std::string_view text) {
  // SQLiteCpp binds a std::string as text of its size (with SQLite's own copy); a pointer with a length
  // it would bind as a blob. The copy here also gives an empty view, which may have no data, its ''.
  statement.bind(index, std::string(text));
}

namespace {

Status in_transaction(SQLite::Database& db, SQLite::TransactionBehavior behavior, const std::function<Status()>& body) {
  return guarded([&]() -> Status {
    SQLite::Transaction transaction(db, behavior);
    Status result = body();
    if (result) transaction.commit();  // otherwise the destructor rolls back
    return result;
  });
}

}  // namespace

Status immediate(SQLite::Database& db, const std::function<Status()>& body) {
  return in_transaction(db, SQLite::TransactionBehavior::IMMEDIATE, body);
}

Status deferred(SQLite::Database& db, const std::function<Status()>& body) {
  return in_transaction(db, SQLite::TransactionBehavior::DEFERRED, body);
}

std::string any_phrase(std::span<const std::string> words) {
  std::string out;
  for (std::string_view word : words) {
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char c : word) {
      if (c == '\0') continue;  // the query parser would take it for the end of the text
      out += c;
      if (c == '"') out += '"';
    }
    out += '"';
  }
  return out;
}

std::string word_array(std::span<const std::string> words) {
  json::Value list = json::Value::array();
  for (const std::string& word : words) list.push_back(word);
  return json::compact(list);
}

}  // namespace quimbly::sqlite
