// The to-do clock's pass (todo/runtime/todos.h tells what the clock does and when), apart from its
// thread so that a test can run passes one by one on a test clock.
//
// What was announced is kept in the clock's state, in memory: the due spell (the to-do's id with its
// `due_since`) of each to-do announced. A pass announces when some due to-do's spell is not among them;
// after a successful announcement they are every due to-do's spell. A pass that finds nothing new keeps
// only the spells still running. They start empty with the clock, so the to-dos still due at a start
// are announced at its first pass.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/result.h"
#include "base/clock.h"
#include "core/threads.h"
#include "platform/shell_parts.h"
#include "todo/runtime/todos.h"

namespace quimbly::todo::clock {

// A due spell: a to-do's id and its `due_since`.
using Spells = std::set<std::pair<std::int64_t, std::int64_t>>;

// The clock thread's own: its connection, none while the store cannot be used, and the due spells
// announced (kept when the connection closes after a failure).
struct State {
  std::optional<SQLite::Database> db;
  Spells announced;
};

// One pass at the clock's now: open the store when needed (while its file has not been made by a first
// change there is nothing to do, and the pass waits its longest without making it); roll overdue repeating to-dos; mark as due
// every open to-do whose alert or snooze time has come; announce the newly due ones (to the windows'
// pages) unless the focus timer holds reminders. Returns how long to wait for the next pass, ms.
std::int64_t pass(const quimbly::clock::Clock& clock, platform::WindowsAndPages desk, Todos& todos, State& state);

// Starts the clock's thread: the pending alerts recomputed (`store::realign`, when the store's file is
// there), then passes, each followed
// by a sleep on the clock of `threads` until its wait is over, a pass is asked for (`changed`) or the
// program stops; each pass announces to `desk`. Error: the thread's start.
Status start(platform::WindowsAndPages desk, app::Threads& threads, std::shared_ptr<Todos> todos);

}  // namespace quimbly::todo::clock
