// Received teaching packages and the drafts they become.
//
// A teaching package is a folder with a manifest `teaching.json` and the strips of its new actions.
// Agents deliver one through the inbox, or the user picks one to import; both call `intake`, which checks
// the package against the teaching contract and the pet's current layer, copies it into a draft folder
// `drafts/<id>/` (layout: teaching/folders.h) and remembers the draft's actions in the pet's saved-action
// archive. The draft waits there until the user accepts it (accept.h) or discards it.
//
// A draft's id is "<Unix seconds>-<first 8 hex digits of the SHA-256 of the manifest's bytes>": the same
// manifest delivered twice in one second gets one id, and only the first of the two becomes a draft.
// Intake builds the draft in a staging folder of its own, `drafts/.<id>.<random>`, and renames it to
// `drafts/<id>` in one step when it is whole, so a draft is complete or absent and two intakes never
// write into or delete each other's staging. Names in `drafts/` that begin with "." are never drafts;
// staging folders an interrupted intake left behind are removed at start (`remove_staging`).
//
// Errors are texts for the user: localized keys in the current locale at the moment of failure, the
// system's texts, and the fixed texts of the readers named below.
//
// Any thread. Intake only reads the pet's layer (under the archive's lock, for each archive step); it
// takes no lock of its own: each intake works in its own staging folder.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "teaching/records.h"

namespace quimbly::teaching {

// Largest manifest a package may hold: 262,144 bytes (exactly that many pass). Read bounded: a larger
// file is refused without being read whole.
inline constexpr std::uint64_t kMaxManifestBytes = 262'144;

// Takes the package folder `package` in as a draft of its pet and returns the draft. In this order, the
// first failure ends it:
//   the system's text                    the folder cannot be resolved (links followed)
//   "host.trickNoJson"                   no readable `teaching.json` in it (a link counts as the file
//                                        it leads to)
//   "host.trickJsonInside"               `teaching.json` is a link that leads out of the package folder
//   "host.trickJsonBig"                  the manifest is over kMaxManifestBytes
//   "host.trickJsonFormat" {e}           it does not read as a manifest (records.h)
//   "host.trickNotOurs"                  "kind" is not "pet-teaching" or "schemaVersion" not 1
//   "host.trickSummary"                  the summary is blank after trimming, or longer than the
//                                        contract's max_summary characters (untrimmed)
//   "host.trickNoPet" {id}               the library has no such pet
//   "host.trickNoChange"                 no action, no rule and nothing removed
//   check_source_version's               an edit package not drawn from the pet's current revision
// Then, in the staging folder, for each action in name order:
//   check_action's; "host.pkgAssetPath" (its image is no plain relative path);
//   "<image>：<system's text>" (the image does not resolve); "host.trickImageInside" (it resolves,
//   links followed, outside the package folder); library::bounded's with the contract's max_image_bytes;
//   validate_strip's. The strip is copied as "actions/<name>.<png|webp>".
// Then merge's against the pet's current layer (the archive's errors first); "host.ruleNotPlan" {id} for
// the first package rule that is not a plan rule of the merged layer (a package may bring only a learned
// action's double-click, random or daily rules); the writers' texts; the system's text of the final
// rename (a draft of the same id exists). A failure in the staging folder removes it whole. Last, the
// archive's error of remembering the draft (the draft then stays), and `draft`'s.
Result<Draft> intake(const std::filesystem::path& data_dir, const std::filesystem::path& package,
                     const clock::Clock& clock);

// The stored draft `id` as the pages see it, its preview merged with the pet's layer now. Errors:
// load_draft's, the archive's, merge's.
Result<Draft> draft(const std::filesystem::path& data_dir, std::string_view id, const clock::Clock& clock);

// Every stored draft that builds, oldest first (by receivedAt; those of one second in listing order).
// Entries that begin with ".", whose names are not UTF-8, or that do not build (not a draft, unreadable,
// no longer merging with the pet's layer) are left out. Never fails: no `drafts/` gives none.
std::vector<Draft> drafts(const std::filesystem::path& data_dir, const clock::Clock& clock);

// Remembers the draft's actions in the pet's archive (they stay as saved actions), then deletes the
// draft's folder. Errors: remember_draft's (nothing deleted; an id that names no draft fails here), the
// system's text of the deletion.
Status discard(const std::filesystem::path& data_dir, std::string_view id, const clock::Clock& clock);

// Discards (`discard`) every stored draft whose manifest names the pet `pet_id`, also those that no longer
// merge with its layer, as the pet is being removed. Failures are skipped.
void discard_pet_drafts(const std::filesystem::path& data_dir, std::string_view pet_id, const clock::Clock& clock);

// Removes the staging folders in `drafts/` (names beginning with "."), which only an intake cut short
// leaves behind. Run at start, before any intake can run. Failures are ignored.
void remove_staging(const std::filesystem::path& data_dir);

}  // namespace quimbly::teaching
