// The to-do module at run time: its managed state, the helpers every caller of the store shares (the time
// context, the list, telling the windows of a change, the pet's cheer, the focus link), the to-do clock
// and the booking of focus time on the focused to-do.
//
// No to-do is kept in memory: every operation opens `todos.sqlite3` in the companion directory, works
// through `todo::store` and drops the connection; only the clock keeps one from pass to pass. The store
// does blocking work (SQLite, a busy database waits up to 3 s), so none of this runs on the event loop's
// thread: the pages' commands run on the worker pool, the clock on its own thread, the brain's tool on
// the thread that serves the brain.
//
// The clock (a background thread of the App, started by `setup`) turns alert and snooze times that have
// come into due to-dos and announces the newly due ones: the bubble (or "todo-due" to a bubble that
// shows), the pet's motion and the voice, then "todos-changed". A to-do is announced once for each time
// it falls due (its id with its `due_since`) while the program runs; what was announced is kept in
// memory only, so at a start every to-do still due is announced again, with those that fell due while
// the program was not running, at the clock's first pass. An announcement that fails is made again on
// a later pass. While the focus timer holds reminders nothing is announced; while a focus round runs the
// bubble opens but the pet neither moves nor speaks.
//
// The clock makes one pass, then sleeps until the next alert or snooze (at most 30 s while any is
// pending), 10 minutes when none is, 5 s while the store cannot be used, the focus timer holds reminders
// or an announcement failed. `changed` wakes it at once; wakes that come during a pass or while it sleeps
// are one pass. It stops when the program's threads stop (they are joined then).
//
// Threads: every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "core/threads.h"
#include "platform/shell_parts.h"
#include "todo/store.h"

namespace quimbly::todo {

// To every window after every change (null).
inline constexpr std::string_view kTodosChangedEvent = "todos-changed";
// To the bubble window, when it shows, as newly due to-dos are announced (null).
inline constexpr std::string_view kTodoDueEvent = "todo-due";
// To the pet window when a to-do is completed (null): the pet cheers.
inline constexpr std::string_view kTodoDoneEvent = "todo-done";
// To the pet window with {"kind": "reminder"} as due to-dos are announced outside a focus round.
inline constexpr std::string_view kCompanionMotionEvent = "companion-motion";

// The clock's waits, ms.
inline constexpr std::int64_t kIdleWait = 600'000;    // nothing pending
inline constexpr std::int64_t kPendingWait = 30'000;  // the longest wait while an alert or snooze is pending
inline constexpr std::int64_t kRetryWait = 5'000;     // store unusable, reminders held, announcement failed

// What the to-dos need of the program's other parts: the speech bubble, the focus timer and the voice.
// The program implements it; what is not overridden counts as: `show` fails with "disabled", the focus
// questions answer false, `speak` says nothing.
class Surroundings {
 public:
  virtual ~Surroundings() = default;
  // Opens the speech bubble on `payload` (taking the keyboard focus when `focus`).
  virtual Status show(const json::Value& /*payload*/, bool /*focus*/) const { return fail("disabled"); }
  // The focus timer is in its focus phase and the user asked it to hold reminders.
  virtual bool holds_reminders() const { return false; }
  // The focus timer is in its focus phase (paused or not).
  virtual bool active() const { return false; }
  // Speaks `text` in the companion's voice when the voice is on.
  virtual void speak(std::string_view /*text*/) const {}
};

// The module's state, one for the life of the program (the program registers it for the commands).
class Todos {
 public:
  // `surroundings`: none stands for one that overrides nothing.
  Todos(std::filesystem::path dir, std::shared_ptr<const Surroundings> surroundings)
      : dir_(std::move(dir)),
        surroundings_(surroundings ? std::move(surroundings) : std::make_shared<const Surroundings>()) {}

  // The companion directory, where `todos.sqlite3` is.
  const std::filesystem::path& dir() const { return dir_; }
  const Surroundings& surroundings() const { return *surroundings_; }

  // The clock's wake-up: asked for by `changed`, taken by the clock at the start of a pass.
  void ask_pass() { pass_asked_.store(true); }
  bool pass_asked() const { return pass_asked_.load(); }
  bool take_pass() { return pass_asked_.exchange(false); }

  // Who wakes the clock's sleep to look at `pass_asked`, set as the clock starts; nothing before.
  void set_waker(app::Threads& threads);
  void wake() const;

  // True from the second call on: the clock is started once.
  bool set_up_already() { return set_up_.exchange(true); }

 private:
  const std::filesystem::path dir_;
  const std::shared_ptr<const Surroundings> surroundings_;
  std::atomic<bool> pass_asked_{false};
  std::atomic<bool> set_up_{false};
  mutable std::mutex waker_mutex_;
  app::Threads* waker_ = nullptr;
};

// The time context of an operation at the clock's now: `todo::local` as the converter, now in Unix ms
// (0 before 1970) and its local day.
store::Now now(const quimbly::clock::Clock& clock);

// Overdue repeating to-dos rolled forward (no event for it), then the list for today. Errors: the store's.
Result<std::vector<store::Todo>> list(SQLite::Database& db, const store::Now& now);

// "todos-changed" to every window, then a pass of the clock. Every successful change ends with it.
void changed(platform::PageChannel& pages, Todos& todos);
// "todo-done" to the pet window.
void cheer(platform::PageChannel& pages);

// Makes the to-do `id` the focused one (none: no to-do is) and tells of the change. Errors: the store's
// open; "host.todoMissing" for an id without a to-do (nothing changed).
Status focus_on(const quimbly::clock::Clock& clock, platform::PageChannel& pages, Todos& todos,
                std::optional<std::int64_t> id);

// What the focus timer tells at each change ("focus-changed"'s payload): the time of an ended round
// ("ended"."at", an integer) is booked on the focused to-do, and a round that ran out ("moment"
// "Finished" or "FinishedAway") counts one more tomato on it; "todos-changed" follows when either was
// written. Nothing is reported: a store that does not open or a failed write is dropped.
void focus_changed(platform::PageChannel& pages, const Todos& todos, const json::Value& payload);

// Opens the store in the directory of `todos`. Errors: the store's open.
Result<SQLite::Database> open(const Todos& todos);

// Starts the clock of `todos` on a thread of `threads`, announcing to `desk`; it first recomputes the
// pending alerts (a change of time zone moves them; a store that does not open is left as it is).
// Errors: "to-dos are set up already" (this `todos` was set up before); the thread's start (the
// commands still work, without alerts).
Status setup(platform::WindowsAndPages desk, app::Threads& threads, const std::shared_ptr<Todos>& todos);

}  // namespace quimbly::todo
