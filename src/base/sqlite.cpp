#include "base/sqlite.h"

namespace quimbly::sqlite {

Result<SQLite::Database> open(const std::filesystem::path& path, const Options& options) {
  return guarded([&]() -> Result<SQLite::Database> {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
                        static_cast<int>(options.busy_timeout.count()));
    if (options.write_ahead_log) db.exec("PRAGMA journal_mode=WAL");
    return db;
  });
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

}  // namespace quimbly::sqlite
