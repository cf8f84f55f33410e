/*
 * Fills the command table with the panel page's history and attachment commands. Each row lists
 * where its handler's arguments come from, in the order of the handler's parameters: program state
 * first, then the page channel or clock, then keys of the page's message. The handlers keep
 * nothing between calls. Those that change something check first, change next and send events
 * last, so a refused command announces nothing.
 */
#include "chat_window/commands/commands.h"

#include <algorithm>
#include <span>

#include "chat/chat.h"
#include "chat/turn/side_commands.h"
#include "chat_window/chat_window.h"
#include "companion/folder/folder.h"
#include "companion/settings_view.h"
#include "core/state.h"
#include "locale/locale.h"
#include "reminders/notifications.h"
#include "topics/topics.h"

namespace quimbly::chat_window::commands {
namespace {

// `outcome`, or "host.topicsRead" in place of its error: the page only needs to know the read failed.
template <class T>
Result<T> read_or_refuse(Result<T> outcome) {
  // The original error is dropped here, so callers using QUIMBLY_TRY pass on only this text.
  if (!outcome) return fail(locale::t("host.topicsRead"));
  return outcome;
}

// The payload is null: a window learns that something changed, not what. A failed send is dropped
// because the change it reports is already stored.
void tell_all(platform::PageChannel& pages, std::string_view event) { (void)pages.emit_all(event, json::Record(nullptr)); }

Result<CurrentTopic> current_topic(const State& state, const companion::Folder& folder, const clock::Clock& clock) {
  const chat::ActivePet pet = QUIMBLY_TRY(chat::pet(state));
  const auto id = QUIMBLY_TRY(read_or_refuse(topics::current(folder.dir(), pet.id, chat::now(clock))));
  // Having no open topic is a success, not an error: the page gets a null id and default turns.
  if (!id) return CurrentTopic{};
  auto turns = QUIMBLY_TRY(read_or_refuse(topics::turns(folder.dir(), *id)));
  return CurrentTopic{.id = *id, .turns = std::move(turns)};
}

Status delete_topic(Neighbours& neighbours, const chat::Chat& chat, const companion::Folder& folder, platform::PageChannel& pages,
                    std::int64_t id, bool remove_tasks, const std::vector<std::int64_t>& expected) {
  if (chat::busy(chat)) return fail(locale::t("host.finishReply"));
  // An error returns from here, before the reminder clock is woken or any window is told.
  QUIMBLY_TRY(topics::delete_with_tasks(folder.dir(), id, remove_tasks, expected));
  if (remove_tasks) {
    // Must follow the deletion, since the clock reads the reminders again and would otherwise
    // still find the removed tasks.
    neighbours.reminders_changed();
    tell_all(pages, reminders::kRemindersChangedEvent);
  }
  tell_all(pages, chat::turn::kChatUpdatedEvent);
  return ok();
}

Status reopen_topic(const chat::Chat& chat, const State& state, const companion::Folder& folder,
                    platform::PageChannel& pages, clock::Clock& clock, std::int64_t id) {
  if (chat::busy(chat)) return fail(locale::t("chat.stopFirst"));
  const chat::ActivePet pet = QUIMBLY_TRY(chat::pet(state));
  // Only a failed reopening gets this text; an error from the pet lookup above passes through as
  // it is.
  if (!topics::reopen(folder.dir(), id, pet.id, chat::now(clock))) return fail(locale::t("host.topicDeleted"));
  tell_all(pages, chat::turn::kChatUpdatedEvent);
  return ok();
}

// Only what the holding area holds may be attached: a page cannot hand the panel any other file.
Status attach_held(const Neighbours& neighbours, const companion::SettingsView* companion, ChatWindow& panel,
                   const std::vector<std::string>& paths) {
  // The null test must stay first, as the settings are read through the pointer.
  if (companion == nullptr || !companion->settings().enabled) return fail("disabled");
  if (paths.empty()) return fail(locale::t("host.noFileName"));
  // Taken once, so all paths of a call are judged against the same list.
  const std::vector<std::string> held = neighbours.held_paths();
  std::vector<std::string> chosen;
  for (const auto& path : paths) {
    // Paths are compared as exact strings. With a and b held, a request for a and x ends here
    // before attach_files runs, so a is not attached either.
    if (std::ranges::find(held, path) == held.end()) return fail(locale::t("host.fileBad"));
    // Keeps the first of equal paths and their order: a, b, a becomes a, b.
    if (std::ranges::find(chosen, path) == chosen.end()) chosen.push_back(path);
  }
  return attach_files(panel, chosen);
}

}  // namespace

json::Record to_json(const CurrentTopic& topic) {
  json::Record record = json::Record::object();
  record["id"] = topic.id ? json::Record(*topic.id) : json::Record(nullptr);
  record["turns"] = topic.turns.records;
  return record;
}

// The handlers that need `neighbours` capture the shared pointer, which keeps it alive as long as
// they are. It must not be null, since they dereference it unchecked. The first row that cannot be
// added ends the call, and this function does not take back rows added earlier.
Status add_rows(quimbly::commands::Table& table, std::shared_ptr<Neighbours> neighbours) {
  namespace c = quimbly::commands;
  using c::Mode;
  QUIMBLY_TRY(table.add(c::row(
      "chat_topics", Mode::sync,
      [](const companion::Folder& folder, const std::string& query) {
        return read_or_refuse(topics::list_for(folder.dir(), query, std::nullopt));
      },
      c::state<companion::Folder>, c::key<std::string>("query"))));
  QUIMBLY_TRY(table.add(c::row(
      "chat_topic_turns", Mode::sync,
      [](const companion::Folder& folder, std::int64_t id) {
        return read_or_refuse(topics::turns(folder.dir(), id));
      },
      c::state<companion::Folder>, c::key<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(
      c::row("current_chat_topic", Mode::sync, &current_topic, c::state<State>, c::state<companion::Folder>, c::clock)));
  QUIMBLY_TRY(table.add(c::row(
      "linked_topic_tasks", Mode::sync,
      [](const companion::Folder& folder, std::int64_t id) { return topics::linked_tasks(folder.dir(), id); },
      c::state<companion::Folder>, c::key<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row(
      "delete_chat_topic", Mode::sync,
      [neighbours](const chat::Chat& chat, const companion::Folder& folder, platform::PageChannel& pages, std::int64_t id,
                   bool remove_tasks, const std::vector<std::int64_t>& expected) {
        return delete_topic(*neighbours, chat, folder, pages, id, remove_tasks, expected);
      },
      c::state<chat::Chat>, c::state<companion::Folder>, c::pages, c::key<std::int64_t>("id"), c::key<bool>("removeTasks"),
      c::key<std::vector<std::int64_t>>("expected"))));
  QUIMBLY_TRY(table.add(c::row("reopen_chat_topic", Mode::sync, &reopen_topic, c::state<chat::Chat>, c::state<State>,
                               c::state<companion::Folder>, c::pages, c::clock, c::key<std::int64_t>("id"))));
  // The companion comes through state_if, so its absence reaches attach_held as a null pointer and
  // is answered there.
  return table.add(c::row(
      "attach_files_to_chat", Mode::sync,
      [neighbours](const companion::SettingsView* companion, ChatWindow& panel, const std::vector<std::string>& paths) {
        return attach_held(*neighbours, companion, panel, paths);
      },
      c::state_if<companion::SettingsView>, c::state<ChatWindow>, c::key<std::vector<std::string>>("paths")));
}

}  // namespace quimbly::chat_window::commands
