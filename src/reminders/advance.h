// The reminder clock's pass over the reminders database: the reminders that have come due raise their
// notices, their task runs are queued and their next due times are planned.
//
// A reminder whose stored rule can no longer be read or planned (a zone a time-zone update removed, a
// weekly rule with no next day) must not hold back every other reminder: the pass pauses it, drops its
// notice and queued runs, names it among the pass's paused reminders, and goes on with the others.
//
// Instants are Unix milliseconds. Any thread; the connection stays on the thread that opened it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/result.h"
#include "reminders/reminders.h"

namespace quimbly::reminders {

// A notice raised longer than this after its due time counts as missed.
inline constexpr std::int64_t kLateMs = 5000;

// A reminder the pass paused because its rule cannot be planned any more.
struct Paused {
  std::int64_t id = 0;
  std::string name;   // as the list shows it: the stored name, else the start of the message
  std::string error;  // why, in the current language ("Invalid reminder rule", the schedule's text)

  bool operator==(const Paused&) const = default;
};

struct PassResult {
  std::vector<Notice> pending;  // `pending` after the pass
  std::vector<Paused> paused;   // the reminders this pass paused, in the order met
};

// One pass at `now_ms` for a clock started at `start_ms`. `zone` is the computer's zone name, none when
// it cannot be read: the reminders that follow the computer's zone are then left as they are (they are
// planned at a later pass), every other reminder is handled as usual.
//
// Due: a reminder not paused whose next occurrence or snooze has come, or whose due time was planned
// in another zone than `zone`. Nothing due: no write at all. Otherwise, in one immediate transaction, for
// each due reminder: a zone change replans it from now (no notice); an occurrence that has come plans
// the following one and raises a notice at it, or at the snooze when that has come too (the snooze
// cleared); a snooze in the future swallows the occurrence; a snooze alone that has come raises a notice
// at its time. A notice raised again while pending keeps its id, gets the next revision and the new due
// time, and stays missed once missed (before `start_ms`, or more than kLateMs late). Agent reminders
// queue a task run for the notice's due time. Error: SQLite's text (the pass rolled back).
Result<PassResult> advance(SQLite::Database& database, std::int64_t now_ms, std::int64_t start_ms,
                           const std::optional<std::string>& zone);

// The earliest next due time or snooze of the reminders not paused; none when there is none. It can lie
// in the past: a reminder that follows the computer's zone stays due while the zone cannot be read.
// Error: SQLite's text.
Result<std::optional<std::int64_t>> next_wake(SQLite::Database& database);

}  // namespace quimbly::reminders
