// Ends the test when its own end has not come within `bound` (by default twice a process's start: the
// shell's loop runs while WebKit starts its processes and loads and draws the test's pages), so that a
// test that runs the GTK main loop on its thread fails there and then instead of hanging, or going on to
// check what never came.
#pragma once

#include <condition_variable>
#include <mutex>
#include <source_location>
#include <thread>

#include "testing/wait.h"

namespace quimbly::testing {

class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds bound = kStartBound * 2,
                    std::source_location where = std::source_location::current())
      : thread_([this, bound, where] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, bound, [this] { return finished_; })) give_up("the test's end", bound, where);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace quimbly::testing
