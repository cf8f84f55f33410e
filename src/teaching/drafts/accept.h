// Accepting a received draft into its pet's layer.
//
// A stored draft is only as trustworthy as the data directory: anything running as the user can change
// a draft folder after intake. So accepting checks the stored draft again as intake checked the package
// (each action against the contract, its image a plain relative path read inside the draft's folder
// with no link on the way, its strip valid for its frame count, an edit package drawn from the pet's
// current revision, the merged layer) before anything is copied into the pet's folder: when any check
// fails, the pet's folder is as it was.
//
// Holds the pet's teaching lock (pet_lock.h) from reading the current layer to saving the new one, so a
// change of the same pet made at the same time is never lost. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "teaching/records.h"

namespace quimbly::teaching {

// Makes the draft `id` part of its pet's layer and deletes the draft; returns the saved version (its
// summary the draft's). In this order, the first failure ends it:
//   load_draft's; check_source_version's ("host.replaceStale"); the archive's (the pet must exist);
//   for each action in name order: check_action's, "host.pkgAssetPath", "<path>：<text>" when a link or a
//   file stands on the way inside the draft, library::bounded's, validate_strip's;
//   merge's (replacements, removals, the layer checks)
// and only then the system's texts of making `assets/` and `versions/` in the pet's custom folder and of
// writing the strips there ("assets/<16 hex>.<png|webp>", a file already there kept), the archive's
// save, and the system's text of deleting the draft's folder (the new layer is current by then).
Result<Version> accept_draft(const std::filesystem::path& data_dir, std::string_view id, const clock::Clock& clock);

}  // namespace quimbly::teaching
