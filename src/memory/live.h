// The memory's state for the program's life: its switch, which the companion's settings flip, and the
// last undoable write of the companion, behind its own lock (see recent_write.h).
#pragma once

#include <atomic>
#include <mutex>

#include "memory/recent_write.h"

namespace quimbly::memory {

struct Live {
  // Whether the brain's memory calls (the notebooks, the history search) may work.
  std::atomic<bool> on{false};
  // Held around every use of `last_write`.
  std::mutex last_write_mutex;
  RecentWrite last_write;
};

}  // namespace quimbly::memory
