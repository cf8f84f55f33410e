/*
 * Stores reminders, due notices and task runs in one SQLite file and turns its rows into JSON and
 * structs. Functions given a directory open their own connection through `db`; those given a
 * database work on the caller's connection, so their writes join a transaction the caller has
 * begun. The schema does much of the work: unique keys limit a reminder to one notice and one run
 * per due time, and cascades clear whatever belongs to a deleted reminder.
 */
#include "reminders/reminders.h"

#include <date/tz.h>
#include <fmt/format.h>

#include "base/sqlite.h"
#include "base/utf8.h"
#include "locale/locale.h"

namespace quimbly::reminders {
namespace {

// The journal mode stays with the file, but SQLite keeps `foreign_keys` per connection, so this
// batch must run at every opening or the cascades would not fire. SQLite also ignores a change of
// `foreign_keys` inside a transaction, so the batch has to come before one begins.
constexpr const char* kTables =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS reminders(id INTEGER PRIMARY KEY AUTOINCREMENT, pet TEXT NOT NULL,"
    " message TEXT NOT NULL, rule TEXT NOT NULL, next_at INTEGER, snooze_at INTEGER, local_zone TEXT,"
    " paused INTEGER NOT NULL DEFAULT 0, request_key TEXT NOT NULL, UNIQUE(pet,request_key));"
    "CREATE TABLE IF NOT EXISTS reminder_names(reminder INTEGER PRIMARY KEY REFERENCES reminders(id) ON DELETE "
    "CASCADE, name TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS next_reminder ON reminders(paused,next_at);"
    "CREATE INDEX IF NOT EXISTS snoozed_reminder ON reminders(paused,snooze_at);"
    "CREATE INDEX IF NOT EXISTS zoned_reminder ON reminders(paused,local_zone);"
    "CREATE TABLE IF NOT EXISTS pending(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " reminder INTEGER NOT NULL UNIQUE REFERENCES reminders(id) ON DELETE CASCADE, due INTEGER NOT NULL,"
    " missed INTEGER NOT NULL, revision INTEGER NOT NULL DEFAULT 1);";

// A run copies the instruction, pet and mode when it is queued, so it can be carried out without
// reading them from the reminder again. UNIQUE(reminder,due) is what lets a repeated queuing of
// the same occurrence be ignored.
constexpr const char* kTaskTables =
    "CREATE TABLE IF NOT EXISTS task_origins(reminder INTEGER PRIMARY KEY REFERENCES reminders(id) ON DELETE "
    "CASCADE,topic INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS task_modes(reminder INTEGER PRIMARY KEY REFERENCES reminders(id) ON DELETE CASCADE,"
    " mode TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS task_runs(id INTEGER PRIMARY KEY, reminder INTEGER NOT NULL REFERENCES "
    "reminders(id) ON DELETE CASCADE, due INTEGER NOT NULL, instruction TEXT NOT NULL, pet TEXT NOT NULL,"
    " mode TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'queued', result TEXT, UNIQUE(reminder,due));"
    "CREATE TABLE IF NOT EXISTS task_actions(run INTEGER PRIMARY KEY REFERENCES task_runs(id) ON DELETE CASCADE,"
    " action TEXT NOT NULL);";

// The name a reminder `r` is shown by, wherever it is named.
constexpr std::string_view kNameOf =
    "coalesce((SELECT name FROM reminder_names WHERE reminder=r.id),substr(r.message,1,50))";

// The large number is the greatest 64-bit integer: it puts reminders with neither time last, where
// SQLite would sort NULL first. A snooze wins over the next due time, so snooze_at 5000 with
// next_at 9000 sorts at 5000. The join adds no duplicate rows, since `pending` holds one row at
// most per reminder.
const std::string kList = fmt::format(
    "SELECT r.id,r.message,r.rule,r.next_at,r.snooze_at,r.paused,p.id,"
    "coalesce((SELECT mode FROM task_modes WHERE reminder=r.id),'notify'),{} "
    "FROM reminders r LEFT JOIN pending p ON r.id=p.reminder "
    "ORDER BY r.paused,coalesce(r.snooze_at,r.next_at,9223372036854775807),r.id",
    kNameOf);

// SQLite's `substr` counts characters of text, not bytes, so the 50-character fallback never
// splits a multi-byte character.
const std::string kName = fmt::format("SELECT {} FROM reminders r WHERE r.id=?", kNameOf);

// The run is matched on the due time as well as the reminder. A notice due at 1000 is hidden while
// the run for 1000 is queued or running, and shows that run's result once it is done or failed; a
// run for 2000 has no effect on it. With no matching run, `j.id` is NULL and the reminder's own
// message is used.
constexpr const char* kPending =
    "SELECT p.id,p.revision,r.id,r.pet,coalesce(j.result,r.message),p.due,p.missed,"
    "(SELECT action FROM task_actions WHERE run=j.id) "
    "FROM pending p JOIN reminders r ON r.id=p.reminder "
    "LEFT JOIN task_runs j ON j.reminder=r.id AND j.due=p.due "
    "WHERE j.id IS NULL OR j.status IN ('done','failed') ORDER BY p.due,r.id";

constexpr auto kReceipt = json::shape(
    "Receipt", true, std::make_tuple(json::field("id", &Receipt::id), json::field("revision", &Receipt::revision)));

// SQLite reads a NULL column as the integer 0, which would pass for a real time in 1970, so NULL
// is tested first.
json::Value number_or_null(const SQLite::Column& column) {
  return column.isNull() ? json::Value(nullptr) : json::Value(column.getInt64());
}

}  // namespace

Result<SQLite::Database> db(const std::filesystem::path& companion_dir) {
  // The journal mode is set by the first batch, as every user of the file expects it.
  auto database = QUIMBLY_TRY(sqlite::open(companion_dir / kFileName, {.write_ahead_log = false}));
  // Every statement in both batches can be repeated on a file that already has the schema. If one
  // fails, the error is returned and the connection closes with `database`.
  QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
    database.exec(kTables);
    database.exec(kTaskTables);
    return ok();
  }));
  return database;
}

