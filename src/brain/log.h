// The brain log: one timestamped line per entry in `brain.log` of a log folder, rotated by size.
//
// The brain link writes its own events here ("ready 42 ms", "restart in 2s") and one category per line
// of the brain's error output; a few other features append their diagnostic lines to the same file.
// Never write a key, a secret or a line of the brain's own output here: only fixed messages and counts.
//
// Threading: every function may be called from any thread. One process-wide lock serialises all
// writes, whatever the folder, so lines are whole and rotation never interleaves with an append.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "platform/linux/system_clock.h"

namespace quimbly::brain {

// Size at which `brain.log` is moved to `brain.1.log` before the next line is written.
inline constexpr std::uintmax_t kLogRotateBytes = 262144;

// Appends "<unix ms> <message>\n" to `<dir>/brain.log` in one write. Creates `dir` with its missing
// parents first; when `brain.log` is already kLogRotateBytes or longer it is renamed to `brain.1.log`
// (replacing an older one). The time is the clock's, 0 before 1970. The message is written as given,
// neither escaped nor cut. Never fails: every error (folder, rename, open, write) is swallowed, and an
// empty `dir` writes nothing.
void log(const std::filesystem::path& dir, std::string_view message, const clock::Clock& clock = platform::linux_::system_clock());

// The category logged for one line of the brain's error output, by case-sensitive substring tests in
// this order: "runtime: out of memory" ("out of memory"), "runtime: panic" ("panic"), "runtime: error"
// ("error" or "Error"), otherwise "runtime: diagnostic" (empty lines included).
std::string_view error_output_category(std::string_view line);

}  // namespace quimbly::brain
