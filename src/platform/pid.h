// A process of the desktop session, as the session's parts name the application they act on.
#pragma once

#include <cstdint>

namespace quimbly::platform {

// A process identifier; 0 means none.
using Pid = std::int64_t;

}  // namespace quimbly::platform
