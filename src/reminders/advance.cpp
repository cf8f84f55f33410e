#include "reminders/advance.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "base/sqlite.h"
#include "locale/locale.h"
#include "reminders/scheduled.h"
#include "schedule/schedule.h"

namespace quimbly::reminders {
namespace {

// Due: not paused, and the next due time or the snooze has come (?1 is now), or the plan was made in
// another zone than the computer's (?2). Each alternative carries "paused=0" and compares its column as
// a range, so that SQLite searches the three indexes on (paused, column) and reads only the due rows;
// "local_zone<?2 OR local_zone>?2" is "local_zone IS NOT NULL AND local_zone<>?2". Bound to NULL when
// the computer's zone cannot be read, ?2 makes the zone terms never true, so the reminders planned in
// some zone do not all come due at every pass meanwhile.
constexpr std::string_view kDueWhere =
    "(paused=0 AND next_at<=?1) OR (paused=0 AND snooze_at<=?1) OR (paused=0 AND local_zone<?2) OR "
    "(paused=0 AND local_zone>?2)";
const std::string kAnyDue = fmt::format("SELECT EXISTS(SELECT 1 FROM reminders WHERE {})", kDueWhere);
const std::string kDue = fmt::format("SELECT id,rule,next_at,snooze_at,local_zone FROM reminders WHERE {}", kDueWhere);

constexpr const char* kRaise =
    "INSERT INTO pending(reminder,due,missed) VALUES(?,?,?) ON CONFLICT(reminder) DO UPDATE SET "
    "revision=revision+1,due=excluded.due,missed=max(pending.missed,excluded.missed)";
constexpr const char* kPlan = "UPDATE reminders SET next_at=?,snooze_at=?,local_zone=? WHERE id=?";
constexpr const char* kWake =
    "SELECT min(at) FROM (SELECT min(next_at) at FROM reminders WHERE paused=0 "
    "UNION ALL SELECT min(snooze_at) FROM reminders WHERE paused=0)";

// A due reminder as stored.
struct Due {
  std::int64_t id = 0;
  std::string rule;
  std::optional<std::int64_t> next_at;
  std::optional<std::int64_t> snooze_at;
  std::optional<std::string> local_zone;
};

// What the pass writes for one due reminder.
struct Step {
  std::optional<std::int64_t> next_at;
  std::optional<std::int64_t> snooze_at;
  std::optional<std::string> local_zone;  // the zone the plan was made in, for a rule that follows it
  std::optional<std::int64_t> notice;     // the due time of the notice raised, when one is
};

std::optional<std::int64_t> optional_int(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getInt64();
}

void bind_optional(SQLite::Statement& statement, int index, std::optional<std::int64_t> value) {
  if (value) {
    statement.bind(index, *value);
  } else {
    statement.bind(index);
  }
}

void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& text) {
  if (text) {
    sqlite::bind_text(statement, index, *text);
  } else {
    statement.bind(index);
  }
}

std::vector<Due> due_rows(SQLite::Database& database, std::int64_t now_ms, const std::optional<std::string>& zone) {
  SQLite::Statement query(database, kDue);
  query.bind(1, now_ms);
  bind_optional(query, 2, zone);
  std::vector<Due> rows;
  while (query.executeStep()) {
    Due row;
    row.id = query.getColumn(0).getInt64();
    row.rule = query.getColumn(1).getString();
    row.next_at = optional_int(query.getColumn(2));
    row.snooze_at = optional_int(query.getColumn(3));
    if (!query.getColumn(4).isNull()) row.local_zone = query.getColumn(4).getString();
    rows.push_back(std::move(row));
  }
  return rows;
}

// What becomes of one due reminder: none when it follows the computer's zone and that cannot be read
// (it is planned at a later pass); an error when its rule cannot be read or planned any more.
Result<std::optional<Step>> step(const Due& row, std::int64_t now_ms, const std::optional<std::string>& zone) {
  const auto rule = schedule::Schedule::parse(row.rule);
  if (!rule) return fail(locale::t("host.reminderRuleBad"));
  const bool follows_computer = rule->local_zone();
  if (follows_computer && !zone) return std::nullopt;
  // A rule that does not follow the computer's zone never looks at it.
  const std::string_view system_zone = zone ? std::string_view(*zone) : std::string_view();

  Step out{.next_at = row.next_at,
           .snooze_at = row.snooze_at,
           .local_zone = follows_computer ? zone : std::nullopt};
  // Planned in a zone the computer has left: planned anew from now, the occurrences of the old plan
  // are not raised.
  if (row.local_zone && zone && *row.local_zone != *zone) out.next_at = QUIMBLY_TRY(rule->first(now_ms, *zone));

  const bool snooze_come = out.snooze_at && *out.snooze_at <= now_ms;
  if (out.next_at && *out.next_at <= now_ms) {
    const std::int64_t occurrence = *out.next_at;
    out.next_at = QUIMBLY_TRY(rule->following(occurrence, now_ms, system_zone));
    if (!out.snooze_at) {
      out.notice = occurrence;
    } else if (snooze_come) {
      // One notice stands for both: the user asked to be told again at the snooze time.
      out.notice = std::exchange(out.snooze_at, std::nullopt);
    }
    // A snooze still to come swallows the occurrence: the user hears of it when the snooze ends.
  } else if (snooze_come) {
    out.notice = std::exchange(out.snooze_at, std::nullopt);
  }
  return out;
}

// The pass's writes, each statement prepared once for all the due reminders.
class Writer {
 public:
  Writer(SQLite::Database& database, std::int64_t now_ms, std::int64_t start_ms)
      : queue_(database), raise_(database, kRaise), plan_(database, kPlan), now_ms_(now_ms), start_ms_(start_ms) {}

