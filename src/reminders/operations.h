// The changes of reminders that are not the clock's: creation (only the brain creates reminders),
// editing, the actions run, pause, resume and delete, and the acknowledgement or snoozing of due
// notices.
//
// Each operation opens its own connection (`db`) and makes its change in one "BEGIN IMMEDIATE"
// transaction: on any failure nothing of it remains. None wakes the clock; its caller rings the alarm
// after a success.
//
// Messages are trimmed (Unicode white space) and counted in characters, 1 to 1000. Errors are the texts
// of the keys named, in the current language; those of `schedule::Schedule::first`; SQLite's texts; and
// `scheduled::kBadMode` for a mode other than "notify" or "agent".
//
// The computer's zone is read only for a rule that follows it (a daily or weekly rule with no zone or
// "local"): a once or interval reminder never fails because the zone cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "reminders/reminders.h"
#include "schedule/schedule.h"

namespace quimbly::reminders {

// The time of an operation: now in Unix ms, and where the computer's zone name comes from (which must
// outlive the operation).
struct Now {
  std::int64_t ms = 0;
  const ZoneSource& zone = system_zone();
};

// The snooze of a notice: it comes back this long after it was snoozed.
inline constexpr std::int64_t kSnoozeMs = 600'000;

struct Creation {
  std::string pet;          // the pet of the brain's turn
  std::string message;      // kept trimmed; its task runs' instruction in agent mode
  schedule::Schedule rule;
  std::string request_key;  // with the pet, what makes a repeated call create nothing
  std::string mode;         // "notify" or "agent"
  std::optional<std::int64_t> topic;  // the conversation topic the reminder was made in
  std::optional<std::string> name;    // blank or none: the first 50 characters of the message
};

// Creates the reminder, due first at the rule's first due time after now, and answers {"id", "nextAt"}.
// A reminder of the same pet and request key already made answers its own id and current next due
// time (null once it has no further one) and nothing is written. Errors: "host.reminderLength";
// "host.noZone"; the rule's; "host.ruleBad"; kBadMode; SQLite's.
Result<json::Value> create_mode(const std::filesystem::path& companion_dir, const Creation& creation, const Now& now);

struct Patch {
  std::optional<std::string> message;
  std::optional<std::string> mode;
  std::optional<schedule::Schedule> rule;
  std::optional<std::string> name;  // blank: no change
};

// Changes reminder `id`. A new rule plans it anew from now and drops its snooze; a new message, mode
// or rule drops its pending notice and its queued task runs (a new name alone keeps them). The paused
// state is kept. Errors: "host.taskLength"; "host.taskMissing"; "host.noZone"; the rule's; kBadMode;
// SQLite's.
Status patch(const std::filesystem::path& companion_dir, std::int64_t id, const Patch& patch, const Now& now);

// One of the actions, exactly:
//   "run"     raises the notice due now (or raises the pending one's revision), and queues a task run
//             due now in agent mode; paused or not, nothing else changes;
//   "pause"   drops the queued task runs, the snooze and the notice; the next due time stays;
//   "resume"  a once rule is due at its stored time, or now when it has none; every other rule at its
//             first due time after now; the snooze stays;
//   "delete"  the reminder and everything of it.
// Pausing a paused reminder and resuming one that is not paused change nothing. Errors:
// "host.reminderMissing"; "host.reminderOp"; for "resume", "host.reminderRuleBad", "host.noZone" and the
// rule's; SQLite's.
Status manage(const std::filesystem::path& companion_dir, std::int64_t id, std::string_view action, const Now& now);

// Acknowledges (or, with `snooze`, snoozes for kSnoozeMs) the notices the receipts name, all or none,
// and answers the notices then pending. A receipt whose notice is gone or has been raised again since
// (a higher revision) refuses the whole batch with "host.reminderChanged". Error also: SQLite's.
Result<std::vector<Notice>> resolve(const std::filesystem::path& companion_dir, const std::vector<Receipt>& receipts,
                                    bool snooze, std::int64_t now_ms);

}  // namespace quimbly::reminders
