/*
 * Gives the pages their reminder commands. add_rows binds each function's parameters, in order, to
 * program state, the clock, the page channel or JSON keys, and the functions hand the work to the
 * reminder operations on the companion folder. Those that write run the operation first and ring
 * the alarm afterwards, because QUIMBLY_TRY returns early on failure; the reads ring nothing.
 */
#include "reminders/commands/commands.h"

#include <optional>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "companion/folder/folder.h"
#include "core/state.h"
#include "locale/locale.h"
#include "platform/page_channel.h"
#include "reminders/notifications.h"
#include "reminders/operations.h"
#include "reminders/reminders.h"
#include "reminders/switch.h"
#include "schedule/schedule.h"

namespace quimbly::reminders::commands {
namespace {

// Sets just the time. The other fields of Now keep their defaults, among them the zone source that
// the operations ask when a rule follows the computer's zone.
Now now_of(const clock::Clock& clock) { return {.ms = chat::now(clock)}; }

Result<json::Value> list_reminders(const State& state, const companion::Folder& folder) {
  // The pet is discarded: the call is a gate that makes the command fail without an active pet,
  // although the entries are not filtered by pet.
  QUIMBLY_TRY(chat::pet(state));
  return list(folder.dir());
}

Status manage_reminder(const State& state, const companion::Folder& folder, Switch& reminders, const clock::Clock& clock,
                       const std::string& pet_id, std::int64_t id, const std::string& action) {
  const chat::ActivePet pet = QUIMBLY_TRY(chat::pet(state));
  // manage receives the reminder's id but no pet, so a stale page has to be caught here: drawn for
  // pet "a" while "b" is active, its request ends before any change.
  if (pet.id != pet_id) return fail(locale::t("host.petSwitchedShort"));
  QUIMBLY_TRY(manage(folder.dir(), id, action, now_of(clock)));
  reminders.alarm.changed();
  return ok();
}

Status edit_reminder(const companion::Folder& folder, Switch& reminders, platform::PageChannel& pages,
                     const clock::Clock& clock, std::int64_t id,
                     std::optional<std::string> name, std::string message, std::string mode,
                     std::optional<schedule::Schedule> rule) {
  // An empty message still counts as given, so patch refuses it for its length instead of keeping
  // the stored one.
  QUIMBLY_TRY(patch(folder.dir(), id,
                    {.message = std::move(message), .mode = std::move(mode), .rule = std::move(rule), .name = std::move(name)},
                    now_of(clock)));
  reminders.alarm.changed();
  (void)pages.emit_all(kRemindersChangedEvent, json::Record(nullptr));
  return ok();
}

Result<std::vector<Notice>> resolve_reminders(const companion::Folder& folder, Switch& reminders, const clock::Clock& clock,
                                              const std::vector<Receipt>& items, bool snooze) {
  // Takes plain milliseconds rather than a Now, since a snooze is an offset from the current time
  // and plans no rule, so no zone is needed.
  auto notices = QUIMBLY_TRY(resolve(folder.dir(), items, snooze, chat::now(clock)));
  reminders.alarm.changed();
  return notices;
}

Result<std::vector<Notice>> pending_reminders(const companion::Folder& folder, const Switch& reminders) {
  if (!reminders.on.load(std::memory_order_acquire)) return std::vector<Notice>{};
  auto database = QUIMBLY_TRY(db(folder.dir()));
  return pending(database);
}

}  // namespace

Status add_rows(quimbly::commands::Table& table) {
  namespace c = quimbly::commands;
  using c::Mode;
  QUIMBLY_TRY(table.add(
      c::row("list_reminders", Mode::async, &list_reminders, c::state<State>, c::state<companion::Folder>)));
  // The binders must stay in the function's parameter order: the three states, the clock, then the
  // "petId", "id" and "action" keys.
  QUIMBLY_TRY(table.add(c::row("manage_reminder", Mode::async, &manage_reminder, c::state<State>,
                               c::state<companion::Folder>, c::state<Switch>,
                               c::clock, c::key<std::string>("petId"), c::key<std::int64_t>("id"),
                               c::key<std::string>("action"))));
  QUIMBLY_TRY(table.add(c::row("edit_reminder", Mode::async, &edit_reminder, c::state<companion::Folder>,
                               c::state<Switch>, c::pages, c::clock,
                               c::key<std::int64_t>("id"), c::optional<std::string>("name"),
                               c::key<std::string>("message"), c::key<std::string>("mode"),
                               c::optional<schedule::Schedule>("schedule"))));
  QUIMBLY_TRY(table.add(c::row("resolve_reminders", Mode::async, &resolve_reminders, c::state<companion::Folder>,
                               c::state<Switch>, c::clock,
                               c::key<std::vector<Receipt>>("items"), c::key<bool>("snooze"))));
  return table.add(c::row("pending_reminders", Mode::sync, &pending_reminders, c::state<companion::Folder>,
                          c::state<Switch>));
}

}  // namespace quimbly::reminders::commands
