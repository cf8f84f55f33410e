// Writing a new companion settings record and applying it, with the way back: when applying the new
// record fails, the file is put back as it was and the record in force applied again, so the file and
// the running program never disagree.
#pragma once

#include <filesystem>
#include <functional>

#include "base/result.h"
#include "companion/companion_settings.h"

namespace quimbly::companion {

// An operation that applies a record to the running program (the brain, shortcuts, switches).
using Apply = std::function<Status()>;

// 1. Reads `settings.json` in `dir`: a missing file means there was none; a file that cannot be read:
//    "host.oldSettingsRead"; content that is not JSON: "host.oldSettingsBad" (nothing changed yet). The
//    previous content is kept as parsed JSON; it need not be a valid record.
// 2. Writes `next` there atomically (the writer's error returned, nothing else changed).
// 3. Runs `apply`; success ends here.
// 4. When `apply` fails with e: the file is put back (deleted again when there was none, else the
//    previous JSON value written, pretty and with sorted keys), then `restore` runs. When either of
//    those fails: "host.restoreFailed"; else e.
// The settings in force in memory are left to the caller, who replaces them only after success.
Status commit_configuration(const std::filesystem::path& dir, const Settings& next, const Apply& apply,
                            const Apply& restore);

}  // namespace quimbly::companion
