/*
 * Finds, lists, reads, reopens and deletes chat topics, kept as rows of `sessions` whose `closed`
 * is 0 while open, 1 when closed and 2 when deleted. `current`, `list_for` and `turns` read
 * through `history::with_kept`, while `reopen` and `delete_with_tasks` open their own connection
 * and work in an immediate transaction. Deleting spans two databases: `routing_db` attaches the
 * planner's file to the history, `linked` reads the topic's tasks across both, and
 * `delete_history` removes the turns. `delete_history` starts no transaction itself, so its caller
 * has to hold one if its steps are to stand or fall together.
 */
#include "topics/topics.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/sqlite.h"
#include "base/utf8.h"
#include "history/database.h"
#include "history/turn_records.h"
#include "locale/locale.h"
#include "reminders/reminders.h"

namespace quimbly::topics {
namespace {

namespace fs = std::filesystem;

// The parameters are the pet, the present time and the longest age. A topic exactly that old still
// counts, and the newest id wins.
constexpr const char* kCurrent =
    "SELECT id FROM sessions WHERE closed=0 AND pet=? AND ?-last_at<=? ORDER BY id DESC LIMIT 1";

// An unnamed reminder is kept by the LEFT JOIN and shows the first 50 characters of its message.
// The order by id is relied on: `delete_with_tasks` compares the ids in sequence. The table names
// carry no schema, so the query works on the planner's own connection and on the attached one.
constexpr const char* kLinked =
    "SELECT r.id,coalesce(n.name,substr(r.message,1,50)) FROM task_origins o "
    "JOIN reminders r ON r.id=o.reminder LEFT JOIN reminder_names n ON n.reminder=r.id WHERE o.topic=? ORDER BY r.id";

constexpr const char* kRunning =
    "SELECT EXISTS(SELECT 1 FROM task_runs j JOIN task_origins o ON o.reminder=j.reminder WHERE o.topic=? AND "
    "j.status='running')";

// The markers a stored question begins with, as the chat turn writes them.
constexpr std::string_view kSnipMarker = "［截图］";
constexpr std::string_view kImageMarker = "［图片］";
constexpr std::string_view kFileMarker = "［文件：";
constexpr std::string_view kFileMarkerEnd = "］";
// Room for the text of a topic's turns made at once: a topic of a few hundred turns fits without being
// moved as it grows.
constexpr std::size_t kTurnsReserve = 256 * 1024;
// A first line shorter than this many bytes is its own title.
constexpr std::size_t kShortLine = 12;

// Whether `text` (not empty) begins with white space (ASCII or Unicode spaces).
bool begins_with_space(std::string_view text) {
  // `trim` returns a view into the same bytes, so a moved start means that leading space was cut.
  // A text of spaces alone is caught by the empty test.
  const std::string_view trimmed = utf8::trim(text);
  return trimmed.empty() || trimmed.data() != text.data();
}

// Runs `statement` bound to `topic` (parameter 1).
void exec_for_topic(SQLite::Database& db, const std::string& sql, std::int64_t topic) {
  SQLite::Statement statement(db, sql);
  statement.bind(1, topic);
  statement.exec();
}

}  // namespace

json::Record to_json(const Topic& topic) {
  json::Record out;
  out["id"] = topic.id;
  out["title"] = topic.title;
  out["lastAt"] = topic.last_at;
  out["turns"] = topic.turns;
  out["pet"] = topic.pet;
  return out;
}

json::Record to_json(const LinkedTask& task) {
  json::Record out;
  out["id"] = task.id;
  out["name"] = task.name;
  return out;
}

Result<std::optional<std::int64_t>> current(const fs::path& companion_dir, std::string_view pet, std::int64_t now_ms) {
  return history::with_kept(companion_dir, [&](SQLite::Database& db) -> Result<std::optional<std::int64_t>> {
    history::Prepared query(db, kCurrent);
    sqlite::bind_text(*query, 1, pet);
    query->bind(2, now_ms);
    query->bind(3, history::kRecentTopicMs);
    // No recent topic is a normal answer, an empty optional and not an error.
    if (!query->executeStep()) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(query->getColumn(0).getInt64());
  });
}

Result<std::vector<Topic>> list_for(const fs::path& companion_dir, std::string_view query_text,
                                    const std::optional<std::string>& pet) {
  return history::with_kept(companion_dir, [&](SQLite::Database& db) -> Result<std::vector<Topic>> {
    const std::string_view text = utf8::trim(query_text);
    // Chosen by the length of the trimmed text: none lists the topics, "ab" with 2 characters
    // takes the scan, "abc" with 3 the search.
    const char* sql = text.empty() ? kListStatement : utf8::count(text) < 3 ? kScanStatement : kSearchStatement;
    history::Prepared query(db, sql);
    if (!text.empty()) sqlite::bind_text(*query, 1, text);
    // The pet is optional; without one, parameter 2 is bound to NULL.
    if (pet) sqlite::bind_text(*query, 2, *pet);
    else query->bind(2);
    // Compares the pointer chosen above, not the SQL text; parameter 3 is bound for the search
    // alone.
    if (sql == kSearchStatement) query->bind(3, sqlite::any_phrase(std::vector<std::string>{std::string(text)}));
    std::vector<Topic> topics;
    while (query->executeStep()) {
      // This column can be NULL, and the topic then gets an empty title.
      SQLite::Column first = query->getColumn(1);
      topics.push_back({.id = query->getColumn(0).getInt64(),
                        .title = format_topic_title(first.isNull() ? "" : first.getString()),
                        .last_at = query->getColumn(2).getInt64(),
                        .turns = query->getColumn(3).getInt64(),
                        .pet = query->getColumn(4).getString()});
    }
    return topics;
  });
}

// Builds the title from the first line, turning the leading markers into localized labels: a
// screenshot or picture first, then a file, then the remaining text.
std::string format_topic_title(std::string_view question) {
  std::string_view line = question.substr(0, question.find('\n'));
  // The "\r" is cut only where a "\n" followed it; a question without a line break keeps its own.
  if (line.size() < question.size() && line.ends_with('\r')) line.remove_suffix(1);
  // Counted in bytes: a screenshot marker alone is 4 characters of 3 bytes, thus 12, so it is not
  // short and still gets its label.
  if (line.size() < kShortLine) return std::string(line);

  std::string title;
  std::string_view rest = line;
  if (rest.starts_with(kSnipMarker)) {
    title = locale::t("host.topicMedia.snip");
    rest.remove_prefix(kSnipMarker.size());
  } else if (rest.starts_with(kImageMarker)) {
    title = locale::t("host.topicMedia.image");
    rest.remove_prefix(kImageMarker.size());
  }
  if (rest.starts_with(kFileMarker)) {
    // Without the closing bracket nothing is replaced, and the marker stays in the title as plain
    // text.
    const std::size_t end = rest.find(kFileMarkerEnd, kFileMarker.size());
    if (end != std::string_view::npos) {
      if (title.ends_with(']')) title += ' ';
      // For "［文件：a.txt］hi" the marker takes 12 bytes and `end` is 17, so the name is the 5 bytes
      // between; cutting 17 + 3 = 20 bytes leaves "hi".
      const std::string_view name = rest.substr(kFileMarker.size(), end - kFileMarker.size());
      title += locale::tf("host.topicMedia.file", {{"name", name}});
      rest.remove_prefix(end + kFileMarkerEnd.size());
    }
  }
  // Puts a space between a label and the text, unless the user typed one or no text follows.
  if (title.ends_with(']') && !rest.empty() && !begins_with_space(rest)) title += ' ';
  title += rest;
  // Cut last, so the labels count towards the length too.
  return std::string(utf8::truncate(title, kTitleLength));
}

json::Record to_json(const Turns& turns) { return turns.records; }

// Writes the rows straight into one JSON array as text, without building a value for each turn.
Result<Turns> turns(const fs::path& companion_dir, std::int64_t topic) {
  return history::with_kept(companion_dir, [&](SQLite::Database& db) -> Result<Turns> {
    history::Prepared query(db, kTurnsStatement);
    query->bind(1, topic);
    Turns found;
    json::Writer out(kTurnsReserve);
    out.json("[");
    while (query->executeStep()) {
      if (found.count > 0) out.json(",");
      QUIMBLY_TRY(history::write_row(*query, out));
      ++found.count;
    }
    out.json("]");
    // With no turns `records` keeps its default and the "[]" is dropped; `count` is 0 then.
    if (found.count > 0) found.records = std::move(out).finish();
    return found;
  });
}

Status reopen(const fs::path& companion_dir, std::int64_t topic, std::string_view pet, std::int64_t now_ms) {
  SQLite::Database db = QUIMBLY_TRY(history::open(companion_dir));
  return sqlite::immediate(db, [&]() -> Status {
    // A deleted topic keeps its row, so it has to be excluded here or it could be opened again.
    SQLite::Statement exists(db, "SELECT id FROM sessions WHERE id=? AND closed<>2");
    exists.bind(1, topic);
    if (!exists.executeStep()) return fail(std::string(sqlite::kNoRows));
    // Closes the open topics of all pets, so that just this one is open after the commit. The next
    // update also sets its pet and time, which is what `current` looks for.
    exec_for_topic(db, "UPDATE sessions SET closed=1 WHERE closed=0 AND id<>?", topic);
    SQLite::Statement open(db, "UPDATE sessions SET closed=0, pet=?, last_at=? WHERE id=?");
    sqlite::bind_text(open, 1, pet);
    open.bind(2, now_ms);
    open.bind(3, topic);
    open.exec();
    return ok();
  });
}

Result<SQLite::Database> routing_db(const fs::path& companion_dir) {
  const fs::path tasks_file = companion_dir / reminders::kFileName;
  // The path is bound as SQL text below, so it has to be valid UTF-8.
  if (!utf8::is_valid(tasks_file.native())) return fail(locale::t("host.tasksPathUnreadable"));
  SQLite::Database db = QUIMBLY_TRY(history::open(companion_dir));
  QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
    // SQLite keeps this setting per connection and ignores it inside a transaction, so it has to
    // be set here, before a caller begins one.
    db.exec("PRAGMA foreign_keys=ON");
    SQLite::Statement attach(db, "ATTACH DATABASE ? AS tasks");
    sqlite::bind_text(attach, 1, tasks_file.native());
    attach.exec();
    return ok();
  }));
  return db;
}

