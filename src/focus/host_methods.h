// The focus timer's part of the host API, for a leased chat token:
//   "host.focus" {"action", "minutes", "todo_id"} → `focus::from_brain`'s answer. "action" that is no
//     text reads as "" (unknown); "minutes" counts only when it is a whole number of 0 or more, and then
//     only its low 32 bits; with "action" "start", an integer "todo_id" first makes that to-do the one
//     focused on (`TodoLink`), whose error is the answer and leaves the timer as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "focus/focus.h"

namespace quimbly::focus {

// Makes the to-do `id` the one focused on, before the round starts. The to-dos own that link; while
// they do not plug it in, a start that names a to-do is answered as an unknown method.
using TodoLink = std::function<Status(std::int64_t id)>;

// Adds the row to `table`, working on the timer `focus`. Error: the table's, when "host.focus" has a
// handler already.
Status add_host_methods(brain::hooks::HostMethods& table, std::shared_ptr<Focus> focus, TodoLink todo_link = {});

}  // namespace quimbly::focus
