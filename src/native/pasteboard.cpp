/*
 * Defines two program-wide globals: a mutex and an atomic starting at -1.
 */
#include "native/pasteboard.h"

namespace quimbly::selection {

std::mutex CLIPBOARD;

}  // namespace quimbly::selection

namespace quimbly::copy_twice {

std::atomic<std::int64_t> OWN_WRITE{-1};

}  // namespace quimbly::copy_twice
