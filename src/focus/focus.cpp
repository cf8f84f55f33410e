/*
 * Runs the focus timer: a background thread sleeps until the running phase is due, `step` moves
 * the timer into its next phase, `commit` writes the outcome to the store, and `changed` tells the
 * listener, the pages and the bubble. The live timer lies under one lock, what the set-up handed
 * over under another, while settings, log and day counts are read from the store when needed.
 * `watch` comes first: it restores the stored timer, sets `Focus` up and starts the thread. Until
 * then `step` and the one-argument `snapshot` answer with an error.
 */
#include "focus/focus.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "chat/tips.h"
#include "platform/thread_name.h"
#include "platform/window_labels.h"

namespace quimbly::focus {
namespace {

// These texts go out to the pages as "moment"; a moment without an entry here would reach them as
// an empty string.
constexpr std::array<std::pair<Moment, std::string_view>, 9> kMoments = {{
    {Moment::Started, "Started"},
    {Moment::Finished, "Finished"},
    {Moment::FinishedAway, "FinishedAway"},
    {Moment::GaveUp, "GaveUp"},
    {Moment::BreakStarted, "BreakStarted"},
    {Moment::BreakOver, "BreakOver"},
    {Moment::Ended, "Ended"},
    {Moment::Paused, "Paused"},
    {Moment::Resumed, "Resumed"},
}};

// How long the tick sleeps when nothing runs and nothing changes: it only looks again.
constexpr std::int64_t kIdleWait = 3'600'000;  // ms

// Tells a session that ran its full time from one given up; only the former raises the day's count
// in `commit`.
bool ran_out(std::optional<Moment> moment) {
  return moment == Moment::Finished || moment == Moment::FinishedAway;
}

// The focus bubble's kind for the phase after a moment; none when the user need not be told.
std::optional<std::string_view> bubble_kind(Phase phase, Moment moment) {
  if (phase == Phase::focus && moment == Moment::BreakOver) return "auto-next";
  if (phase == Phase::done && moment == Moment::Finished) return "done";
  if (phase == Phase::done && moment == Moment::FinishedAway) return "done-away";
  // There is no line for `FinishedAway` here: a session noticed late that went straight into its
  // break brings no bubble.
  if (phase == Phase::break_ && moment == Moment::Finished) return "auto-break";
  if (phase == Phase::rested && moment == Moment::BreakOver) return "rested";
  return std::nullopt;
}

json::Record ended_json(const focus_log::Session& session) {
  json::Record out = json::Record::object();
  out["at"] = session.at;
  out["done"] = session.done;
  out["minutes"] = session.minutes;
  return out;
}

}  // namespace

std::string_view name(Moment moment) {
  for (const auto& [value, text] : kMoments) {
    if (value == moment) return text;
  }
  return "";
}

// Works once: a filled `companion_dir_` marks the set-up as done, and a second call changes
// nothing. All fields are written under one lock, so no reader finds them half filled. `threads`
// is kept as a pointer and must outlive this object's use of it.
bool Focus::set_up(std::filesystem::path companion_dir, app::Threads& threads, platform::WindowsDisplaysAndPages desk,
                   Stage stage, std::shared_ptr<Listener> listener) {
  std::lock_guard lock(setup_mutex_);
  if (companion_dir_) return false;
  companion_dir_ = std::move(companion_dir);
  threads_ = &threads;
  desk_ = desk;
  stage_ = std::move(stage);
  listener_ = std::move(listener);
  return true;
}

void Focus::wake() const {
  app::Threads* threads = nullptr;
  {
    // Only the pointer is fetched under the lock; the wake-up itself happens after it is released.
    // Before the set-up there is nobody to wake.
    std::lock_guard lock(setup_mutex_);
    threads = threads_;
  }
  if (threads != nullptr) threads->wake();
}

std::filesystem::path Focus::companion_dir() const {
  std::lock_guard lock(setup_mutex_);
  return companion_dir_.value_or(std::filesystem::path());
}

// Valid only after the set-up, as is `desk`: both dereference what `set_up` stored. `step` and the
// one-argument `snapshot` therefore check `ready` first.
const clock::Clock& Focus::clock() const {
  std::lock_guard lock(setup_mutex_);
  return threads_->clock();
}

platform::WindowsDisplaysAndPages Focus::desk() const {
  std::lock_guard lock(setup_mutex_);
  return *desk_;
}

Stage Focus::stage() const {
  std::lock_guard lock(setup_mutex_);
  return stage_;
}

std::shared_ptr<Listener> Focus::listener() const {
  std::lock_guard lock(setup_mutex_);
  return listener_;
}

Timer Focus::timer() const {
  std::lock_guard lock(mutex_);
  return timer_;
}

void Focus::restore(const Timer& timer) {
  change([&](Timer& live) { live = timer; });
}

// The version and the deadline are read under the same lock, so they belong together. The version
// is handed out even without a deadline, since the tick waits for it to change.
std::optional<std::int64_t> Focus::next_deadline(std::uint64_t& version) const {
  std::lock_guard lock(mutex_);
  version = version_.load();
  if (!timer_.running()) return std::nullopt;
  return timer_.endsAt;
}

Status watch(platform::WindowsDisplaysAndPages desk, app::Threads& threads, const std::shared_ptr<Focus>& focus,
             const std::filesystem::path& companion_dir, Stage stage, std::shared_ptr<Listener> listener) {
  constexpr std::string_view kSetUpAlready = "focus timer is set up already";
  // Comes before the restore, which would otherwise put the stored timer over one already in use.
  if (!focus->companion_dir().empty()) return fail(std::string(kSetUpAlready));
  // Restored before it is set up: no command can change the timer in between (they wait for the set-up).
  if (std::optional<Timer> stored = load(companion_dir).timer) focus->restore(*stored);
  if (!focus->set_up(companion_dir, threads, desk, std::move(stage), std::move(listener))) {
    return fail(std::string(kSetUpAlready));
  }
  // The thread shares ownership of `focus` but holds `threads` by reference.
  return threads.start_thread([&threads, focus] {
    platform::name_this_thread("focus tick");
    for (;;) {
      std::uint64_t seen = 0;
      const std::optional<std::int64_t> deadline = focus->next_deadline(seen);
      // The long wait is harmless to a timer started meanwhile: the changed version ends the
      // sleep, and the loop fetches the new deadline.
      const std::int64_t until = deadline ? *deadline : threads.clock().now_ms() + kIdleWait;
      if (!threads.sleep_until(until, [&] { return focus->version() != seen; })) return;
      if (focus->version() != seen) continue;  // changed meanwhile: look again
      // Without a deadline the hour has merely passed, and the loop starts over.
      if (deadline && threads.clock().now_ms() >= *deadline) (void)step(*focus);
    }
  });
}

Status ready(const Focus& focus) {
  if (focus.companion_dir().empty()) return fail(std::string(kNotReady));
  return ok();
}

// Moves the timer on by at most one phase. When nothing is due, `commit` still runs, without a
// moment, and the caller gets the plain snapshot.
Result<json::Record> step(Focus& focus) {
  QUIMBLY_TRY(ready(focus));
  const clock::Clock& clock = focus.clock();
  const Settings settings = load(focus.companion_dir()).settings;
  const std::int64_t now = clock.now_ms();
  std::optional<focus_log::Session> ended;
  const std::optional<Moment> moment = focus.change([&](Timer& timer) -> std::optional<Moment> {
    // Asked again inside the change, because the timer may have been paused or given a new end
    // since the caller looked.
    if (now < timer.endsAt || timer.paused()) return std::nullopt;
    switch (timer.phase) {
      case Phase::break_:
        timer.phase = Phase::rested;
        if (settings.autoNext) {
          // The new session counts from now, not from the end of the break, so a late step still
          // gives it its full length.
          const std::int64_t length = std::int64_t{settings.focusMinutes} * kMinute;
          timer.phase = Phase::focus;
          timer.endsAt = now + length;
          timer.length = length;
          timer.pausedLeft.reset();
        }
        return Moment::BreakOver;
      case Phase::focus: {
        // Kept aside because an automatic break overwrites both fields, and the log entry and the
        // lateness below need the finished session's values.
        const std::int64_t old_end = timer.endsAt;
        const std::int64_t old_length = timer.length;
        timer.phase = Phase::done;
        // Raised before the choice of break, so the session just finished counts towards the long
        // one.
        timer.round += 1;
        if (settings.autoBreak) {
          timer.longBreak = long_break_after(timer.round, settings.longEvery);
          const std::int64_t length =
              std::int64_t{timer.longBreak ? settings.longBreakMinutes : settings.breakMinutes} * kMinute;
          timer.phase = Phase::break_;
          timer.endsAt = now + length;
          timer.length = length;
          timer.pausedLeft.reset();
        }
        // The day is that of the step, the start is reckoned back from the end: 25 minutes due at
        // 00:15 and stepped then are booked on the new day with a start of 23:50. Parts of a
        // minute are dropped.
        ended = focus_log::Session{.day = clock::local_day(clock, now),
                                   .at = old_end - old_length,
                                   .minutes = static_cast<std::uint32_t>(old_length / kMinute),
                                   .done = true};
        // Lateness of exactly `kAwayAfter` is still `Finished`.
        return now - old_end > kAwayAfter ? Moment::FinishedAway : Moment::Finished;
      }
      // These phases wait for the user; their old end lies in the past and means nothing.
      case Phase::idle:
      case Phase::done:
      case Phase::rested:
        return std::nullopt;
    }
    return std::nullopt;
  });
  return commit(focus, moment, std::move(ended));
}

Result<json::Record> commit(Focus& focus, std::optional<Moment> moment,
                            std::optional<focus_log::Session> ended) {
  const bool finished = ended && ran_out(moment);
  const bool given_up = ended && moment == Moment::GaveUp;
  // A session is logged only with a moment that explains its end; with any other it is dropped
  // here.
  if (!finished && !given_up) ended.reset();
  {
    // Held from reading the timer to saving, so that two commits cannot overwrite each other's log
    // entries and counts, and the later one writes the later timer.
    std::lock_guard lock(focus.commit_lock());
    const Timer timer = focus.timer();
    Store store = load(focus.companion_dir());
    const Store before = store;
    // An idle timer is stored as none, which leaves `watch` nothing to restore.
    store.timer = timer.phase == Phase::idle ? std::nullopt : std::optional<Timer>(timer);
    if (ended) {
      focus_log::record(store.log, *ended);
      // A session given up is in the log but not in the day's count.
      if (finished) store.days[ended->day] += 1;
    }
    // Failures leave the old file; the live timer works on and the next change saves again.
    if (store != before) (void)save(focus.companion_dir(), store);
  }
  const Stage stage = focus.stage();
  if (finished && stage.tips) tips::used(*stage.tips, focus.clock(), *focus.desk().pages, "focus");
  if (moment) changed(focus, moment, ended);
  return snapshot(focus.clock(), focus);
}

// The listener adjusts the clock and bubble before the pages hear of the change, and gets the same
// payload after them.
void changed(Focus& focus, std::optional<Moment> moment, const std::optional<focus_log::Session>& ended) {
  const std::shared_ptr<Listener> listener = focus.listener();
  const Stage stage = focus.stage();
  if (listener) listener->sync_clock(focus.timer().phase != Phase::idle);
  if (listener) listener->place_bubble();
  const platform::WindowsDisplaysAndPages desk = focus.desk();
  json::Record payload = json::Record::object();
  payload["ended"] = ended ? ended_json(*ended) : json::Record(nullptr);
  payload["moment"] = moment ? json::Record(std::string(name(*moment))) : json::Record(nullptr);
  payload["state"] = snapshot(focus.clock(), focus);
  (void)desk.pages->emit_all(kFocusChangedEvent, payload);
  if (listener) listener->heard(json::Value(payload));
  if (!moment) return;

  const std::optional<std::string_view> kind = bubble_kind(focus.timer().phase, *moment);
  if (!kind) return;
  platform::Windows& windows = *desk.windows;
  auto visible =
      windows.has_window(window_labels::kBubble) ? windows.is_visible(window_labels::kBubble) : Result<bool>(false);
  // A bubble already on screen is only told the new kind; a missing window, or a failed query,
  // counts as not visible and leads to `chat::show`.
  if (visible && *visible) {
    (void)desk.pages->emit_to(window_labels::kBubble, kBubbleFocusEvent, json::Record(std::string(*kind)));
    return;
  }
  if (!stage.chat) return;
  json::Value bubble = {{"at", focus.clock().now_ms()}, {"focus", std::string(*kind)}, {"mode", "focus"}};
  (void)chat::show(desk, *stage.chat, bubble, false);
}

// Joins the live timer with the stored settings and log. The map puts the keys in alphabetical
// order, and a timer key replaces a summary key of the same name.
json::Record snapshot(const clock::Clock& clock, Focus& focus) {
  const Timer timer = focus.timer();
  const Store store = load(focus.companion_dir());
  const std::int64_t now = clock.now_ms();
  std::map<std::string, json::Record> keys;
  const json::Record summary = focus_log::summary(store.log, store.days, clock::local_day(clock, now));
  for (const auto& item : summary.items()) keys.emplace(item.key(), item.value());
  keys["endsAt"] = timer.endsAt;
  keys["length"] = timer.length;
  keys["longBreak"] = timer.longBreak;
  keys["now"] = now;
  keys["pausedLeft"] = timer.pausedLeft ? json::Record(*timer.pausedLeft) : json::Record(nullptr);
  keys["phase"] = std::string(name(timer.phase));
  keys["round"] = timer.round;
  keys["settings"] = to_json(store.settings);
  json::Record out = json::Record::object();
  for (auto& [key, value] : keys) out[key] = std::move(value);
  return out;
}

Result<json::Record> snapshot(Focus& focus) {
  QUIMBLY_TRY(ready(focus));
  return snapshot(focus.clock(), focus);
}

// A timer that is done or rested still counts as on.
bool on(const Focus* focus) { return focus && focus->timer().phase != Phase::idle; }

bool active(const Focus* focus) { return focus && focus->timer().phase == Phase::focus; }

// The settings are read from the store only during the focus phase, so breaks hold no reminders
// and cost no read.
bool holds_reminders(const Focus* focus) {
  return focus && focus->timer().phase == Phase::focus && load(focus->companion_dir()).settings.holdReminders;
}

}  // namespace quimbly::focus
