// The reminder switch and the one reminder clock: on exactly while the companion and its reminders are
// on. The companion's settings flip it (`set`); the brain's reminder calls read `on`; every change of a
// reminder rings `alarm`, which wakes the running clock.
//
// Threads: `on` is written with release ordering and read with acquire; the clock is started and
// dropped under the switch's lock, the drop outside it, since dropping waits for a pass under way. The
// caller of `set` and `stop` must not hold anything a pass may need (the windows, the plugs' locks).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "reminders/alarm.h"
#include "reminders/clock.h"

namespace quimbly::reminders {

class Switch {
 public:
  // `clock_plugs` gives what a clock starts with (empty: no clock ever runs); `ready` runs at every turn
  // on, before the clock starts (empty: nothing to make ready), the window the reminders speak through.
  Switch(std::function<ClockPlugs()> clock_plugs, std::function<Status()> ready)
      : clock_plugs_(std::move(clock_plugs)), ready_(std::move(ready)) {}
  ~Switch() { stop(); }
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  // `on` := `turn_on`; when on, `ready` (its error returned, the switch left on) and the clock started
  // unless it runs; when off, the clock stopped. Error also: the clock's start.
  Status set(bool turn_on);

  // Stops the clock for the program's exit; the switch stays as it is (a later `set(true)` starts it).
  void stop();

  // Whether the brain's reminder calls may work.
  std::atomic<bool> on{false};
  // The clock's wake-up; every clock started here takes its channel.
  Alarm alarm;

 private:
  const std::function<ClockPlugs()> clock_plugs_;
  const std::function<Status()> ready_;
  std::mutex mutex_;
  std::unique_ptr<Clock> clock_;  // under the lock; declared after the alarm it rings, so dropped first
};

}  // namespace quimbly::reminders
