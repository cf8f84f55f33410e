// This user's place for scratch files on Linux.
#pragma once

#include "platform/user_temp.h"

namespace quimbly::platform {

// The temporary folder the system names ($TMPDIR, else /tmp; empty when that is no folder) and the
// real user id of this process. Thread-safe.
UserTemp user_temp();

}  // namespace quimbly::platform
