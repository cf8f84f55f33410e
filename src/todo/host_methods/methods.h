// The to-dos' part of the host API, for a leased chat token: the brain's to-do tool.
//   "host.todo" {"action", ...} → `todo::from_brain`'s answer.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "platform/shell_parts.h"
#include "todo/runtime/todos.h"

namespace quimbly::todo {

// Fixed texts for the model, not localized.
inline constexpr std::string_view kUnknownAction = "未知待办操作";  // "action" no text, or none of the five
inline constexpr std::string_view kNeedsId = "需要待办编号";         // "id" missing or not a 64-bit integer

// The brain's to-do tool. The store is opened first (its error comes before anything is looked at), then
// "action":
//   "add" {"key"?, "title", "day", "time", "repeat"} → the to-do added, source "brain"; a second add with
//       the same "key" answers the to-do of the first, unchanged, whatever its fields say
//   "list" {}                                       → {"today": "%Y-%m-%d", "todos": [...]} (overdue
//       repeating to-dos rolled first; nothing is told of it)
//   "update" {"id", "title", "day", "time", "repeat"} → the edited to-do; a field not given is kept
//   "remove" {"id"}                                 → {"removed": true}, also for an id without a to-do
//   "complete" {"id"}                               → {"advanced": still open (a repeat moved on), "todo"};
//       the pet cheers
// "title", "day", "time" and "repeat" count only as texts (null or another type: not given); "key" only
// as a text; "id" only as a whole JSON number within 64 signed bits. A to-do is written {"carried",
// "day", "done", "group", "id", "repeat", "time", "title", "tomatoes"}. Every change is told
// (`todo::changed`). Errors: kUnknownAction, kNeedsId, the store's texts.
Result<json::Value> from_brain(const quimbly::clock::Clock& clock, platform::PageChannel& pages, Todos& todos,
                               const json::Value& params);

// What the brain's tool works on: the to-dos' state, looked up at each call (they may be set up after
// the tool is added; its error is the answer), the clock and the windows' pages, which must outlive the
// table.
struct Place {
  std::function<Result<std::shared_ptr<Todos>>()> todos;
  const quimbly::clock::Clock& clock;
  platform::PageChannel& pages;
};

// Adds "host.todo" to `table`, working on `place`. Error: the table's, when it has a handler already.
Status add_host_methods(brain::hooks::HostMethods& table, Place place);

}  // namespace quimbly::todo
