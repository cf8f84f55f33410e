// The two writes of the scheduled tasks' tables that the reminder operations and the reminder clock
// make: a reminder's mode, and the queuing of a task run for one occurrence. Both work on the
// connection they are given (`reminders::db`), inside the caller's transaction when there is one.
#pragma once

#include <cstdint>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/result.h"

namespace quimbly::scheduled {

// The modes: the message is shown when due, or carried out as a task run whose answer is shown.
inline constexpr std::string_view kNotify = "notify";
inline constexpr std::string_view kAgent = "agent";

// Fixed text for the model, not localized: a mode other than the two.
inline constexpr std::string_view kBadMode = "无效任务类型";

// Sets the mode of reminder `reminder` to `mode`, exactly "notify" or "agent" (else kBadMode, and
// nothing is written). Error also: SQLite's text.
Status mode(SQLite::Database& database, std::int64_t reminder, std::string_view mode);

// Queues a task run of reminder `reminder` for its occurrence `due` (Unix ms) when the reminder is in
// agent mode. The number of runs queued: 0 for a reminder in notify mode or without a mode, and for an
// occurrence already queued or run. Error: SQLite's text.
Result<int> enqueue(SQLite::Database& database, std::int64_t reminder, std::int64_t due);

// `enqueue` for many occurrences on one connection, its statement prepared once: the reminder clock
// queues the runs of every due reminder in one pass. Must not outlive the connection. Making one throws
// SQLite::Exception (SQLite's text) when the statement cannot be prepared, like SQLiteCpp's own, for use
// inside `sqlite::guarded` and the transactions.
class Queue {
 public:
  explicit Queue(SQLite::Database& database);
  Result<int> enqueue(std::int64_t reminder, std::int64_t due);

 private:
  SQLite::Statement insert_;
};

}  // namespace quimbly::scheduled
