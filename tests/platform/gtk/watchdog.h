// Ends a shell's loop with status 99 when the test's own end has not come within `bound` (by default twice
// the wait bound), so a test that runs the GTK main loop on its thread fails instead of hanging.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/gtk/shell.h"
#include "testing/wait.h"

namespace quimbly::testing {

struct Watchdog {
  platform::gtk::Shell& shell;
  std::chrono::milliseconds bound = kWaitBound * 2;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread thread{[this] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, bound, [this] { return finished; })) shell.exit(99);
  }};
  ~Watchdog() {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    done.notify_all();
    thread.join();
  }
};

}  // namespace quimbly::testing
