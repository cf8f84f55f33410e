// The system's clock: real time and the local zone of this machine. One implementation for every POSIX
// system, so it lives beside the interfaces.
#pragma once

#include "base/clock.h"

namespace quimbly::platform {

// The process-wide system clock. Thread-safe.
clock::Clock& system_clock();

}  // namespace quimbly::platform
