// The pages' commands over the reminders of every pet (the Quimbly window's reminders section and the
// bubble's due notices):
//   "list_reminders" → every reminder's entry (`reminders::list`), of all pets. On the worker pool.
//     Errors: the active pet's (t("host.pickPet") without one); the list's.
//   "manage_reminder" {"petId", "id", "action" ("run", "pause", "resume" or "delete")} → null. On the
//     worker pool. Errors: the active pet's; t("host.petSwitchedShort") when "petId" is no longer the
//     active pet, before the database is touched; `reminders::manage`'s.
//   "edit_reminder" {"id", "name" (string or null), "message", "mode", "schedule" (a rule or null)} →
//     null; "reminders-changed" (null) to every window afterwards. Message and mode are always given, so
//     every edit drops the reminder's pending notice and queued task runs; a null rule or name keeps the
//     stored one. On the worker pool. Errors: `reminders::patch`'s; a "schedule" that is no rule fails
//     the command before it runs.
//   "resolve_reminders" {"items" ([{"id", "revision"}...]), "snooze" (boolean)} → the notices pending
//     afterwards. On the worker pool. Errors: `reminders::resolve`'s.
//   "pending_reminders" → the notices pending; an empty list, without opening the database, while the
//     reminder switch is off. On the calling thread. Errors: the database's.
// Each command that changes reminders rings the clock's alarm after its success.
#pragma once

#include "base/result.h"
#include "core/commands.h"

namespace quimbly::reminders::commands {

Status add_rows(quimbly::commands::Table& table);

}  // namespace quimbly::reminders::commands