Result<json::Value> list(const std::filesystem::path& companion_dir) {
  auto database = QUIMBLY_TRY(db(companion_dir));
  return sqlite::guarded([&]() -> Result<json::Value> {
    SQLite::Statement query(database, kList);
    json::Value entries = json::Value::array();
    while (query.executeStep()) {
      // A rule that cannot be parsed costs only its own entry's "rule"; the rest of the list is
      // still answered.
      auto rule = json::parse(query.getColumn(2).getString());
      json::Value entry = json::Value::object();
      entry["id"] = query.getColumn(0).getInt64();
      entry["message"] = query.getColumn(1).getString();
      entry["rule"] = rule ? std::move(*rule) : json::Value(nullptr);
      entry["nextAt"] = number_or_null(query.getColumn(3));
      entry["snoozeAt"] = number_or_null(query.getColumn(4));
      entry["paused"] = query.getColumn(5).getInt64() != 0;
      entry["pending"] = !query.getColumn(6).isNull();
      entry["mode"] = query.getColumn(7).getString();
      entry["name"] = query.getColumn(8).getString();
      entries.push_back(std::move(entry));
    }
    return entries;
  });
}

Status repair(const std::filesystem::path& companion_dir) {
  auto database = QUIMBLY_TRY(db(companion_dir));
  return sqlite::guarded([&]() -> Status {
    // A failed run no longer hides its notice, so a notice for the same due time now appears with
    // this text as its message. The two updates commit separately, and running either again does
    // no harm.
    SQLite::Statement interrupted(database, "UPDATE task_runs SET status='failed',result=?1 WHERE status='running'");
    sqlite::bind_text(interrupted, 1, locale::t("host.taskInterrupted"));
    interrupted.exec();
    database.exec("UPDATE task_modes SET mode='agent' WHERE mode='research'");
    return ok();
  });
}

Result<std::string> local_zone() {
  try {
    const date::time_zone* zone = date::current_zone();
    if (zone != nullptr && !zone->name().empty()) return std::string(zone->name());
  } catch (const std::exception&) {
    // No readable setting, or a name the database does not hold: the same answer as no setting.
  }
  return fail(locale::t("host.noZone"));
}

