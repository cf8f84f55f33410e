// The data-layout upgrade: the companion's data lives in `brain/shared-v1/` (the companion directory)
// inside the data directory, marked finished by its `migration.json`.
//
// An older layout kept the companion's data directly in `brain/`: settings.json (with one
// "personality" text for every pet), external.json, history.sqlite3, reminders.sqlite3, and one memory
// notebook per pet in memory/{pet id}/notebooks.txt (guarded by memory/{pet id}/notebooks.lock). The
// current layout has one notebook shared by all pets and one persona text per pet:
//   brain/migration.lock                    empty, never removed
//   brain/backup-v1-{suffix}/               copies of the older files present (same names, notebooks
//                                           under memory/{pet id}/notebooks.txt), plus overflow.json
//                                           when notebook entries did not fit; never removed
//   brain/shared-v1/                        the companion directory:
//     settings.json                         the old settings without "personality", keys sorted
//     external.json, history.sqlite3, reminders.sqlite3   the old files (history: every open topic
//                                           closed, the stored memory texts dropped)
//     personas.json                         {pet id: the old personality} for every pet folder in
//                                           pets/, only when the old settings had a personality
//     memory/notebooks.json                 the shared notebook
//     migration.json                        {"backup": "backup-v1-{suffix}", "overflow": n, "version": 1}
//
// `shared` runs once at start, under an exclusive lock on `brain/migration.lock` that serializes every
// start across processes: a second instance starting at the same moment waits until the first is
// done, then finds the marker. An upgrade first copies the older files into a staging folder
// `.backup-{random}` and renames it to `backup-v1-{random}`; it then builds the new layout in a
// staging folder `.shared-{random}` from that backup and renames it to `shared-v1` only when it is
// complete. So a crash at any moment leaves either nothing at `shared-v1` (the next start upgrades
// again, from the beginning, into a new backup) or the whole new layout. The older files in `brain/`
// are only read, never changed or removed. Staging folders are removed on failure; one left by a crash
// stays and disturbs nothing.
//
// The shared notebook: the old notebooks are merged newest first (by modification time; equal times
// by pet id), each book from its last entry to its first, an entry already met in the same book
// dropped. The user book holds at most 2000 characters, the notes book 2200 (entries joined with the
// three-character separator); an entry that does not fit goes to the backup's overflow.json as
// {"book": 0 user / 1 notes, "content", "pet"}, so nothing of the old notebooks is lost. The books are
// then reversed: least recently changed notebook first, each notebook's entries in their own order.
//
// The old settings must read as a companion settings record once "personality" is taken out; the
// reader refuses keys it does not know, so such a file stops the upgrade ("host.upgradeSettingsKept") with every
// old file untouched rather than silently losing a key in the new layout.
//
// Every error is one message in the current language (a failed step's text inside the upgrade's own
// message is in that language too), but for the file system's and the database's own texts.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace quimbly::companion::migrate {

inline constexpr std::string_view kLockFile = "migration.lock";
inline constexpr std::string_view kMarkerFile = "migration.json";
inline constexpr std::string_view kSharedFolder = "shared-v1";
inline constexpr std::string_view kOverflowFile = "overflow.json";
inline constexpr std::string_view kPersonasFile = "personas.json";

// The room of the shared notebook's books, in characters.
inline constexpr std::size_t kUserBookLimit = 2000;
inline constexpr std::size_t kNotesBookLimit = 2200;

// The companion directory (`brain`/shared-v1), upgraded when needed. When `shared-v1` exists it is
// used as it is when its marker has "version" 1; without a marker, an empty folder is removed and the
// upgrade runs as on a first start, and a folder with files in it is taken as the new layout and given
// the marker {"backup": null, "overflow": 0, "version": 1} (a first start cut short by something that
// made the folder, or a marker removed by hand, must not keep the program from starting). Errors, in
// the current language (the companion opens in the session's), each naming the file or folder and
// what the user can do:
//   - when `shared-v1` exists: "host.layoutNotFolder" (it is no folder); "host.markerUnreadable" (the
//     marker cannot be read, with the system's text); "host.markerDamaged" (not JSON);
//     "host.markerVersion" (its "version" is not the integer 1); "host.layoutUnwritable" (the marker
//     cannot be written, or the empty folder removed). Nothing is backed up or built.
//   - while backing up (the backup staging folder is removed again): the file system's text;
//     "host.upgradeNotRegular" with the path for an old file, notebook or notebook lock that is
//     something else than a regular file; "host.upgradeMemoryFolder" (the old memory is not a folder;
//     a link counts as not a folder); "host.upgradeMemoryItem" (something in it is not a folder);
//     "host.upgradePetId" (a folder name there is not UTF-8); a database copy's errors.
//   - while building: "host.upgradeFailed" with the backup folder's full path and the step's text (the
//     database's text, "host.oldNotebookBad", "host.upgradeOldSettings", "host.upgradeSettingsKept",
//     the outside-tool configuration's ("host.toolsBroken"), the reminders database's, the file
//     system's). The backup folder stays.
Result<std::filesystem::path> shared(const std::filesystem::path& brain);

// Whether `path` is a regular file, without following a final symbolic link: false when nothing is
// there; "host.upgradeNotRegular" with the path for anything else (a folder, a link, a device); the file
// system's text when it cannot be inspected.
Result<bool> regular(const std::filesystem::path& path);

// A consistent copy of the SQLite database `source` (opened read-only) into `destination` (created
// when missing) through SQLite's online backup, 100 pages a step with no pause and no retry: a step
// that finds the database busy or locked fails with that error. The copy is then opened again and
// must pass "PRAGMA integrity_check", else "host.upgradeIntegrity". Errors: SQLite's texts.
Status database_copy(const std::filesystem::path& source, const std::filesystem::path& destination);

namespace detail {
// Test seam: called with the name of each point the upgrade passes, in this order:
//   "backup-copied"    the old files are copied into the backup staging folder, the notebooks not yet
//   "backup-done"      the backup folder has its final name
//   "history-closed"   the staged history has its topics closed
//   "overflow-written" overflow.json is in the backup folder (only when something overflowed)
//   "marker-written"   the staged layout is complete, not yet renamed
//   "finished"         `shared-v1` is in place, the lock still held
// Set it only while no upgrade runs; nullptr removes it.
void set_point_hook(std::function<void(std::string_view point)> hook);
}  // namespace detail

}  // namespace quimbly::companion::migrate
