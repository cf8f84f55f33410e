// The narrow part of the App that a subsystem starting threads or waiting needs: a background thread
// and a wait on the program's clock that ends early when the program stops. The App is one; tests give
// their own (a thread run at once or kept for later, a wait noted instead of slept).
#pragma once

#include <chrono>
#include <functional>

#include "base/result.h"

namespace quimbly::app {

class Threads {
 public:
  virtual ~Threads() = default;
  // Starts a background thread running `body`. Error: "failed to spawn thread".
  virtual Status start_thread(std::function<void()> body) = 0;
  // Waits `duration` on the program's clock. False when the program is stopping (the caller should end).
  virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
};

}  // namespace quimbly::app
