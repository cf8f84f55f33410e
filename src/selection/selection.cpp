/*
 * Keeps one process-wide atomic counter; starting or voiding a read adds one, so a read begun
 * earlier can tell that its number has passed.
 */
#include "selection/selection.h"

#include <atomic>

namespace quimbly::selection {
namespace {

std::atomic<std::uint64_t>& current() {
  static std::atomic<std::uint64_t> value{0};
  return value;
}

}  // namespace

std::uint64_t generation() { return current().load(std::memory_order_acquire); }

void void_pending_reads() { current().fetch_add(1, std::memory_order_acq_rel); }

std::uint64_t begin_read() { return current().fetch_add(1, std::memory_order_acq_rel) + 1; }

}  // namespace quimbly::selection
