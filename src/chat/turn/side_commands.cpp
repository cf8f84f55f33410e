#include "chat/turn/side_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brain/log.h"
#include "brain/methods.h"
#include "chat/chat.h"
#include "companion/folder/folder.h"
#include "host/brain_calls.h"
#include "platform/page_channel.h"
#include "core/state.h"
#include "history/database.h"
#include "history/reads.h"
#include "locale/locale.h"

namespace quimbly::chat::turn {
namespace {

namespace methods = brain::methods;

// How late a page's reaction may be and still be worth a log line; later ones were held up by something
// else (a suspended machine, a debugger).
constexpr std::int64_t kTimingLimitMs = 60'000;

// The running brain; "disabled" when there is none (no companion, or it is switched off).
Result<brain::Client> brain_of(const host::BrainCalls* calls) {
  if (calls == nullptr) return fail("disabled");
  return calls->client();
}

Status cancel_chat(const host::BrainCalls* calls, const std::string& token) {
  const brain::Client brain = QUIMBLY_TRY(brain_of(calls));
  QUIMBLY_TRY(brain.call(methods::kCancel, json::Value{{"id", token}}));
  return ok();
}

Result<json::Value> answer_question(const host::BrainCalls* calls, const std::string& token, const std::string& id,
                                    const std::string& answer) {
  const brain::Client brain = QUIMBLY_TRY(brain_of(calls));
  return brain.call(methods::kAnswerQuestion, json::Value{{"answer", answer}, {"id", id}, {"token", token}});
}

// The running turn is checked first and without holding its lock afterwards: a turn that starts right
// after the check simply lands in the fresh topic.
Status new_topic(const Chat& chat, const State& state, const companion::Folder& folder, platform::PageChannel& pages) {
  if (busy(chat)) return fail(locale::t("chat.stopFirst"));
  QUIMBLY_TRY(pet(state));
  QUIMBLY_TRY(history::close(folder.dir()));
  (void)pages.emit_all(kChatUpdatedEvent, json::Record(nullptr));
  return ok();
}

Result<std::vector<history::Turn>> chat_history(const State& state, const companion::Folder& folder) {
  QUIMBLY_TRY(pet(state));
  return history::list(folder.dir());
}

Status companion_timing(const companion::Folder* folder, const clock::Clock& clock, const std::string& kind,
                        std::int64_t at) {
  if (folder == nullptr || (kind != "reaction" && kind != "translate-visible")) return ok();
  const std::int64_t current = now(clock);
  // Compared before subtracting: `at` may be anything a page sends.
  if (at > current || at <= current - kTimingLimitMs) return ok();
  brain::log(folder->dir() / "logs", fmt::format("{} {} ms", kind, current - at), clock);
  return ok();
}

}  // namespace

Status add_side_rows(commands::Table& table) {
  namespace c = commands;
  using c::Mode;
  QUIMBLY_TRY(table.add(
      c::row("cancel_chat", Mode::async, &cancel_chat, c::state_if<host::BrainCalls>, c::key<std::string>("token"))));
  QUIMBLY_TRY(table.add(c::row("answer_question", Mode::async, &answer_question, c::state_if<host::BrainCalls>,
                               c::key<std::string>("token"), c::key<std::string>("id"),
                               c::key<std::string>("answer"))));
  QUIMBLY_TRY(table.add(c::row("new_topic", Mode::sync, &new_topic, c::state<Chat>, c::state<State>,
                               c::state<companion::Folder>, c::pages)));
  QUIMBLY_TRY(
      table.add(c::row("chat_history", Mode::sync, &chat_history, c::state<State>, c::state<companion::Folder>)));
  return table.add(c::row("companion_timing", Mode::sync, &companion_timing, c::state_if<companion::Folder>, c::clock,
                          c::key<std::string>("kind"), c::key<std::int64_t>("at")));
}

}  // namespace quimbly::chat::turn
