// The reminders database `reminders.sqlite3` in the companion directory: every reminder of every pet,
// the due notices waiting for the user, and the tables of scheduled tasks.
//
// One connection per operation, opened by `db`, which makes sure the whole schema exists:
//   reminders(id AUTOINCREMENT, pet, message, rule, next_at, snooze_at, local_zone, paused, request_key)
//                                        UNIQUE(pet, request_key); indexes next_reminder(paused, next_at),
//                                        snoozed_reminder(paused, snooze_at), zoned_reminder(paused,
//                                        local_zone): the clock finds the due reminders without a scan
//   reminder_names(reminder, name)       the display name
//   pending(id AUTOINCREMENT, reminder UNIQUE, due, missed, revision)   due notices
//   task_origins(reminder, topic)        the conversation topic a task came from
//   task_modes(reminder, mode)           "notify" (no row) or "agent"
//   task_runs(id, reminder, due, instruction, pet, mode, status, result)  UNIQUE(reminder, due)
//   task_actions(run, action)            the pet action a task run picked
// Every table but `reminders` refers to a reminder (or run) ON DELETE CASCADE, and foreign keys are on
// for every connection, so deleting a reminder deletes everything of it.
//
// Errors are SQLite's texts, unchanged, unless a function says otherwise.
//
// Any thread; a connection stays on the thread that opened it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace quimbly::reminders {

inline constexpr std::string_view kFileName = "reminders.sqlite3";

// Opens (creating when missing) `reminders.sqlite3` in `companion_dir`: busy timeout 3 s, write-ahead
// log, foreign keys on, and every table and index above created when missing. Error: SQLite's text.
Result<SQLite::Database> db(const std::filesystem::path& companion_dir);

// Every reminder of every pet, as the pages and the brain see them: an array of objects
//   {"id", "message", "name" (the stored name, else the first 50 characters of the message), "mode"
//    ("notify" without a row), "rule" (the stored rule text read as JSON; null when it is not JSON),
//    "nextAt", "snoozeAt" (numbers or null), "paused", "pending" (whether a notice waits)}
// reminders that are not paused first, then by the snooze time when set, else the next due time
// (those with neither last), then by id. Error: SQLite's text.
Result<json::Value> list(const std::filesystem::path& companion_dir);

// Puts right what the program's last run may have left behind, before anything else uses the file:
// task runs still "running" were cut off by the quit, so they become "failed" with the text of
// "host.taskInterrupted" (else they would hold back every later run), and the mode an older release
// called "research" becomes "agent". Error: SQLite's text.
Status repair(const std::filesystem::path& companion_dir);

// The computer's current IANA time-zone name ("Asia/Shanghai"), read afresh on every call from the
// system's settings (/etc/localtime, else /etc/timezone; the environment's TZ is not consulted).
// Error: the text of "host.noZone" when it cannot be read.
Result<std::string> local_zone();

// Where the computer's zone name comes from, read afresh at each use: the system's settings
// (`system_zone`), or a test's zone.
class ZoneSource {
 public:
  virtual ~ZoneSource() = default;
  // The zone's IANA name. Error: its text.
  virtual Result<std::string> zone() const = 0;
};

// The system's zone, `local_zone`; one for the program, never ended.
const ZoneSource& system_zone();

// Stores `name`, trimmed, as the display name of reminder `id` on `database` (inside the caller's
// transaction when there is one). An absent or blank name changes nothing: an existing name stays.
Status save_name(SQLite::Database& database, std::int64_t id, const std::optional<std::string>& name);

// The name reminder `id` is listed by: its stored display name, else the first 50 characters of its
// message. Error: `sqlite::kNoRows` for no such reminder; SQLite's text.
Result<std::string> display_name(SQLite::Database& database, std::int64_t id);

// Drops the pending notice and the queued task runs of reminder `id` on `database`, inside the caller's
// transaction when there is one: what a reminder that changed or stopped must not deliver. Error:
// SQLite's text.
Status drop_notice_and_queue(SQLite::Database& database, std::int64_t id);

// Pauses reminder `id` on `database`, inside the caller's transaction when there is one: its queued task
// runs, its snooze and its pending notice are dropped and it is due no more until resumed; its next due
// time stays. Error: SQLite's text.
Status pause(SQLite::Database& database, std::int64_t id);

// One due notice waiting for the user, as the pages see it.
struct Notice {
  std::int64_t id = 0;        // the notice's id (never reused: a notice raised anew has a new one)
  std::int64_t revision = 0;  // grows by one each time the same notice is raised again unresolved
  std::int64_t reminder = 0;
  std::string pet;
  std::string message;        // the reminder's message, or the answer of the task run of this due time
  std::int64_t due = 0;
  bool missed = false;        // raised late
  std::optional<std::string> action;  // the pet action the task run picked; not part of the JSON form

  bool operator==(const Notice&) const = default;
};

// {"id", "revision", "reminder", "pet", "message", "due", "missed"} in that order.
json::Record to_json(const Notice& notice);

// The acknowledgement of one notice: its id and the revision that was shown. Read from {"id",
// "revision"} (both required integers; other members ignored, a repeated key refused) or [id, revision].
struct Receipt {
  std::int64_t id = 0;
  std::int64_t revision = 0;

  static Result<Receipt> from_node(const json::Node& node);
  bool operator==(const Receipt&) const = default;
};

// The notices to show, by due time, then by reminder. A notice whose reminder has a task run for its
// due time stays hidden while the run is queued or running; once the run has ended the notice carries
// the run's answer and action in place of the reminder's message.
Result<std::vector<Notice>> pending(SQLite::Database& database);

}  // namespace quimbly::reminders
