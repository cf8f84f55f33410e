// The pet's teaching history as the saved-action archive keeps it, and the check that an edit package
// was drawn from the pet's current revision: an edit made from an older revision could redraw pictures
// the user has changed since, so it is refused and the agent asked for a fresh edit instruction.
//
// Both read the archive through `archive::current`, which takes the archive's lock for its read (and
// builds the pet's archive file the first time, as every archive operation does); neither takes a lock
// of its own, so a caller must not hold the archive's lock around them. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "teaching/records.h"

namespace quimbly::teaching {

// The pet's history: `current` is the archive's revision, `versions` is empty (the archive keeps no list
// of versions; older data directories' lists are read with `legacy_history`). Errors: the archive's.
Result<History> history(const std::filesystem::path& data_dir, std::string_view pet_id, const clock::Clock& clock);

namespace replacements {

// Passes an ordinary package (no "replaceActions") without reading anything. An edit package must carry a
// "baseVersion" equal to the current revision of the pet its "petId" names. Errors: `history`'s, as they
// are; "host.replaceStale" (localized) for a missing or other "baseVersion".
Status check_source_version(const std::filesystem::path& data_dir, const Teaching& package, const clock::Clock& clock);

}  // namespace replacements
}  // namespace quimbly::teaching
