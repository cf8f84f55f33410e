#include "reminders/commands/commands.h"

#include <optional>
#include <string>
#include <vector>

#include "chat/chat.h"
#include "companion/runtime/companion.h"
#include "core/state.h"
#include "host/host.h"
#include "locale/locale.h"
#include "platform/shell.h"
#include "reminders/notifications.h"
#include "reminders/operations.h"
#include "reminders/reminders.h"
#include "schedule/schedule.h"

namespace quimbly::reminders::commands {
namespace {

using companion::runtime::Companion;

Now now_of(const clock::Clock& clock) { return {.ms = chat::now(clock)}; }

Result<json::Value> list_reminders(const State& state, const Companion& companion) {
  QUIMBLY_TRY(chat::pet(state));
  return list(companion.dir());
}

Status manage_reminder(const State& state, const Companion& companion, const clock::Clock& clock,
                       const std::string& pet_id, std::int64_t id, const std::string& action) {
  const chat::ActivePet pet = QUIMBLY_TRY(chat::pet(state));
  if (pet.id != pet_id) return fail(locale::t("host.petSwitchedShort"));
  QUIMBLY_TRY(manage(companion.dir(), id, action, now_of(clock)));
  companion.host()->alarm.changed();
  return ok();
}

Status edit_reminder(const Companion& companion, platform::Shell& shell, const clock::Clock& clock, std::int64_t id,
                     std::optional<std::string> name, std::string message, std::string mode,
                     std::optional<schedule::Schedule> rule) {
  QUIMBLY_TRY(patch(companion.dir(), id,
                    {.message = std::move(message), .mode = std::move(mode), .rule = std::move(rule), .name = std::move(name)},
                    now_of(clock)));
  companion.host()->alarm.changed();
  (void)shell.emit_all(kRemindersChangedEvent, json::Record(nullptr));
  return ok();
}

Result<std::vector<Notice>> resolve_reminders(const Companion& companion, const clock::Clock& clock,
                                              const std::vector<Receipt>& items, bool snooze) {
  auto notices = QUIMBLY_TRY(resolve(companion.dir(), items, snooze, chat::now(clock)));
  companion.host()->alarm.changed();
  return notices;
}

Result<std::vector<Notice>> pending_reminders(const Companion& companion) {
  if (!companion.host()->reminders.load(std::memory_order_acquire)) return std::vector<Notice>{};
  auto database = QUIMBLY_TRY(db(companion.dir()));
  return pending(database);
}

}  // namespace

Status add_rows(quimbly::commands::Table& table) {
  namespace c = quimbly::commands;
  using c::Mode;
  QUIMBLY_TRY(table.add(
      c::row("list_reminders", Mode::async, &list_reminders, c::state<State>, c::state<Companion>)));
  QUIMBLY_TRY(table.add(c::row("manage_reminder", Mode::async, &manage_reminder, c::state<State>, c::state<Companion>,
                               c::clock, c::key<std::string>("petId"), c::key<std::int64_t>("id"),
                               c::key<std::string>("action"))));
  QUIMBLY_TRY(table.add(c::row("edit_reminder", Mode::async, &edit_reminder, c::state<Companion>, c::shell, c::clock,
                               c::key<std::int64_t>("id"), c::optional<std::string>("name"),
                               c::key<std::string>("message"), c::key<std::string>("mode"),
                               c::optional<schedule::Schedule>("schedule"))));
  QUIMBLY_TRY(table.add(c::row("resolve_reminders", Mode::async, &resolve_reminders, c::state<Companion>, c::clock,
                               c::key<std::vector<Receipt>>("items"), c::key<bool>("snooze"))));
  return table.add(c::row("pending_reminders", Mode::sync, &pending_reminders, c::state<Companion>));
}

}  // namespace quimbly::reminders::commands
