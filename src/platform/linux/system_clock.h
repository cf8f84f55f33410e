// The system's clock: real time and the local zone of this machine, as the operating system keeps them.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace quimbly::platform::linux_ {

// The process-wide system clock. Thread-safe.
clock::Clock& system_clock();

// The system's real time in whole nanoseconds since the Unix epoch; none when the clock stands before
// the epoch. For stamps that must tell two moments of one millisecond apart.
std::optional<unsigned __int128> unix_time_ns();

// This process's id.
std::uint32_t process_id();

}  // namespace quimbly::platform::linux_
