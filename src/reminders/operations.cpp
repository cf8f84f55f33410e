/*
 * Writes the reminder changes that commands and host calls ask for, keeping the plan, the pending
 * notice and the task queue in step. Each public operation opens the database and works inside one
 * immediate transaction, so its checks and the writes resting on them see the same rows. Message
 * length is judged before the database is opened. A rule is planned by asking zone_for, then
 * first, then zone_column, so next_at and the local_zone stored beside it come from the same zone.
 */
#include "reminders/operations.h"

#include <utility>

#include "base/sqlite.h"
#include "base/utf8.h"
#include "locale/locale.h"
#include "reminders/scheduled.h"

namespace quimbly::reminders {
namespace {

// Counted in characters after trimming: 1000 pass, 1001 are refused.
constexpr std::size_t kMaxMessage = 1000;
constexpr std::size_t kDefaultNameLength = 50;

// The message trimmed, when it holds 1 to 1000 characters.
std::optional<std::string> checked_message(std::string_view message) {
  const std::string_view trimmed = utf8::trim(message);
  // Counting follows trimming, so "  hi " has length 2 and is stored as "hi", while a message of
  // blanks has length 0 and is refused.
  const std::size_t length = utf8::count(trimmed);
  if (length == 0 || length > kMaxMessage) return std::nullopt;
  return std::string(trimmed);
}

// What a rule is planned with: the computer's zone name, read only when the rule follows it (empty
// otherwise, which `first` never looks at).
Result<std::string> zone_for(const schedule::Schedule& rule, const Now& now) {
  if (!rule.local_zone()) return std::string();
  return now.zone.zone();
}

// The `local_zone` column: the computer's zone the plan was made in, for a rule that follows it.
std::optional<std::string> zone_column(const schedule::Schedule& rule, const std::string& zone) {
  if (!rule.local_zone()) return std::nullopt;
  return zone;
}

// bind with an index alone binds SQL NULL. In patch's coalesce that keeps the stored message, and
// in local_zone it marks a rule that does not follow the computer's zone.
void bind_optional_text(SQLite::Statement& statement, int index, const std::optional<std::string>& text) {
  if (text) {
    sqlite::bind_text(statement, index, *text);
  } else {
    statement.bind(index);
  }
}

// The rule's stored text; "host.ruleBad" when it cannot be written (a text the JSON writer refuses).
Result<std::string> rule_text(const schedule::Schedule& rule) {
  try {
    return rule.text();
  } catch (const std::exception&) {
    return fail(locale::t("host.ruleBad"));
  }
}

// nextAt is null rather than left out when no time is stored, so both keys are in every answer.
json::Value creation_answer(std::int64_t id, std::optional<std::int64_t> next_at) {
  json::Value answer = json::Value::object();
  answer["id"] = id;
  answer["nextAt"] = next_at ? json::Value(*next_at) : json::Value(nullptr);
  return answer;
}

// Queues a task run and raises the reminder's notice as due now. pending holds one row per
// reminder, so a second run updates that row and raises its revision, say from 3 to 4; a receipt
// for revision 3 then no longer matches in resolve. The statement here leaves next_at and paused
// alone.
Status run_now(SQLite::Database& database, std::int64_t id, std::int64_t now_ms) {
  QUIMBLY_TRY(scheduled::enqueue(database, id, now_ms));
  SQLite::Statement raise(database,
                          "INSERT INTO pending(reminder,due,missed) VALUES(?,?,0) ON CONFLICT(reminder) "
                          "DO UPDATE SET revision=revision+1,due=excluded.due,missed=0");
  raise.bind(1, id);
  raise.bind(2, now_ms);
  raise.exec();
  return ok();
}

Status resume(SQLite::Database& database, std::int64_t id, const std::string& rule_text,
              std::optional<std::int64_t> next_at, const Now& now) {
  auto rule = schedule::Schedule::parse(rule_text);
  if (!rule) return fail(locale::t("host.reminderRuleBad"));
  const std::string zone = QUIMBLY_TRY(zone_for(*rule, now));
  // A once reminder keeps its time, so one resumed after it falls due at once.
  std::int64_t due = next_at.value_or(now.ms);
  // Rules other than Once are planned afresh from now, so times that passed during the pause are
  // not caught up. With next_at 5000 and now 9000, a Once rule keeps 5000, while another rule gets
  // first(9000, zone).
  if (!std::holds_alternative<schedule::Schedule::Once>(rule->rule)) due = QUIMBLY_TRY(rule->first(now.ms, zone));
  SQLite::Statement update(database, "UPDATE reminders SET paused=0,next_at=?,local_zone=? WHERE id=?");
  update.bind(1, due);
  bind_optional_text(update, 2, zone_column(*rule, zone));
  update.bind(3, id);
  update.exec();
  return ok();
}

}  // namespace

Result<json::Value> create_mode(const std::filesystem::path& companion_dir, const Creation& creation, const Now& now) {
  const std::optional<std::string> message = checked_message(creation.message);
  if (!message) return fail(locale::t("host.reminderLength"));
  // Asked for before the transaction starts, so the write lock is not held during the lookup.
  const std::string zone = QUIMBLY_TRY(zone_for(creation.rule, now));
  auto database = QUIMBLY_TRY(db(companion_dir));
  json::Value answer;
  QUIMBLY_TRY(sqlite::immediate(database, [&]() -> Status {
    // The pet and the request key together identify a creation. A repeated call gets the stored id
    // and time and writes nothing, even if its message or rule differs. The lookup shares the
    // immediate transaction with the insert, so two calls with the same key cannot both find
    // nothing and insert.
    SQLite::Statement made(database, "SELECT id,next_at FROM reminders WHERE pet=? AND request_key=?");
    sqlite::bind_text(made, 1, creation.pet);
    sqlite::bind_text(made, 2, creation.request_key);
    if (made.executeStep()) {
      const SQLite::Column next_at = made.getColumn(1);
      answer = creation_answer(made.getColumn(0).getInt64(),
                               next_at.isNull() ? std::nullopt : std::optional(next_at.getInt64()));
      return ok();
    }
    // Planned after the lookup, so a repeated call is answered from the stored row without
    // planning again.
    const std::int64_t first = QUIMBLY_TRY(creation.rule.first(now.ms, zone));
    const std::string text = QUIMBLY_TRY(rule_text(creation.rule));
    SQLite::Statement insert(database,
                             "INSERT INTO reminders(pet,message,rule,next_at,local_zone,request_key) VALUES(?,?,?,?,?,?)");
    sqlite::bind_text(insert, 1, creation.pet);
    sqlite::bind_text(insert, 2, *message);
    sqlite::bind_text(insert, 3, text);
    insert.bind(4, first);
    bind_optional_text(insert, 5, zone_column(creation.rule, zone));
    sqlite::bind_text(insert, 6, creation.request_key);
    insert.exec();
    // Must be read before the helpers below run, since another insert on this connection could
    // change the last row id.
    const std::int64_t id = database.getLastInsertRowid();
    // A missing or blank name falls back to the start of the message, cut at 50 and trimmed again
    // because the cut can land just after a space. A given name is passed on untrimmed.
    const bool named = creation.name && !utf8::trim(*creation.name).empty();
    QUIMBLY_TRY(save_name(database, id,
                          named ? *creation.name : std::string(utf8::trim(utf8::truncate(*message, kDefaultNameLength)))));
    QUIMBLY_TRY(scheduled::mode(database, id, creation.mode));
    if (creation.topic) {
      SQLite::Statement origin(database, "INSERT INTO task_origins VALUES(?,?)");
      origin.bind(1, id);
      origin.bind(2, *creation.topic);
      origin.exec();
    }
    answer = creation_answer(id, first);
    return ok();
  }));
  return answer;
}

Status patch(const std::filesystem::path& companion_dir, std::int64_t id, const Patch& patch, const Now& now) {
  std::optional<std::string> message;
  if (patch.message) {
    message = checked_message(*patch.message);
    if (!message) return fail(locale::t("host.taskLength"));
  }
  auto database = QUIMBLY_TRY(db(companion_dir));
  return sqlite::immediate(database, [&]() -> Status {
    // Runs even when no message is given: coalesce then writes the old text back, and SQLite still
    // counts the matched row. A count other than 1 therefore means that the id does not exist,
    // which guards the steps below.
    SQLite::Statement update(database, "UPDATE reminders SET message=coalesce(?,message) WHERE id=?");
    bind_optional_text(update, 1, message);
    update.bind(2, id);
    if (update.exec() != 1) return fail(locale::t("host.taskMissing"));
    if (patch.rule) {
      const std::string zone = QUIMBLY_TRY(zone_for(*patch.rule, now));
      const std::int64_t first = QUIMBLY_TRY(patch.rule->first(now.ms, zone));
      // A new rule replaces the whole plan, so a snooze set under the old one is cleared. paused
      // is not touched, so a paused reminder stays paused.
      SQLite::Statement plan(database, "UPDATE reminders SET rule=?,next_at=?,snooze_at=NULL,local_zone=? WHERE id=?");
      sqlite::bind_text(plan, 1, patch.rule->text());
      plan.bind(2, first);
      bind_optional_text(plan, 3, zone_column(*patch.rule, zone));
      plan.bind(4, id);
      plan.exec();
    }
    // An edit of the name alone keeps the pending notice and the queued runs, since neither the
    // text, the mode nor the time has changed.
    if (patch.message || patch.mode || patch.rule) QUIMBLY_TRY(drop_notice_and_queue(database, id));
    QUIMBLY_TRY(save_name(database, id, patch.name));
    if (patch.mode) QUIMBLY_TRY(scheduled::mode(database, id, *patch.mode));
    return ok();
  });
}

Status manage(const std::filesystem::path& companion_dir, std::int64_t id, std::string_view action, const Now& now) {
  auto database = QUIMBLY_TRY(db(companion_dir));
  return sqlite::immediate(database, [&]() -> Status {
    std::string rule;
    bool paused = false;
    std::optional<std::int64_t> next_at;
    // The statement lives inside this lambda, so it is finalized before the writes below. Any
    // failure in here, not just a missing row, is reported as a missing reminder.
    const Status found = sqlite::guarded([&]() -> Status {
      SQLite::Statement query(database, "SELECT rule,paused,next_at FROM reminders WHERE id=?");
      query.bind(1, id);
      if (!query.executeStep()) return fail(std::string(sqlite::kNoRows));
      rule = query.getColumn(0).getString();
      paused = query.getColumn(1).getInt64() != 0;
      if (!query.getColumn(2).isNull()) next_at = query.getColumn(2).getInt64();
      return ok();
    });
    if (!found) return fail(locale::t("host.reminderMissing"));
    if (action == "run") return run_now(database, id, now.ms);
    // Pausing a paused reminder, or resuming a running one, succeeds without a write, so a
    // repeated resume does not plan the rule again.
    if (action == "pause") return paused ? ok() : pause(database, id);
    if (action == "resume") return paused ? resume(database, id, rule, next_at, now) : ok();
    if (action == "delete") {
      SQLite::Statement remove(database, "DELETE FROM reminders WHERE id=?");
      remove.bind(1, id);
      remove.exec();
      return ok();
    }
    // Reached after the row was found, so an unknown action on an unknown id reports the missing
    // reminder instead.
    return fail(locale::t("host.reminderOp"));
  });
}

Result<std::vector<Notice>> resolve(const std::filesystem::path& companion_dir, const std::vector<Receipt>& receipts,
                                    bool snooze, std::int64_t now_ms) {
  // Computed once, so all reminders snoozed by one call come back at the same time.
  const std::int64_t snooze_at = now_ms + kSnoozeMs;
  auto database = QUIMBLY_TRY(db(companion_dir));
  QUIMBLY_TRY(sqlite::immediate(database, [&]() -> Status {
    for (const Receipt& receipt : receipts) {
      // A receipt names the pending row's id, not the reminder's, with the revision the user saw.
      // If the notice was raised again since, the revision differs and the call fails rather than
      // dismissing something unseen. A receipt listed twice fails as well, because its first pass
      // deleted the row.
      SQLite::Statement shown(database, "SELECT reminder FROM pending WHERE id=? AND revision=?");
      shown.bind(1, receipt.id);
      shown.bind(2, receipt.revision);
      if (!shown.executeStep()) return fail(locale::t("host.reminderChanged"));
      const std::int64_t reminder = shown.getColumn(0).getInt64();
      if (snooze) {
        SQLite::Statement later(database, "UPDATE reminders SET snooze_at=? WHERE id=?");
        later.bind(1, snooze_at);
        later.bind(2, reminder);
        later.exec();
      }
      // The id is enough here: the revision was matched above in the same immediate transaction,
      // so no other connection can have raised it in between.
      SQLite::Statement remove(database, "DELETE FROM pending WHERE id=?");
      remove.bind(1, receipt.id);
      remove.exec();
    }
    return ok();
  }));
  // Read after the transaction has ended, so the answer holds what is left, including notices
  // raised in the meantime. With no receipts this is simply the current list.
  return pending(database);
}

}  // namespace quimbly::reminders
