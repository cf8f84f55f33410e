// The reminders database `reminders.sqlite3` in the companion directory: every reminder of every pet,
// the due notices waiting for the user, and the tables of scheduled tasks.
//
// One connection per operation, opened by `db`, which makes sure the whole schema exists:
//   reminders(id AUTOINCREMENT, pet, message, rule, next_at, snooze_at, local_zone, paused, request_key)
//                                        UNIQUE(pet, request_key); index next_reminder(paused, next_at)
//   reminder_names(reminder, name)       the display name
//   pending(id AUTOINCREMENT, reminder UNIQUE, due, missed, revision)   due notices
//   task_origins(reminder, topic)        the conversation topic a task came from
//   task_modes(reminder, mode)           "notify" (no row) or "agent"
//   task_runs(id, reminder, due, instruction, pet, mode, status, result)  UNIQUE(reminder, due)
//   task_actions(run, action)            the pet action a task run picked
// Every table but `reminders` refers to a reminder (or run) ON DELETE CASCADE, and foreign keys are on
// for every connection, so deleting a reminder deletes everything of it.
//
// Errors are SQLite's texts, unchanged.
#pragma once

#include <filesystem>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/json.h"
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

}  // namespace quimbly::reminders
