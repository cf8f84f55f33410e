// The to-do clock's pass (todo/runtime/todos.h tells what the clock does and when), apart from its
// thread so that a test can run passes one by one on a test clock.
//
// What was announced is the table `announced` of `todos.sqlite3`: one row (the to-do's id, its
// `due_since`) for each to-do announced in its current due spell, made by the clock when it first opens
// the store. A pass announces the due to-dos without such a row; after a successful announcement the
// table holds every due to-do. A row whose to-do is no longer due in that spell is dropped at the next
// pass that announces nothing.
#pragma once

#include <cstdint>
#include <optional>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/result.h"
#include "core/app.h"
#include "todo/runtime/todos.h"

namespace quimbly::todo::clock {

// The clock thread's own: its connection, none while the store cannot be used.
struct State {
  std::optional<SQLite::Database> db;
};

// One pass at the App's now: open the store when needed; roll overdue repeating to-dos; mark as due every
// open to-do whose alert or snooze time has come; announce the newly due ones unless the focus timer
// holds reminders. Returns how long to wait for the next pass, ms.
std::int64_t pass(app::App& app, Todos& todos, State& state);

// Starts the clock's thread: the pending alerts recomputed (`store::realign`), then passes, each followed
// by a sleep on the App's clock until its wait is over, a pass is asked for (`changed`) or the App stops.
// Error: the thread's start.
Status start(app::App& app, std::shared_ptr<Todos> todos);

}  // namespace quimbly::todo::clock
