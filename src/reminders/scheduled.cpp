/*
 * Sets a reminder's mode and queues its task runs, leaving the check of the mode to the SQL so
 * that callers need not read it first.
 */
#include "reminders/scheduled.h"

#include <string>

#include "base/sqlite.h"

namespace quimbly::scheduled {

Status mode(SQLite::Database& database, std::int64_t reminder, std::string_view mode) {
  if (mode != kNotify && mode != kAgent) return fail(std::string(kBadMode));
  return sqlite::guarded([&]() -> Status {
    SQLite::Statement insert(database, "INSERT OR REPLACE INTO task_modes VALUES(?,?)");
    insert.bind(1, reminder);
    sqlite::bind_text(insert, 2, mode);
    insert.exec();
    return ok();
  });
}

Result<int> enqueue(SQLite::Database& database, std::int64_t reminder, std::int64_t due) {
  return sqlite::guarded([&]() -> Result<int> { return Queue(database).enqueue(reminder, due); });
}

// The inner join yields no row for a reminder without a mode, so nothing is inserted; OR IGNORE
// skips an occurrence that already has a run.
Queue::Queue(SQLite::Database& database)
    : insert_(database,
              "INSERT OR IGNORE INTO task_runs(reminder,due,instruction,pet,mode) "
              "SELECT r.id,?,r.message,r.pet,m.mode FROM reminders r JOIN task_modes m ON r.id=m.reminder "
              "WHERE r.id=? AND m.mode!='notify'") {}

Result<int> Queue::enqueue(std::int64_t reminder, std::int64_t due) {
  return sqlite::guarded([&]() -> Result<int> {
    // A statement that has run must be reset before SQLite accepts new bindings.
    insert_.reset();
    insert_.bind(1, due);
    insert_.bind(2, reminder);
    return insert_.exec();
  });
}

}  // namespace quimbly::scheduled