Result<std::vector<LinkedTask>> linked(SQLite::Database& db, std::int64_t topic) {
  return sqlite::guarded([&]() -> Result<std::vector<LinkedTask>> {
    SQLite::Statement query(db, kLinked);
    query.bind(1, topic);
    std::vector<LinkedTask> tasks;
    while (query.executeStep()) tasks.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString()});
    return tasks;
  });
}

Result<std::vector<LinkedTask>> linked_tasks(const fs::path& companion_dir, std::int64_t topic) {
  SQLite::Database db = QUIMBLY_TRY(reminders::db(companion_dir));
  return linked(db, topic);
}

// Keeps the topic's row, marked 2, and removes its turns with what hangs on them.
Status delete_history(SQLite::Database& db, std::int64_t topic) {
  return sqlite::guarded([&]() -> Status {
    SQLite::Statement mark(db, "UPDATE sessions SET closed=2 WHERE id=? AND closed<>2");
    mark.bind(1, topic);
    // No row changed means that the topic is unknown or already deleted; nothing else has been
    // touched yet.
    if (mark.exec() == 0) return fail(std::string(sqlite::kNoRows));
    // Has to run while the turns still exist, since it reads their highest id. The limit only
    // rises: at 40, a topic ending at turn 25 leaves it at 40, and one ending at 57 lifts it to
    // 57.
    exec_for_topic(db,
                   "INSERT INTO deleted_turn_limit VALUES(1,coalesce((SELECT max(id) FROM turns WHERE session=?),0)) "
                   "ON CONFLICT(singleton) DO UPDATE SET last_id=max(last_id,excluded.last_id)",
                   topic);
    constexpr const char* kByTurn[][2] = {
        {"turn_search", "rowid"}, {"unindexed_turns", "turn"}, {"turn_sources", "turn"}, {"turn_steps", "turn"},
        {"turn_files", "turn"}};
    for (const auto& [table, column] : kByTurn) {
      // These deletes find their rows through `turns`, so they come before `turns` is emptied.
      // Table and column names cannot be bound as parameters; they come from the constants above.
      exec_for_topic(db, fmt::format("DELETE FROM {} WHERE {} IN (SELECT id FROM turns WHERE session=?)", table, column),
                     topic);
    }
    // The triggers on `turns` remove the turns' pictures.
    for (const char* table : {"search_urls", "memory_context", "turns"}) {
      // `turns` stands last in the list, after everything that is looked up by it or by the topic.
      exec_for_topic(db, fmt::format("DELETE FROM {} WHERE session=?", table), topic);
    }
    return ok();
  });
}

