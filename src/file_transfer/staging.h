// Copies of dropped files that lie where they will not stay: the staging folder.
//
// A file dropped on the pet from a temporary place (the system's temporary folders, the user's runtime
// folder, a folder an archive manager or a browser extracted it into, another application's drag
// folder) or from inside a sandboxed application's data (Flatpak's ~/.var/app/<id>, Snap's
// ~/snap/<name>) would vanish or stay out of reach; the holding area keeps a copy of its own instead,
// one subfolder of the staging folder per copy, named "<t>-<p>-<n>" (lower-case hexadecimal: the time in
// nanoseconds since 1970 at millisecond precision, the process id, a sequence number of this process)
// with the file under its own name.
// Files in sandboxed applications' data may also be refused outright by the user's "appData" switch.
//
// Folders and files above 200 MiB are never copied: they are held where they lie when readable.
//
// Threads: every function may run on any thread; a copy of 200 MiB takes its time, so drops are
// prepared away from the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace quimbly::file_transfer::staging {

inline constexpr std::uint64_t kMaxCopyBytes = 209'715'200;  // 200 MiB, still copied

// The places the staging decisions look at, taken from the environment once.
struct Places {
  std::filesystem::path home;       // $HOME; empty when unset
  std::filesystem::path cache_dir;  // $XDG_CACHE_HOME, else ~/.cache; empty without either
  // The temporary folders: /tmp, /var/tmp, $TMPDIR and $XDG_RUNTIME_DIR (those set).
  std::vector<std::filesystem::path> temporary;
};

// The sequence number of the next copy, shared by the whole process.
extern std::atomic<std::uint64_t> SEQ;

// Inside a sandboxed application's data: $HOME/.var/app/<id>/… or $HOME/snap/<name>/…, or the same
// under any /home/<user>.
bool is_app_container(const std::filesystem::path& path, const Places& places);

// Whether a dropped file should be copied before it is held: under /tmp, /var/tmp, $TMPDIR or
// $XDG_RUNTIME_DIR (whole components: /tmpfoo is not /tmp); in a folder an archive manager extracted
// it into (a ".fr-…" folder of the cache folder); below a "temp" component followed by "drag" (any
// case); or inside a sandboxed application's data.
bool needs_staging(const std::filesystem::path& path, const Places& places);

enum class Readability { readable, denied, failed };
// Whether the file can be opened for reading (a folder: listed), links followed.
Readability is_readable(const std::filesystem::path& path);

// The canonical path; else the canonical parent with the file name; else the path as given.
std::filesystem::path canonical_or_self(const std::filesystem::path& path);

// The outcome of one drop.
struct DropPrepared {
  std::vector<std::string> paths;  // in the dropped order: each the dropped path or its copy
  std::uint32_t denied = 0;        // refused by the system
  std::uint32_t app_data_off = 0;  // refused because the "appData" switch is off
  bool operator==(const DropPrepared&) const = default;
};

// Prepares the dropped paths for holding: refused, handed on, or copied into `staged_dir`. A path that
// vanished meanwhile is left out without a count; a failed copy leaves no subfolder behind.
DropPrepared prepare_drop_with_policy(const std::filesystem::path& staged_dir, const std::vector<std::string>& dropped,
                                      bool app_data_allowed, const Places& places, const clock::Clock& clock);

// Copies `source` into a new subfolder of `staged_dir`: a copy-on-write clone where the file system
// allows it, else the bytes. Errors: the system's, with the subfolder removed again.
Result<std::filesystem::path> stage_copy(const std::filesystem::path& staged_dir, const std::filesystem::path& source,
                                         const clock::Clock& clock);

// Deletes the subfolders (direct children of the staging folder) that hold any of `paths`; paths
// elsewhere, or lying directly in the staging folder, are left alone. Errors are ignored.
void discard_staged(const std::filesystem::path& staged_dir, const std::vector<std::string>& paths);

// Deletes every subfolder of the staging folder that none of `referenced` lies in, except those this
// process made (it may be copying into them while this runs). Files directly in the folder stay.
void cleanup_orphans(const std::filesystem::path& staged_dir, const std::vector<std::string>& referenced);

}  // namespace quimbly::file_transfer::staging
