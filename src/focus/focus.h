// The focus timer: focus rounds and breaks in a cycle (a long break after every few rounds), its live
// state, the tick that ends a phase when its time is up, the snapshot the pages draw from and the
// announcement of every change.
//
// The live timer in `Focus` is the authority; `focus.json` (focus/store.h) keeps the settings, the days
// and the log, and a copy of the timer to restore after a restart. Every change goes the same way: the
// live timer changed under its lock, then `commit` (load the file, set its timer, record an ended
// round, save, announce, snapshot). Commits are serialized by the commit lock, so the tick and a command
// at the same moment cannot lose each other's change; the timer lock is only ever taken alone or inside
// the commit lock, never the other way round, and never across a file access or an event.
//
// The tick is one background thread on the program's clock (`watch`). It sleeps until the running phase's
// end instant, or, when nothing runs (idle, paused, done, rested), until the timer changes; every change
// of the live timer wakes it to look again. It ends when the program's threads stop.
//
// Announcing a change (`changed`): the focus clock is synced and the speech bubble placed again (both
// through the timer's `Listener`, which the program implements), "focus-changed" goes to every window, and a moment that the
// user should see opens the focus bubble.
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
#include "chat/chat.h"
#include "chat/tips.h"
#include "core/threads.h"
#include "focus/log.h"
#include "focus/store.h"
#include "platform/shell_parts.h"

namespace quimbly::focus {

// To every window at each change: {"state": the snapshot, "moment": a moment's name or null, "ended":
// {"at", "minutes", "done"} of the round that just ended, or null}.
inline constexpr std::string_view kFocusChangedEvent = "focus-changed";
// To a visible speech bubble: the focus bubble's kind, a JSON string.
inline constexpr std::string_view kBubbleFocusEvent = "bubble-focus";
// A focus round that ran out counts as noticed in time when the step comes at most this late.
inline constexpr std::int64_t kAwayAfter = 60000;  // ms

// What just happened; in "focus-changed" its name as written here.
enum class Moment { Started, Finished, FinishedAway, GaveUp, BreakStarted, BreakOver, Ended, Paused, Resumed };

std::string_view name(Moment moment);

// Who hears of each change besides the pages: the program's other windows and the to-dos. What is not
// overridden does nothing.
class Listener {
 public:
  virtual ~Listener() = default;
  // Shows or hides the focus clock window: true while the timer is on (not idle).
  virtual void sync_clock(bool /*on*/) {}
  // Places the speech bubble beside the pet again (the clock may have appeared or gone).
  virtual void place_bubble() {}
  // Hears every "focus-changed" with its payload, on the thread that sends it, after the windows: the
  // to-dos book an ended round on the to-do focused on.
  virtual void heard(const json::Value& /*payload*/) {}
};

// Besides the program's clock and the shell's windows, displays and pages, what the timer announces its
// changes on, handed over when it is set up: the chat whose bubble opens on a moment (none: no bubble
// opens) and the tips, where a round that ran out marks "focus" used (none: nothing is marked).
struct Stage {
  std::shared_ptr<chat::Chat> chat;
  std::shared_ptr<tips::Tips> tips;
};

// What the operations answer before `watch` has set the timer up.
inline constexpr std::string_view kNotReady = "focus timer is not ready";

// The live timer (managed state, registered at the program's start), idle until `watch` sets it up
// with its companion folder.
class Focus {
 public:
  Focus() = default;

  // The companion folder, the program's threads (their clock, and their wake after each change: the
  // tick's sleep), the shell's parts, the stage and the listener (none: nobody), once. False, and nothing
  // changed, when set already. `threads` outlives the timer's use of them.
  bool set_up(std::filesystem::path companion_dir, app::Threads& threads, platform::WindowsDisplaysAndPages desk,
              Stage stage, std::shared_ptr<Listener> listener);
  // Empty until set up.
  std::filesystem::path companion_dir() const;
  // Only once set up.
  const clock::Clock& clock() const;
  platform::WindowsDisplaysAndPages desk() const;
  Stage stage() const;
  std::shared_ptr<Listener> listener() const;