// `expected` holds the ids of the linked tasks as the caller knows them, in ascending order; it is
// checked even when the tasks are to stay.
Status delete_with_tasks(const fs::path& companion_dir, std::int64_t topic, bool remove_tasks,
                         std::span<const std::int64_t> expected) {
  // Makes the planner's tables exist before they are attached and read.
  QUIMBLY_TRY(reminders::db(companion_dir));
  SQLite::Database db = QUIMBLY_TRY(routing_db(companion_dir));
  return sqlite::immediate(db, [&]() -> Status {
    const std::vector<LinkedTask> tasks = QUIMBLY_TRY(linked(db, topic));
    // Read inside the write transaction and compared by length and order: tasks 3 and 7 match {3,
    // 7}, but neither {3} nor {7, 3}. A topic without tasks needs an empty list.
    if (!std::ranges::equal(tasks, expected, {}, &LinkedTask::id)) return fail(locale::t("host.tasksChanged"));
    SQLite::Statement running(db, kRunning);
    running.bind(1, topic);
    // A running task stops the deletion whether or not the tasks are to be removed.
    if (running.executeStep() && running.getColumn(0).getInt() != 0) return fail(locale::t("host.taskRunning"));
    if (remove_tasks) {
      exec_for_topic(db, "DELETE FROM tasks.reminders WHERE id IN (SELECT reminder FROM tasks.task_origins WHERE topic=?)",
                     topic);
    }
    // Runs in the same transaction, so if the topic is already gone, the error also takes back the
    // removal of its tasks.
    return delete_history(db, topic);
  });
}

}  // namespace quimbly::topics
