// The part of the application handle a subsystem needs to run work off its caller's thread: its clock,
// starting a named loop, the waits that end when the program stops, and the worker pool. A subsystem that starts a thread or
// sleeps takes this instead of the whole App; the App is one (core/app.h), tests may hand their own.
//
// Threads: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/clock.h"
#include "base/result.h"

namespace quimbly::app {

class Threads {
 public:
  virtual clock::Clock& clock() const = 0;

  // Starts a background thread running `body`. The body should wait only through `sleep_for` /
  // `sleep_until` and end when they answer false. Error: "failed to spawn thread".
  virtual Status start_thread(std::function<void()> body) = 0;

  // Waits `duration` / until the clock reaches `deadline_ms` (Unix ms). False when the program is
  // stopping (the caller should end).
  virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
  virtual bool sleep_until(std::int64_t deadline_ms) = 0;
  // The same, also ending when `woken()` is true; whoever makes it true calls `wake()` afterwards.
  virtual bool sleep_until(std::int64_t deadline_ms, const std::function<bool()>& woken) = 0;
  virtual void wake() = 0;
  virtual bool is_stopping() const = 0;

  // Runs `task` on the worker pool, detached; dropped unrun while the program is stopping.
  virtual void spawn(std::move_only_function<void()> task) = 0;

 protected:
  Threads() = default;
  ~Threads() = default;
  Threads(const Threads&) = default;
  Threads& operator=(const Threads&) = default;
};

}  // namespace quimbly::app
