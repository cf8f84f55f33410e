// The to-do store: the user's to-dos in `todos.sqlite3` and every change the planner makes to them.
//
//   todos(id AUTOINCREMENT, title, day, time, repeat, alert_at, snooze_at, due_since, done_at, tomatoes,
//         created_at, source, request_key UNIQUE, position)        index todo_alerts(done_at, alert_at, snooze_at)
//   focus_on(one = 1, todo -> todos ON DELETE SET NULL)            the to-do the focus timer works on
//   spent(at PRIMARY KEY, todo -> todos ON DELETE SET NULL, title) focus time booked on to-dos
// Days are stored as "%Y-%m-%d" and clock times as "%H:%M" (local, as written by `when`); instants are
// Unix milliseconds. A to-do's alert state lives in `alert_at` (pending), `snooze_at` (snoozed),
// `due_since` (fired and unanswered) and `done_at` (done). A repeating to-do is never done: completing
// it moves it to its next day. All to-dos share one order, `position`; smaller comes first.
//
// Free functions over a connection that the caller opens with `open` and drops after the operation (or
// keeps, as a clock does); the store keeps no state. It never reads the clock: the day and the instant
// come from the caller, in `Now`. An operation that changes more than one row (or reads before it
// writes) runs in one "BEGIN IMMEDIATE" transaction, so it is applied whole or not at all, even when the
// program dies half-way; a busy database waits up to 3 s for another writer.
//
// Errors: the locale texts "host.todoMissing", "host.todoTitleBad", "host.todoWhenBad" (current locale,
// at the moment of failure) where each function says; every other failure is SQLite's own text.
//
// A connection belongs to one thread at a time; several connections may work on one file at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "todo/when.h"

