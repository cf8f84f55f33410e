// The narrow part of the App that a subsystem running a thread of its own takes: the clock, starting a
// thread, sleeping on the clock until the App ends, and waking the sleepers. `App` is one; a subsystem
// that takes this instead of the whole App can run only threads with it.
//
// Threads: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/result.h"

namespace quimbly::app {

class Threads {
 public:
  virtual clock::Clock& clock() const = 0;
  // Starts a background thread running `body`, which waits only through the sleeps below and ends when
  // they answer false. Error: "failed to spawn thread".
  virtual Status start_thread(std::function<void()> body) = 0;
  // Waits `duration` on the clock; false when the App is stopping.
  virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
  // Waits until the clock reaches `deadline_ms` (Unix ms) or `woken()` is true, which is asked under
  // the App's lock: whoever makes it true calls `wake()` afterwards. False when the App is stopping.
  virtual bool sleep_until(std::int64_t deadline_ms, const std::function<bool()>& woken) = 0;
  virtual void wake() = 0;

 protected:
  ~Threads() = default;
};

}  // namespace quimbly::app