  // A copy of the live timer.
  Timer timer() const;
  // Changes the live timer under its lock, then wakes the tick. `change` must not block.
  template <class Change>
  auto change(Change&& change) {
    struct Wake {
      const Focus& focus;
      ~Wake() { focus.wake(); }
    } wake{*this};
    std::lock_guard lock(mutex_);
    version_.fetch_add(1);
    return change(timer_);
  }
  // Replaces the live timer (the restore at start-up).
  void restore(const Timer& timer);

  // The commit lock: one load-change-save of `focus.json` at a time.
  std::mutex& commit_lock() { return commit_mutex_; }

  // The tick's wait (see the file comment): the deadline the running phase asks for (none: until the
  // timer changes), with the change count it was read at; the count of changes so far.
  std::optional<std::int64_t> next_deadline(std::uint64_t& version) const;
  std::uint64_t version() const { return version_.load(); }

 private:
  mutable std::mutex setup_mutex_;
  std::optional<std::filesystem::path> companion_dir_;
  app::Threads* threads_ = nullptr;
  std::optional<platform::WindowsDisplaysAndPages> desk_;
  Stage stage_;
  std::shared_ptr<Listener> listener_;
  mutable std::mutex mutex_;
  Timer timer_;
  std::atomic<std::uint64_t> version_{0};
  std::mutex commit_mutex_;

  void wake() const;
};

// `focus` set up for `companion_dir` on the clock of `threads` and the shell's `desk` with `stage`'s chat
// and tips, with the timer stored there put in as it is (a phase whose end passed while the program was
// not running is ended by the first tick), then the tick started on a thread of `threads`. Nothing is
// saved or announced. Errors: "focus timer is set up already"; the thread's start.
Status watch(platform::WindowsDisplaysAndPages desk, app::Threads& threads, const std::shared_ptr<Focus>& focus,
             const std::filesystem::path& companion_dir, Stage stage = {}, std::shared_ptr<Listener> listener = {});

// Whether `watch` has set the timer up. Error: kNotReady.
Status ready(const Focus& focus);

// Ends the phase whose time is up, by the settings stored: a focus round becomes done (round + 1; with
// autoBreak at once a break, long after every longEvery-th round), "Finished", or "FinishedAway" when
// noticed more than kAwayAfter after its end, and is logged as run out; a break becomes rested (with
// autoNext at once a new round), "BreakOver". New end instants count from now. A timer that is paused,
// or not due, or in another phase is left alone. Returns the snapshot. Error: kNotReady.
Result<json::Record> step(Focus& focus);

// The commit sequence: the live timer into the file (with `ended` recorded: a round that ran out also
// counts for today and marks the "focus" tip used), saved when anything changed, then `changed` when
// there is a moment. Returns the snapshot. `focus` must be set up.
Result<json::Record> commit(Focus& focus, std::optional<Moment> moment, std::optional<focus_log::Session> ended);

// Announces a change (see the file comment). The bubble, for a moment only, by the phase after it:
// focus after "BreakOver" "auto-next", done after "Finished" "done", after "FinishedAway" "done-away",
// break after "Finished" "auto-break", rested after "BreakOver" "rested"; none otherwise. A visible
// bubble window gets "bubble-focus"; else the bubble opens with {"mode": "focus", "focus": kind, "at":
// now}, without the keyboard focus. Failures of the windows are ignored. `focus` must be set up.
void changed(Focus& focus, std::optional<Moment> moment, const std::optional<focus_log::Session>& ended);

// The view the pages draw from: {"phase", "endsAt", "length", "pausedLeft", "round", "longBreak"} of the
// live timer, "settings" and the log's summary (focus/log.h) from the file for today, and "now"; keys in
// ascending order.
json::Record snapshot(const clock::Clock& clock, Focus& focus);
// The same on the timer's own clock. Error: kNotReady.
Result<json::Record> snapshot(Focus& focus);

// The three questions the rest of the program asks; false without a timer (null).
bool on(const Focus* focus);               // the phase is not idle
bool active(const Focus* focus);           // the phase is focus (paused or not)
bool holds_reminders(const Focus* focus);  // active, and the stored holdReminders is on

}  // namespace quimbly::focus