namespace quimbly::todo::store {

inline constexpr std::string_view kFile = "todos.sqlite3";
// The longest title, in characters (Unicode scalar values).
inline constexpr std::size_t kMaxTitle = 200;
// The most done to-dos the list shows.
inline constexpr int kDoneListed = 30;
// The most to-dos offered for focusing.
inline constexpr std::size_t kFocusCandidates = 3;

// The time context of an operation: the converter of a local day and clock time into an instant (the
// program passes `todo::local`; none when that local time cannot be found), the current instant, and
// today's local day.
struct Now {
  std::function<std::optional<std::int64_t>(when::Day, when::Time)> local;
  std::int64_t now = 0;
  when::Day today;
};

// One to-do as the pages and the brain see it. Its JSON form has these ten keys in this order:
// "id", "title", "day", "time", "repeat", "doneAt", "tomatoes", "due", "group", "carried" (absent
// values null). `day` and `time` are the stored texts; the derivations count a day that does not read
// as "%Y-%m-%d" as no day.
struct Todo {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::string> day;
  std::optional<std::string> time;
  std::optional<when::Repeat> repeat;
  std::optional<std::int64_t> done_at;
  std::uint32_t tomatoes = 0;
  bool due = false;
  // "done" when done; else "later" without a day or with a day after today; else "today".
  when::Group group = when::Group::later;
  // Open, with a day before today.
  bool carried = false;
};
json::Record to_json(const Todo& todo);

// The input of an add or an edit; a field not given keeps the stored value in an edit, an empty text
// clears it. Read from an object with the keys "title", "day", "time", "repeat" (missing or null: not
// given; other keys ignored; a key given twice: "duplicate field `<key>`") or from an array of exactly
// these four values in this order, each a text or null. Other values: the reader's type errors.
struct Fields {
  std::optional<std::string> title;
  std::optional<std::string> day;
  std::optional<std::string> time;
  std::optional<std::string> repeat;
  static Result<Fields> from_node(const json::Node& node);
};

// A day, clock time and repeat checked and written in their canonical forms.
struct Settled {
  std::optional<std::string> day;
  std::optional<std::string> time;
  std::optional<std::string> repeat;
};

// One booking of focus time: its instant and the title of the to-do at that moment.
struct Spent {
  std::int64_t at = 0;
  std::string title;
};

// Opens (creating when missing) `todos.sqlite3` in `dir`: busy timeout 3 s, write-ahead log, foreign keys
// on, the tables and index above made when missing. A file made before to-dos had an order gets its
// `position` column, numbered once (dated before undated, by day, timed before untimed, by time, by
// id) in one transaction. Error: SQLite's text.
Result<SQLite::Database> open(const std::filesystem::path& dir);

// The open to-dos in page order ("today" before "later", the carried ones leading their group, then
// by position), then the 30 most recently done, newest first.
Result<std::vector<Todo>> list(SQLite::Database& db, when::Day today);

// Error: "host.todoMissing" when no to-do has the id.
Result<Todo> get(SQLite::Database& db, std::int64_t id, when::Day today);

// Adds a to-do after every other, with the alert of its day and time. With a request key that an earlier
// add used, the result is that to-do, unchanged, whatever `fields` say now; two adds racing with one
// key give one to-do. `source` names the adder ("brain", "app"). Errors: `title`'s, `settle`'s.
Result<Todo> add(SQLite::Database& db, const Fields& fields, std::string_view source,
                 std::optional<std::string_view> request_key, const Now& now);

// Edits the given fields; the alert is recomputed (none for a done to-do), a snooze and the due state
// cleared. Errors: "host.todoMissing", `title`'s, `settle`'s.
Result<Todo> update(SQLite::Database& db, std::int64_t id, const Fields& fields, const Now& now);

// Completes the to-do: a repeating one with a readable day moves on to its next day after today (and
// stays open); any other is done now. Either way it stops being the focused to-do. A done to-do is
// returned as it is. Error: "host.todoMissing".
Result<Todo> complete(SQLite::Database& db, std::int64_t id, const Now& now);

// Makes the to-do open again with the alert of its stored day and time (also for an open one: its alert
// is recomputed). Error: "host.todoMissing".
Result<Todo> reopen(SQLite::Database& db, std::int64_t id, const Now& now);

// Deletes the to-do; an unknown id is no error. Its focus link and bookings lose their reference (the
// bookings keep their titles).
Status remove(SQLite::Database& db, std::int64_t id);

// The user's answer to due to-dos, for each id in order: "done" (complete), "dismiss" (no longer due),
// "snooze10", "snooze60" (10 or 60 minutes from now), "tonight" (today at 20:00), "tomorrow" (tomorrow
// at 09:00). A snooze or dismiss of an unknown id, and a snooze of a done to-do, change nothing. No ids:
// nothing to do, whatever the action. All ids or none are changed. Errors: "host.todoMissing" (an
// unknown action, or "done" of an unknown id), "host.todoWhenBad" ("tonight" when 20:00 today is not
// later than now or has no instant; "tomorrow" when 09:00 tomorrow has none).
Status answer(SQLite::Database& db, std::span<const std::int64_t> ids, std::string_view action, const Now& now);

// Moves an open to-do to "today" (`to_today`: its day becomes today, its time kept) or to "later" (a
// to-do of today or earlier loses its day and time, or, when it repeats, moves to its next day), and in
// the order: in front of `before` when given and not the to-do itself, else after every other. A new day
// or time recomputes the alert and clears a snooze and the due state. When the positions around the new
// place leave no room, or `before` shares its position with another to-do, all positions are numbered
// afresh in their order first, so the order asked for always holds. A done to-do is returned as it is.
// Error: "host.todoMissing" (the to-do, or `before`).
Result<Todo> move_to(SQLite::Database& db, std::int64_t id, bool to_today, std::optional<std::int64_t> before,
                     const Now& now);

// Moves every open repeating to-do whose day has passed to its first occurrence on or after today, with
// its alert; one whose day or repeat does not read is left alone. All or none are moved.
Status roll(SQLite::Database& db, const Now& now);

// Recomputes every pending alert (open, not due, after now) from its local day and time, as after a
// change of time zone; one no longer after now is dropped. All or none are changed.
Status realign(SQLite::Database& db, const Now& now);

// The due open to-dos, longest due first.
Result<std::vector<Todo>> pending(SQLite::Database& db, when::Day today);

// The earliest alert or snooze instant of any open to-do, passed ones included; none without any.
Result<std::optional<std::int64_t>> wake(SQLite::Database& db);

// Counts a finished focus session on the focused to-do; without one nothing changes.
Status tomato(SQLite::Database& db);

// The bookings from `at` on, oldest first.
Result<std::vector<Spent>> spent_since(SQLite::Database& db, std::int64_t at);

// Up to 3 to-dos to offer for focusing, after rolling: the focused open to-do first (also from
// "later"), then the to-dos of "today" in list order.
Result<std::vector<Todo>> focus_candidates(SQLite::Database& db, const Now& now);

// The focused to-do; none when there is none. Error: SQLite's text.
Result<std::optional<Todo>> focus_on(SQLite::Database& db, when::Day today);

// Links the focus timer to the to-do, or clears the link. An id of no to-do: SQLite's foreign key text.
Status set_focus(SQLite::Database& db, std::optional<std::int64_t> id);

// The title with its white space (Unicode) collapsed: single spaces between words, none around them.
// Error: "host.todoTitleBad" when empty or longer than 200 characters.
Result<std::string> title(std::string_view text);

// Checks and writes canonically, in this order: the time ("%H:%M", one-digit hours and minutes read
// too; empty: none), the repeat (one of the three words; empty or "none": none), the day ("%Y-%m-%d";
// empty: none, but today when a time or a repeat was given). Error: "host.todoWhenBad" at the first text
// that does not read.
Result<Settled> settle(std::optional<std::string_view> day, std::optional<std::string_view> time,
                       std::optional<std::string_view> repeat, when::Day today);

// The to-do of the current row of a statement that selected "id,title,day,time,repeat,done_at,tomatoes,
// due_since" (in this order). A value of another type is read as SQLite converts it (a text in
// `tomatoes` as a number, NULL as 0).
Todo read(sqlite3_stmt* row, when::Day today);

namespace detail {
// Test seam: called with the name of each point these operations pass:
//   "position-added" open has added the `position` column to an older file, inside its transaction,
//                    and not yet numbered the to-dos
//   "add-looked-up"  an add with a request key found no to-do under it and is about to insert
//   "rolled"         roll has moved one to-do, inside its transaction
//   "answered"       answer has applied its action to one id, inside its transaction
// Null (the default) for none. Set it before any operation runs.
void set_point_hook(std::function<void(std::string_view point)> hook);
}  // namespace detail

}  // namespace quimbly::todo::store
