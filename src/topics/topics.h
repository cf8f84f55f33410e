// The topics of the history database: a pet's turns grouped by `sessions` rows (closed: 0 open, 1 closed,
// 2 deleted). Lists and titles topics, finds a pet's current topic, reads a topic's turns, reopens a
// topic, lists the planner's tasks made from a topic and deletes a topic, optionally with those tasks.
//
// The planner's reminders database `reminders.sqlite3` (owned by reminders/) links each task to the
// topic it came from (`task_origins`). This module reads those links and may delete the tasks; it never
// writes them otherwise. Deleting works through the routing connection: the history database with the
// reminders database attached under the schema name `tasks`, so that one "BEGIN IMMEDIATE" covers both
// files and a refused or failed delete changes neither. The planner's task runner takes the same kind of
// transaction on its own routing connection, so the checks and the deletion form one step against it.
//
// The reads (`current`, `list_for`, `turns`) work on their thread's kept history connection
// (history::with_kept), so that showing a topic does not open and check the file each time; the other
// operations open their own connections. No connection is shared between threads; every value reaches
// SQL as a bound parameter. Errors are SQLite's texts unchanged unless said otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/json.h"
#include "base/result.h"
#include "history/reads.h"

namespace quimbly::topics {

// The statements behind `list_for` and `turns`. The list: ?2 the pet (null for every pet); without a
// search text every topic with a turn; with one (?1) only topics with a turn whose question or answer
// holds it, found through the full-text index (?3 the text as one phrase, which the trigram index
// matches in any case, so the exact text is looked for in the turns it gives) and among the few turns
// listed for the index's next batch (`unindexed_turns`, read as they are: the list is read on the main
// thread, which must not wait for the write lock to index them; "CROSS JOIN" keeps SQLite going from
// those few turns, not from every turn), or, for a text of fewer than three characters, which the index
// cannot look up, by reading every turn. ? the topic for `turns`. The benchmark times them bare against
// the functions.
#define QUIMBLY_TOPIC_LIST(condition)                                                              \
  "SELECT s.id,"                                                                                   \
  " (SELECT question FROM turns WHERE session=s.id ORDER BY id LIMIT 1),"                          \
  " s.last_at,"                                                                                    \
  " (SELECT count(*) FROM turns WHERE session=s.id),"                                              \
  " s.pet"                                                                                         \
  " FROM sessions s"                                                                               \
  " WHERE s.closed<>2 AND (?2 IS NULL OR s.pet=?2) AND " condition                                 \
  " ORDER BY s.last_at DESC, s.id DESC LIMIT 200"
inline constexpr const char* kListStatement = QUIMBLY_TOPIC_LIST("EXISTS(SELECT 1 FROM turns t WHERE t.session=s.id)");
inline constexpr const char* kSearchStatement = QUIMBLY_TOPIC_LIST(
    "s.id IN (SELECT t.session FROM turn_search JOIN turns t ON t.id=turn_search.rowid WHERE turn_search MATCH ?3"
    " AND (instr(t.question,?1)>0 OR instr(t.answer,?1)>0)"
    " UNION SELECT t.session FROM unindexed_turns u CROSS JOIN turns t ON t.id=u.turn"
    " WHERE instr(t.question,?1)>0 OR instr(t.answer,?1)>0)");
inline constexpr const char* kScanStatement = QUIMBLY_TOPIC_LIST(
    "EXISTS(SELECT 1 FROM turns t WHERE t.session=s.id AND (instr(t.question,?1)>0 OR instr(t.answer,?1)>0))");
#undef QUIMBLY_TOPIC_LIST

inline constexpr const char* kTurnsStatement =
    "SELECT question,answer,at,time_note,s.pet,(SELECT data FROM turn_sources WHERE turn=turns.id),"
    "(SELECT data FROM turn_steps WHERE turn=turns.id),turns.id,(SELECT png FROM turn_thumbnails WHERE "
    "turn=turns.id) FROM turns JOIN sessions s ON s.id=turns.session WHERE session=? ORDER BY turns.id";

// One row of a topic list. JSON keys in this order: "id", "title", "lastAt", "turns", "pet".
struct Topic {
  std::int64_t id = 0;
  std::string title;       // `format_topic_title` of the topic's first question
  std::int64_t last_at = 0;  // Unix ms the topic was last used
  std::int64_t turns = 0;    // how many turns it holds
  std::string pet;

  bool operator==(const Topic&) const = default;
};
json::Record to_json(const Topic& topic);

// A planner task made from a topic. JSON keys in this order: "id" (the reminder id), "name" (the task's
// name, or the first 50 characters of its message when it has none).
struct LinkedTask {
  std::int64_t id = 0;
  std::string name;

