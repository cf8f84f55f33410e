/*
 * Answers the brain's to-do calls through one host method, whose "action" chooses between adding,
 * listing, editing, removing and completing. The registered callback fetches the to-dos from its
 * `Place` and hands the parameters to `from_brain`, which opens the store, does the work and
 * shapes the answer. Successful changes are told to the pages before the answer goes back.
 */
#include "todo/host_methods/methods.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_reader.h"
#include "brain/methods.h"
#include "todo/runtime/todos.h"

namespace quimbly::todo {
namespace {

using brain::hooks::Access;
using brain::hooks::HostCall;

// The parameter `key` when it is a text.
std::optional<std::string> text(const json::Value& params, std::string_view key) {
  // Absent, null and wrongly typed all read the same: {"day": 5} gives nothing, just like {}. An
  // empty string is still a value.
  if (!params.is_object()) return std::nullopt;
  auto found = params.find(key);
  if (found == params.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// "id" as a whole JSON number within 64 signed bits.
std::optional<std::int64_t> id_of(const json::Value& params) {
  // The reader's error is dropped: 7 is taken, while 7.5 or "7" gives nothing and ends in
  // `kNeedsId`.
  if (!params.is_object()) return std::nullopt;
  auto found = params.find("id");
  if (found == params.end()) return std::nullopt;
  auto read = json::read<std::int64_t>(*found);
  if (!read) return std::nullopt;
  return *read;
}

// Filled by position, so the order must stay that of the members of `store::Fields`.
store::Fields fields_of(const json::Value& params) {
  return {text(params, "title"), text(params, "day"), text(params, "time"), text(params, "repeat")};
}

// The to-do as the brain reads it, keys in ascending order.
json::Value for_brain(const store::Todo& todo) {
  // An absent value is written as null, so every answer has the same keys.
  auto optional = [](const std::optional<std::string>& value) { return value ? json::Value(*value) : json::Value(nullptr); };
  return {{"carried", todo.carried},
          {"day", optional(todo.day)},
          {"done", todo.done_at.has_value()},
          {"group", std::string(when::word(todo.group))},
          {"id", todo.id},
          {"repeat", todo.repeat ? json::Value(std::string(todo.repeat->word())) : json::Value(nullptr)},
          {"time", optional(todo.time)},
          {"title", todo.title},
          {"tomatoes", todo.tomatoes}};
}

}  // namespace

Result<json::Value> from_brain(const quimbly::clock::Clock& clock, platform::PageChannel& pages, Todos& todos,
                               const json::Value& params) {
  auto db = QUIMBLY_TRY(open(todos));
  // One time serves the whole call, so the listed to-dos and the "today" beside them agree.
  const store::Now at = now(clock);
  const std::optional<std::string> action = text(params, "action");
  if (!action) return fail(std::string(kUnknownAction));
  if (*action == "add") {
    const std::optional<std::string> key = text(params, "key");
    // The key is passed as a view into the local `key`, which must outlive the call.
    auto added = QUIMBLY_TRY(store::add(db, fields_of(params), "brain",
                                        key ? std::optional<std::string_view>(*key) : std::nullopt, at));
    changed(pages, todos);
    return for_brain(added);
  }
  if (*action == "list") {
    json::Value items = json::Value::array();
    const auto listed = QUIMBLY_TRY(list(db, at));
    for (const store::Todo& todo : listed) items.push_back(for_brain(todo));
    return json::Value{{"today", when::day_text(at.today)}, {"todos", std::move(items)}};
  }
  // Checked before the id, so an unknown action is reported as such even when "id" is missing too.
  // Past the two branches below, only "complete" is left.
  if (*action != "update" && *action != "remove" && *action != "complete") return fail(std::string(kUnknownAction));
  const std::optional<std::int64_t> id = id_of(params);
  if (!id) return fail(std::string(kNeedsId));
  if (*action == "update") {
    auto edited = QUIMBLY_TRY(store::update(db, *id, fields_of(params), at));
    changed(pages, todos);
    return for_brain(edited);
  }
  if (*action == "remove") {
    QUIMBLY_TRY(store::remove(db, *id));
    changed(pages, todos);
    return json::Value{{"removed", true}};
  }
  auto completed = QUIMBLY_TRY(store::complete(db, *id, at));
  cheer(pages);
  changed(pages, todos);
  // "advanced" follows from the missing completion time: a repeating to-do moved to its next day
  // is not done and gives true, a finished single one gives false.
  return json::Value{{"advanced", !completed.done_at.has_value()}, {"todo", for_brain(completed)}};
}

Status add_host_methods(brain::hooks::HostMethods& table, Place place) {
  return table.add(std::string(brain::methods::kHostTodo), Access::token,
                   [place = std::move(place)](const HostCall& call) -> Result<json::Value> {
                     // Fetched on each call, so a failure here fails that call alone and not the
                     // registration.
                     auto todos = QUIMBLY_TRY(place.todos());
                     return from_brain(place.clock, place.pages, *todos, call.params);
                   });
}

}  // namespace quimbly::todo