  Status write(std::int64_t id, const Step& step) {
    if (step.notice) {
      const std::int64_t due = *step.notice;
      QUIMBLY_TRY(queue_.enqueue(id, due));
      // Due before this clock started (the program was not running) or raised well after its time.
      const bool missed = due < start_ms_ || now_ms_ - due > kLateMs;
      raise_.reset();
      raise_.bind(1, id);
      raise_.bind(2, due);
      raise_.bind(3, missed ? 1 : 0);
      raise_.exec();
    }
    plan_.reset();
    bind_optional(plan_, 1, step.next_at);
    bind_optional(plan_, 2, step.snooze_at);
    bind_optional(plan_, 3, step.local_zone);
    plan_.bind(4, id);
    plan_.exec();
    return ok();
  }

 private:
  scheduled::Queue queue_;
  SQLite::Statement raise_;
  SQLite::Statement plan_;
  std::int64_t now_ms_;
  std::int64_t start_ms_;
};

}  // namespace

Result<PassResult> advance(SQLite::Database& database, std::int64_t now_ms, std::int64_t start_ms,
                           const std::optional<std::string>& zone) {
  const bool any = QUIMBLY_TRY(sqlite::guarded([&]() -> Result<bool> {
    SQLite::Statement query(database, kAnyDue);
    query.bind(1, now_ms);
    bind_optional(query, 2, zone);
    query.executeStep();
    return query.getColumn(0).getInt64() != 0;
  }));
  PassResult result;
  if (any) {
    QUIMBLY_TRY(sqlite::immediate(database, [&]() -> Status {
      Writer writer(database, now_ms, start_ms);
      for (const Due& row : due_rows(database, now_ms, zone)) {
        const auto planned = step(row, now_ms, zone);
        if (!planned) {
          // One reminder that cannot be planned must not keep the others from ringing.
          QUIMBLY_TRY(pause(database, row.id));
          std::string name = QUIMBLY_TRY(display_name(database, row.id));
          result.paused.push_back({.id = row.id, .name = std::move(name), .error = planned.error()});
        } else if (*planned) {
          QUIMBLY_TRY(writer.write(row.id, **planned));
        }
      }
      return ok();
    }));
  }
  result.pending = QUIMBLY_TRY(pending(database));
  return result;
}

Result<std::optional<std::int64_t>> next_wake(SQLite::Database& database) {
  return sqlite::guarded([&]() -> Result<std::optional<std::int64_t>> {
    SQLite::Statement query(database, kWake);
    query.executeStep();
    return optional_int(query.getColumn(0));
  });
}

}  // namespace quimbly::reminders