  bool operator==(const LinkedTask&) const = default;
};
json::Record to_json(const LinkedTask& task);

// Most topics `list_for` gives.
inline constexpr std::int64_t kListLimit = 200;
// Most characters of a topic title.
inline constexpr std::size_t kTitleLength = 40;

// The id of pet `pet`'s open topic last used at most history::kRecentTopicMs before `now_ms`, or none.
// Another pet's open topic is never returned.
Result<std::optional<std::int64_t>> current(const std::filesystem::path& companion_dir, std::string_view pet,
                                            std::int64_t now_ms);

// Up to kListLimit topics that are not deleted and have at least one turn, newest `last_at` first (ties:
// higher id first); only pet `pet`'s when given. The query is trimmed of white space at both ends; when
// not empty, only topics with a turn whose question or answer contains it (case-sensitive) are listed.
Result<std::vector<Topic>> list_for(const std::filesystem::path& companion_dir, std::string_view query,
                                    const std::optional<std::string>& pet);

// The title of a topic whose first question is `question`, in the current language: its first line
// ("\r" before the "\n" dropped; "" for an empty question); a line shorter than 12 bytes as it is.
// Otherwise a leading screenshot or picture marker ("［截图］", "［图片］") becomes the text of
// "host.topicMedia.snip" / "host.topicMedia.image", then a file marker "［文件：name］" that follows
// becomes "host.topicMedia.file" with the name (only the first; one without its "］" stays as written),
// a space put after a label that ends in an ASCII "]" when text that does not begin with white space
// follows; the result cut to its first kTitleLength characters (never inside a character).
std::string format_topic_title(std::string_view question);

// A topic's turns as the page receives them: the JSON array of their records, each as history::to_json
// writes a turn, written straight into one text as the rows are read (history::write_row).
struct Turns {
  std::size_t count = 0;
  json::Record records = json::Record::array();
};
json::Record to_json(const Turns& turns);

// The turns of topic `topic`, oldest first, with their ids, steps, sources and thumbnails (no pictures,
// no files). An unknown topic has none.
Result<Turns> turns(const std::filesystem::path& companion_dir, std::int64_t topic);

// Opens topic `topic` again for pet `pet`, under "BEGIN IMMEDIATE": every other open topic is closed,
// and the topic is open, last used at `now_ms` and belongs to `pet` from now on, whichever pet it had.
// Error: sqlite::kNoRows when the topic is deleted or does not exist (nothing changed).
Status reopen(const std::filesystem::path& companion_dir, std::int64_t topic, std::string_view pet,
              std::int64_t now_ms);

// The routing connection: the history database (history::open) with foreign keys on and
// `reminders.sqlite3` of `companion_dir` attached as `tasks` ("ATTACH DATABASE ? AS tasks", the path a
// bound parameter). SQLite takes a file name as UTF-8 text: a companion directory whose path is not valid
// UTF-8 would have the attach open (and create) a different, empty database, so that deleting tasks
// would silently remove nothing; such a path is refused with the text of "host.tasksPathUnreadable" and
// nothing is opened. Other errors: SQLite's text.
Result<SQLite::Database> routing_db(const std::filesystem::path& companion_dir);

// The tasks made from topic `topic`, by reminder id. Works on a reminders database connection and on
// the routing connection alike (the table names are unqualified).
Result<std::vector<LinkedTask>> linked(SQLite::Database& db, std::int64_t topic);

// `linked` on the reminders database (reminders::db, whose error text is returned unchanged).
Result<std::vector<LinkedTask>> linked_tasks(const std::filesystem::path& companion_dir, std::int64_t topic);

// Deletes topic `topic`'s history inside the caller's transaction on `db`: the topic is marked deleted
// (its `sessions` row stays, closed = 2), its highest turn id is remembered so it is never given again,
// and its turns with their search rows, sources, steps, files, web addresses, memory text and pictures
// are removed. Error: sqlite::kNoRows when the topic is already deleted or does not exist.
Status delete_history(SQLite::Database& db, std::int64_t topic);

// Deletes topic `topic`, and the tasks made from it when `remove_tasks`, as one transaction over both
// databases on the routing connection. `expected` are the ids of the linked tasks the user was shown, in
// order. Errors: reminders::db's text; `routing_db`'s; the text of "host.tasksChanged" when the linked
// tasks differ from `expected` (also without `remove_tasks`); the text of "host.taskRunning" while a run
// of one of them is in progress; sqlite::kNoRows when the topic is already deleted or does not exist;
// SQLite's text. Any failure changes neither database.
Status delete_with_tasks(const std::filesystem::path& companion_dir, std::int64_t topic, bool remove_tasks,
                         std::span<const std::int64_t> expected);

}  // namespace quimbly::topics
