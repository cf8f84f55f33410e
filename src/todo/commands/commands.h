// The pages' to-do commands, from any window. Every command that reads or writes the store runs on the
// worker pool (a busy database waits up to 3 s); each opens the store, works and drops the connection.
// A to-do is the store's JSON form (todo/store.h); "now" is the App's clock when the command starts.
// Every successful change ends with `todo::changed` ("todos-changed" to every window, a pass of the clock);
// a failed one changes nothing and tells nothing.
//   "todo_list" {}                         → the to-dos in page order, overdue repeating ones rolled first
//   "todo_add" {"fields", "source"?}       → the new to-do; "source" stored as given ("app" without it);
//                                            the "todo" tip counts as used
//   "todo_update" {"id", "fields"}         → the edited to-do
//   "todo_complete" {"id"}                 → the to-do after completion (a repeating one on its next day);
//                                            "todo-done" to the pet
//   "todo_reopen" {"id"}                   → the reopened to-do
//   "todo_remove" {"id"}                   → null (an id without a to-do too)
//   "todo_answer" {"ids", "action"}        → the due to-dos after the answer; "todo-done" to the pet when
//                                            the action is "done"
//   "todo_pending" {}                      → the due to-dos, nothing rolled or marked
//   "todo_move" {"id", "today", "before"?} → the moved to-do
//   "todo_spent" {"from"}                  → [{"at", "title"}...]: the focus time booked from "from" on
//   "todo_focus" {"id"?}                   → the focus timer's snapshot: the to-do focused on (none: the
//                                            link cleared), then a focus round of the settings' length
//   "todo_start_from_menu" {}              → null: with to-dos to offer, the bubble opened on the picker
//                                            (with the keyboard focus); without, a round on no to-do
//   "todo_focus_set" {"id"?}               → null: the to-do focused on (none: the link cleared)
//   "todo_focus_state" {}                  → {"candidates": up to 3 to-dos to offer, "current": the
//                                            focused to-do or null}
//   "todo_today_from_menu" {}              → null: the bubble opened on today's to-dos, with the keyboard
//                                            focus (synchronous: no store)
//   "todo_ai_ready" {}                     → whether the brain runs (synchronous: no store)
// Errors: the store's texts (todo/store.h), the bubble's ("disabled" without one), the reading of the
// arguments.
#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "core/commands.h"
#include "focus/focus.h"
#include "pet_menu/pet_menu.h"

namespace quimbly::todo::commands {

Status add_rows(quimbly::commands::Table& table);

// The pet menu's entries of the to-dos, in order: "host.petMenuFocus" → "todo_start_from_menu" while
// the focus timer `focus` is idle, in its place "host.petMenuStopFocus" → "focus_stop" while it runs (a
// round or its break), and "host.petMenuToday" → "todo_today_from_menu". With no timer (null) the
// first always shows.
std::vector<pet_menu::Entry> pet_menu_entries(std::shared_ptr<focus::Focus> focus);

}  // namespace quimbly::todo::commands
