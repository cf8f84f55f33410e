// The holding area in the running program: opened during start-up, the pet window's placement and
// sizing handed to its geometry, and the pointer tracker started.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "core/state.h"
#include "core/threads.h"
#include "file_transfer/lab.h"
#include "file_transfer/staging.h"
#include "file_transfer/tracker.h"
#include "platform/pointer.h"
#include "platform/shell.h"

namespace quimbly::file_transfer {

// Opens the holding area (`open`) in the shell's data and cache folders with the pet size of the
// settings, hands the pet window's placement to it, and starts the pointer tracker among `threads`,
// reading `pointer`; its refits use the settings of `root` (none: the defaults). `shell`, `pointer`,
// `root` and `focus` must outlive the threads. The opened holding area; the caller registers it for
// the commands and clears the staging folder's orphans. Errors: the data folder's, `open`'s and the
// tracker's; they stop start-up.
Result<std::shared_ptr<state::Lab>> setup(app::Threads& threads, platform::Shell& shell, platform::PointerSource& pointer,
                                          State* root, std::uint32_t pet_size, staging::Places places,
                                          const tracker::FocusTimer& focus);

}  // namespace quimbly::file_transfer