namespace {

struct SystemZone final : ZoneSource {
  Result<std::string> zone() const override { return local_zone(); }
};

}  // namespace

const ZoneSource& system_zone() {
  // Built on the first call, so the reference is valid even when used while other static objects
  // are being set up.
  static const SystemZone system;
  return system;
}

Status save_name(SQLite::Database& database, std::int64_t id, const std::optional<std::string>& name) {
  if (!name) return ok();
  const std::string_view trimmed = utf8::trim(*name);
  if (trimmed.empty()) return ok();
  return sqlite::guarded([&]() -> Status {
    // The reminder is the table's primary key, so a second name replaces the first instead of
    // adding a row. An id with no reminder fails on the foreign key.
    SQLite::Statement insert(database,
                             "INSERT INTO reminder_names(reminder,name) VALUES(?,?) "
                             "ON CONFLICT(reminder) DO UPDATE SET name=excluded.name");
    insert.bind(1, id);
    sqlite::bind_text(insert, 2, trimmed);
    insert.exec();
    return ok();
  });
}

Result<std::string> display_name(SQLite::Database& database, std::int64_t id) {
  return sqlite::guarded([&]() -> Result<std::string> {
    SQLite::Statement query(database, kName);
    query.bind(1, id);
    if (!query.executeStep()) return fail(std::string(sqlite::kNoRows));
    return query.getColumn(0).getString();
  });
}

Status drop_notice_and_queue(SQLite::Database& database, std::int64_t id) {
  return sqlite::guarded([&]() -> Status {
    SQLite::Statement notice(database, "DELETE FROM pending WHERE reminder=?");
    notice.bind(1, id);
    notice.exec();
    // Only queued runs go. A running one keeps its row so that its outcome can still be stored,
    // and ended ones keep theirs, so the same occurrence is not queued twice.
    SQLite::Statement queued(database, "DELETE FROM task_runs WHERE reminder=? AND status='queued'");
    queued.bind(1, id);
    queued.exec();
    return ok();
  });
}

Status pause(SQLite::Database& database, std::int64_t id) {
  // This and the update below are separate writes; only the caller's transaction makes them one
  // change.
  QUIMBLY_TRY(drop_notice_and_queue(database, id));
  return sqlite::guarded([&]() -> Status {
    SQLite::Statement paused(database, "UPDATE reminders SET paused=1,snooze_at=NULL WHERE id=?");
    paused.bind(1, id);
    paused.exec();
    return ok();
  });
}

json::Record to_json(const Notice& notice) {
  // A Record keeps its keys in the order they are added, so the order of these assignments is the
  // order of the output.
  json::Record out = json::Record::object();
  out["id"] = notice.id;
  out["revision"] = notice.revision;
  out["reminder"] = notice.reminder;
  out["pet"] = notice.pet;
  out["message"] = notice.message;
  out["due"] = notice.due;
  out["missed"] = notice.missed;
  return out;
}

Result<Receipt> Receipt::from_node(const json::Node& node) { return json::read_record<Receipt>(node, kReceipt); }

Result<std::vector<Notice>> pending(SQLite::Database& database) {
  return sqlite::guarded([&]() -> Result<std::vector<Notice>> {
    SQLite::Statement query(database, kPending);
    std::vector<Notice> notices;
    while (query.executeStep()) {
      Notice notice;
      notice.id = query.getColumn(0).getInt64();
      notice.revision = query.getColumn(1).getInt64();
      notice.reminder = query.getColumn(2).getInt64();
      notice.pet = query.getColumn(3).getString();
      notice.message = query.getColumn(4).getString();
      notice.due = query.getColumn(5).getInt64();
      notice.missed = query.getColumn(6).getInt64() != 0;
      // NULL both when the notice has no run and when its run picked no action; `action` then
      // stays empty.
      if (!query.getColumn(7).isNull()) notice.action = query.getColumn(7).getString();
      notices.push_back(std::move(notice));
    }
    return notices;
  });
}

}  // namespace quimbly::reminders
