/*
 * Turns timer commands from the pages and the brain into edits of one live Timer. A command passes
 * `ready`, takes the time, and edits the timer inside `focus.change`, where the phase found there
 * decides what happens. The Moment from that edit, or nullopt when nothing applied, goes on to
 * `commit`. Settings take another path: they are rewritten in the file under the commit lock and
 * leave the timer alone. `from_brain` maps a word to one of these commands, then reads the timer
 * and the file again for its answer.
 */
#include "focus/operations.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "focus/focus.h"

namespace quimbly::focus {
namespace {

// The longest focus round, in minutes.
constexpr std::uint32_t kMaxFocusMinutes = 180;

}  // namespace

Result<json::Record> focus_start(Focus& focus, std::optional<std::uint32_t> minutes) {
  QUIMBLY_TRY(ready(focus));
  // Neither source is limited yet: `load` does not clamp an edited file. The clamp below covers
  // both, so 0 gives 60000 ms and 500 gives 180 minutes, 10800000 ms.
  const std::uint32_t m = minutes ? *minutes : load(focus.companion_dir()).settings.focusMinutes;
  const std::int64_t length = std::int64_t{std::clamp<std::uint32_t>(m, 1, kMaxFocusMinutes)} * kMinute;
  const std::int64_t now = focus.clock().now_ms();
  focus.change([&](Timer& timer) {
    // From idle, or a restart in the middle of a round: a new cycle.
    if (timer.phase == Phase::idle || timer.phase == Phase::focus) timer.round = 0;
    // Set only after the round check above, which needs the old phase.
    timer.phase = Phase::focus;
    timer.endsAt = now + length;
    timer.length = length;
    timer.pausedLeft.reset();
  });
  return commit(focus, Moment::Started, std::nullopt);
}

Result<json::Record> focus_stop(Focus& focus) {
  QUIMBLY_TRY(ready(focus));
  const std::int64_t now = focus.clock().now_ms();
  std::optional<focus_log::Session> ended;
  const std::optional<Moment> moment = focus.change([&](Timer& timer) -> std::optional<Moment> {
    // The copy keeps the old values for the sums below, since the reset also clears the end, the
    // length and the round count.
    const Timer old = timer;
    if (old.phase == Phase::idle) return std::nullopt;
    timer = Timer{};
    if (old.phase != Phase::focus) return Moment::Ended;
    // During a pause `endsAt` is out of date, so the stored remainder counts instead. The floor of
    // 0 covers a round whose end has passed while the phase is still focus.
    const std::int64_t left = old.pausedLeft ? *old.pausedLeft : std::max<std::int64_t>(old.endsAt - now, 0);
    // Whole minutes, cut off: 25 minutes (1500000 ms) with 930000 ms left is 570000 ms run, so 9.
    const std::int64_t minutes = (old.length - left) / kMinute;
    // Less than a whole minute is no round worth keeping.
    if (minutes >= 1) {
      // The day is that of the stop, so a round begun before midnight and stopped after it is
      // logged on the later day.
      ended = focus_log::Session{.day = clock::local_day(focus.clock(), now),
                                 .at = old.endsAt - old.length,
                                 .minutes = static_cast<std::uint32_t>(minutes),
                                 .done = false};
    }
    return Moment::GaveUp;
  });
  return commit(focus, moment, std::move(ended));
}

Result<json::Record> focus_pause(Focus& focus) {
  QUIMBLY_TRY(ready(focus));
  const std::int64_t now = focus.clock().now_ms();
  const std::optional<Moment> moment = focus.change([&](Timer& timer) -> std::optional<Moment> {
    // Also refuses a second pause, which would overwrite the remainder with one reckoned from an
    // outdated `endsAt`.
    if (!timer.running()) return std::nullopt;
    timer.pausedLeft = std::max<std::int64_t>(timer.endsAt - now, 0);
    return Moment::Paused;
  });
  return commit(focus, moment, std::nullopt);
}

Result<json::Record> focus_resume(Focus& focus) {
  QUIMBLY_TRY(ready(focus));
  const std::int64_t now = focus.clock().now_ms();
  const std::optional<Moment> moment = focus.change([&](Timer& timer) -> std::optional<Moment> {
    // Takes the remainder and clears the pause in one step; a timer that was not paused stays as
    // it was.
    const std::optional<std::int64_t> left = std::exchange(timer.pausedLeft, std::nullopt);
    if (!left) return std::nullopt;
    // `length` stays the planned one, so length minus time left, as `focus_stop` reckons it,
    // leaves out the paused time.
    timer.endsAt = now + *left;
    return Moment::Resumed;
  });
  return commit(focus, moment, std::nullopt);
}

Result<json::Record> focus_rest(Focus& focus) {
  QUIMBLY_TRY(ready(focus));
  const Settings settings = load(focus.companion_dir()).settings;
  const std::int64_t now = focus.clock().now_ms();
  const std::optional<Moment> moment = focus.change([&](Timer& timer) -> std::optional<Moment> {
    if (timer.phase != Phase::done) return std::nullopt;
    // Must come before the length, which is chosen by it. With longEvery 4 and 15 long minutes,
    // round 4 gives 900000 ms.
    timer.longBreak = long_break_after(timer.round, settings.longEvery);
    const std::int64_t length =
        std::int64_t{timer.longBreak ? settings.longBreakMinutes : settings.breakMinutes} * kMinute;
    timer.phase = Phase::break_;
    timer.endsAt = now + length;
    timer.length = length;
    timer.pausedLeft.reset();
    return Moment::BreakStarted;
  });
  return commit(focus, moment, std::nullopt);
}

Result<json::Record> focus_settings(Focus& focus, const Settings& settings) {
  QUIMBLY_TRY(ready(focus));
  {
    // Held from load to save: the file lock is released between the two, and a commit landing
    // there would have its days, log or timer overwritten with older ones.
    std::lock_guard lock(focus.commit_lock());
    Store store = load(focus.companion_dir());
    store.settings = sanitized(settings);
    (void)save(focus.companion_dir(), store);
  }
  changed(focus, std::nullopt, std::nullopt);
  return snapshot(focus.clock(), focus);
}

Result<json::Value> from_brain(Focus& focus, std::string_view action, std::optional<std::uint32_t> minutes) {
  QUIMBLY_TRY(ready(focus));
  const Phase before = focus.timer().phase;
  // A success to start with, so that "status", which runs no command, passes the error check
  // below.
  Result<json::Record> done = json::Record(nullptr);
  if (action == "start") done = focus_start(focus, minutes);
  else if (action == "stop") done = focus_stop(focus);
  else if (action == "pause") done = focus_pause(focus);
  else if (action == "resume") done = focus_resume(focus);
  else if (action == "rest") done = focus_rest(focus);
  else if (action != "status") return fail(std::string(kUnknownAction));
  if (!done) return std::unexpected(std::move(done).error());

  const Timer after = focus.timer();
  const Store store = load(focus.companion_dir());
  const std::int64_t now = focus.clock().now_ms();
  const bool running_phase = after.phase == Phase::focus || after.phase == Phase::break_;

  json::Value out = json::Value::object();
  out["phase"] = std::string(name(after.phase));
  out["changed"] = after.phase != before || (running_phase && after.paused());
  out["paused"] = after.paused();
  if (running_phase) {
    const std::int64_t left = after.pausedLeft ? *after.pausedLeft : std::max<std::int64_t>(after.endsAt - now, 0);
    // 754000 ms is 12.566 minutes, times ten 125.66, rounded 126, so 12.6.
    out["minutesLeft"] = std::round(static_cast<double>(left) / kMinute * 10) / 10;
  } else {
    out["minutesLeft"] = nullptr;
  }
  if (after.phase == Phase::idle) {
    out["round"] = nullptr;
  } else {
    // An edited file can hold longEvery 0, which must not reach the modulo below.
    const std::uint32_t set = store.settings.longEvery > 1 ? store.settings.longEvery : 1;
    // In focus `round` counts the rounds before the running one, so it is already a zero-based
    // index; elsewhere the last finished round is included and one comes off, with 0 kept from
    // wrapping. In sets of 4, focus with round 5 is place 2, done with round 4 is place 4.
    const std::uint32_t counted = after.phase == Phase::focus ? after.round : (after.round == 0 ? 0 : after.round - 1);
    out["round"] = fmt::format("第 {} 轮，一组 {} 轮", counted % set + 1, set);
  }
  auto today = store.days.find(clock::local_day(focus.clock(), now));
  out["doneToday"] = today == store.days.end() ? 0 : today->second;
  return out;
}

}  // namespace quimbly::focus
