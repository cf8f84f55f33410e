/*
 * Lets the brain create, list, edit and manage reminders through host calls. add wraps each body
 * in a handler that reads the reminder switch at call time. The body then turns loose JSON
 * parameters into typed values, refuses with a fixed text where a required one is unusable, and
 * runs the matching operation on the companion directory. Bodies that change data ring the alarm
 * after the operation has succeeded, so a failed one returns its error without ringing.
 */
#include "reminders/host_methods/methods.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_reader.h"
#include "brain/methods.h"
#include "history/reads.h"
#include "reminders/operations.h"
#include "schedule/schedule.h"

namespace quimbly::reminders {
namespace {

using brain::hooks::Access;
using brain::hooks::HostCall;

// A clock set before the epoch reads as 0, for example -5 becomes 0, so planning starts from a
// time that is not negative.
std::int64_t now_ms(const clock::Clock& clock) { return std::max<std::int64_t>(clock.now_ms(), 0); }

// The parameter as a text, none for any other value.
std::optional<std::string> text(const HostCall& call, std::string_view key) {
  const json::Value& value = call.param(key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Drops the reader's own error, which leaves each caller to answer with its fixed text.
std::optional<std::int64_t> integer(const json::Value& value) {
  auto read = json::read<std::int64_t>(value);
  if (!read) return std::nullopt;
  return *read;
}

// Looks for the key, not its value, so a null counts as present; parameters that are no object
// hold no key.
bool present(const HostCall& call, std::string_view key) {
  return call.params.is_object() && call.params.contains(key);
}

Result<json::Value> create(const HostPlugs& plugs, const HostCall& call) {
  // The checks run rule, call id, message, so a call lacking all three is told about the rule.
  auto rule = json::read<schedule::Schedule>(call.param("schedule"));
  if (!rule) return fail(std::string(kCreateRuleBad));
  const std::optional<std::string> call_id = text(call, "callId");
  if (!call_id) return fail(std::string(kNoCallId));
  std::optional<std::string> message = text(call, "message");
  if (!message) return fail(std::string(kNoMessage));
  std::optional<std::int64_t> topic;
  // Without a turn the topic stays empty and create_mode writes no origin row. A failed lookup
  // ends the call before anything is created.
  if (call.turn) {
    const auto topic_and_note = QUIMBLY_TRY(history::topic_and_note(plugs.companion_dir, *call.turn));
    topic = topic_and_note.first;
  }
  auto answer = QUIMBLY_TRY(create_mode(plugs.companion_dir,
                                        {.pet = std::string(call.pet),
                                         .message = std::move(*message),
                                         .rule = std::move(*rule),
                                         .request_key = std::string(call.token) + ":" + *call_id,
                                         .mode = text(call, "mode").value_or("agent"),
                                         .topic = topic,
                                         .name = text(call, "name")},
                                        {.ms = now_ms(plugs.clock)}));
  // Rung as well when create_mode found the request key already stored and just repeated the
  // earlier answer.
  plugs.alarm.changed();
  return answer;
}

Result<json::Value> edit(const HostPlugs& plugs, const HostCall& call) {
  std::optional<schedule::Schedule> rule;
  if (present(call, "schedule")) {
    auto read = json::read<schedule::Schedule>(call.param("schedule"));
    if (!read) return fail(std::string(kEditRuleBad));
    rule = std::move(*read);
  }
  const std::optional<std::int64_t> id = integer(call.param("id"));
  if (!id) return fail(std::string(kEditNoId));
  // A parameter that is no string arrives as none, which patch takes as unchanged. A call with
  // nothing but an id therefore only proves that the reminder exists.
  QUIMBLY_TRY(patch(plugs.companion_dir, *id,
                    {.message = text(call, "message"), .mode = text(call, "mode"), .rule = std::move(rule),
                     .name = text(call, "name")},
                    {.ms = now_ms(plugs.clock)}));
  plugs.alarm.changed();
  return json::Value{{"updated", true}};
}

Result<json::Value> manage_call(const HostPlugs& plugs, const HostCall& call) {
  const std::optional<std::int64_t> id = integer(call.param("id"));
  if (!id) return fail(std::string(kManageNoId));
  const std::optional<std::string> action = text(call, "action");
  if (!action || !(*action == "run" || *action == "pause" || *action == "resume" || *action == "remove")) {
    return fail(std::string(kManageBadAction));
  }
  // The brain's word "remove" becomes "delete", the word manage knows. The answer below repeats
  // the action as it was sent.
  QUIMBLY_TRY(manage(plugs.companion_dir, *id, *action == "remove" ? "delete" : *action, {.ms = now_ms(plugs.clock)}));
  plugs.alarm.changed();
  json::Value answer = json::Value::object();
  answer["id"] = *id;
  answer["action"] = *action;
  answer["ok"] = true;
  return answer;
}

// The row of `method`: refused while the reminder switch is off, else `body`.
Status add(brain::hooks::HostMethods& table, std::string_view method, const HostPlugs& plugs,
           Result<json::Value> (*body)(const HostPlugs&, const HostCall&)) {
  // plugs is captured by value, which copies the directory, but its switch, alarm and clock are
  // references, so each handler sees the live objects and needs them to outlive the table.
  return table.add(std::string(method), Access::token, [plugs, body](const HostCall& call) -> Result<json::Value> {
    if (!plugs.reminders.load(std::memory_order_acquire)) return fail(std::string(kRemindersOff));
    return body(plugs, call);
  });
}

}  // namespace

Status add_host_methods(brain::hooks::HostMethods& table, HostPlugs plugs) {
  namespace methods = brain::methods;
  QUIMBLY_TRY(add(table, methods::kHostReminderCreate, plugs, &create));
  // The lambda must stay without captures, because add takes a plain function pointer; the
  // directory reaches it through the plugs parameter.
  QUIMBLY_TRY(add(table, methods::kHostReminderList, plugs,
                  [](const HostPlugs& plugs, const HostCall&) { return list(plugs.companion_dir); }));
  QUIMBLY_TRY(add(table, methods::kHostReminderEdit, plugs, &edit));
  return add(table, methods::kHostReminderManage, plugs, &manage_call);
}

}  // namespace quimbly::reminders
