// Loading a pet's archive, building it the first time from what the pet already has.
//
// When `custom/action-library.json` exists (anything at that path) it is read and returned as it is,
// unchecked against the pet's files. Otherwise the archive is built and written, in this order, each
// action merged by identity so that the first step that meets an action keeps its createdAt and summary:
//   1. the pet's nine base-action rows, cut from its sprite sheet as PNG strips (originals, createdAt 0);
//   2. its sleep strip, or for the sample pet "pimsy" without one the packed sample sleep strip, as the
//      "sleep" original with the sample sleep action's label, durations and loop frames;
//   3. every version of the legacy history (teaching::legacy_history) and every custom/versions/<n>.json
//      it does not list, in ascending revision order (used, createdAt the version's acceptedAt);
//   4. the pending drafts of the pet (not used, createdAt their receivedAt);
//   5. the current layer (the legacy history's current version), whose actions are then repointed at
//      their strips under assets/.
// Only strip files under assets/ are written before the archive file itself, so a build that fails or is
// cut off at any point is simply done again, whole, by the next load. Legacy files are only read.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "teaching/archive/archive.h"

namespace quimbly::teaching::archive::migration {

// The packed sample sleep strip (resources::find): 16 frames of 192 × 208 in one row, PNG.
inline constexpr std::string_view kSampleSleepPath = "resources/teaching/sample-sleep.png";

// The sleep action every pet's "sleep" original is saved with: label "睡觉", 16 durations, loop frames
// 5 to 12.
CustomAction sample_sleep_action();

// The pet's collection. The caller holds `lock()`. `clock` dates the actions found only in the current
// layer. Errors: the pet's read errors (library::read_pet), the archive's read and parse texts, the
// legacy history's, a version layer's read and parse texts, "host.pkgAssetPath", "host.pkgFileSize",
// "host.pkgOutside" (a link on the way to the sheet or the sleep strip), the strip checks', the image
// decoder's and encoder's, "The sprite sheet of <w> × <h> is too small for the row of "<name>", which
// needs <w> × <h>" (fixed text), the writers'. Nothing but strips is written then.
Result<Collection> load(const std::filesystem::path& data_dir, std::string_view pet_id, const clock::Clock& clock);

}  // namespace quimbly::teaching::archive::migration
