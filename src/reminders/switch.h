// The reminder switch and the one reminder clock: on exactly while the companion and its reminders are
// on. The companion's settings flip it (`set`); the brain's reminder calls read `on`; every change of a
// reminder rings `alarm`, which wakes the running clock.
//
// Threads: `on` is written with release ordering and read with acquire; the clock is started and
// dropped under the switch's lock, the drop outside it, since dropping waits for a pass under way. The
// caller of `set` and `stop` must not hold anything a pass may need (the windows, the recipient's
// locks).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/result.h"
#include "reminders/alarm.h"
#include "reminders/clock.h"

namespace quimbly::reminders {

class Switch {
 public:
  // Every clock started here runs on `clock` over the reminders of `companion_dir`, delivers to
  // `recipient` (made ready at every turn on, before the clock starts) and starts task runs through
  // `tasks` (none: no task runs start).
  Switch(clock::Clock& clock, std::filesystem::path companion_dir, std::unique_ptr<Recipient> recipient,
         std::unique_ptr<TaskDispatcher> tasks = nullptr)
      : clock_(&clock),
        companion_dir_(std::move(companion_dir)),
        recipient_(std::move(recipient)),
        tasks_(std::move(tasks)) {}
  // A switch that runs no clock: turning it on only makes `recipient` ready.
  explicit Switch(std::unique_ptr<Recipient> recipient) : recipient_(std::move(recipient)) {}
  ~Switch() { stop(); }
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  // `on` := `turn_on`; when on, the recipient made ready (its error returned, the switch left on) and
  // the clock started unless it runs; when off, the clock stopped. Error also: the clock's start.
  Status set(bool turn_on);

  // Stops the clock for the program's exit; the switch stays as it is (a later `set(true)` starts it).
  void stop();

  // Whether the brain's reminder calls may work.
  std::atomic<bool> on{false};
  // The clock's wake-up; every clock started here takes its channel.
  Alarm alarm;

 private:
  clock::Clock* const clock_ = nullptr;  // none: no clock ever runs
  const std::filesystem::path companion_dir_;
  const std::unique_ptr<Recipient> recipient_;  // never null
  const std::unique_ptr<TaskDispatcher> tasks_;
  std::mutex mutex_;
  // Under the lock; declared after the alarm it rings and what it works with, so dropped first.
  std::unique_ptr<Clock> running_;
};

}  // namespace quimbly::reminders
