// The user's permission switches: four kinds of access the user can switch off in the program itself,
// whatever the desktop allows: "accessibility" (reading other applications' selected text and pasting
// into them), "screen" (screen capture), "appData" (files of other applications) and "localNetwork".
// Other subsystems ask `is_enabled` before they use the access.
//
// The switches live in "permissions.json" in the companion directory (the data directory's
// "brain/shared-v1/", made when first written), are read once and kept in the managed `Permissions`,
// and change only through `set_permission_enabled`, which tells every page ("permissions-changed").
// A change made to the file by hand while the program runs is seen at the next start.
//
// Reading the file: an object whose keys "accessibility", "screen", "appData", "localNetwork" are
// booleans; a missing key is on, another key is skipped. A key given twice, a value that is not a
// boolean, text that is not JSON or not an object, anything but white space after it, a file larger
// than kMaxFileBytes or one that cannot be read makes the whole file count as all four on. Writing:
// all four keys in that order, pretty-printed, atomically.
//
// Threads: every function may be called from any thread. The cache's mutex serializes the first read
// of the file and every update of the cache; `set_permission_enabled` takes it only to read and to
// store, not while writing the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/clock.h"
#include "core/commands.h"
#include "core/state.h"
#include "platform/access.h"
#include "platform/programs.h"
#include "platform/page_channel.h"

namespace quimbly::permissions {

// The event that hands every page the permissions anew after a change.
inline constexpr std::string_view kChangedEvent = "permissions-changed";

inline constexpr std::string_view kFileName = "permissions.json";
inline constexpr std::uintmax_t kMaxFileBytes = 64 * 1024;
// Two openings of the desktop's settings closer together than this start the settings program once.
inline constexpr std::int64_t kOpenIntervalMs = 1000;
// What the pages are told they run on; the pages of this desktop are the program's own.
inline constexpr std::string_view kPlatform = "linux";

// The user's switches, all on by default.
struct PermissionPrefs {
  bool accessibility = true;
  bool screen = true;
  bool appData = true;
  bool localNetwork = true;
  bool operator==(const PermissionPrefs&) const = default;
};
json::Record to_json(const PermissionPrefs& prefs);

// What the desktop says, each "granted", "denied" or "on_demand": accessibility "granted" when the
// accessibility bus answers, screen "granted" when the session lets the program capture the screen,
// appData and localNetwork always "on_demand".
struct OsStatus {
  std::string accessibility;
  std::string screen;
  std::string appData = "on_demand";
  std::string localNetwork = "on_demand";
  bool operator==(const OsStatus&) const = default;
};
json::Record to_json(const OsStatus& status);

// The answer of the status commands and the payload of "permissions-changed": keys platform, prefs, os.
struct PermissionSnapshot {
  std::string platform{kPlatform};
  PermissionPrefs prefs;
  OsStatus os;
  bool operator==(const PermissionSnapshot&) const = default;
};
json::Record to_json(const PermissionSnapshot& snapshot);

// The managed state: the cached switches (empty until first read) and the time of the last opening of
// the desktop's settings.
class Permissions {
 public:
  std::optional<PermissionPrefs> cached() const;

 private:
  friend PermissionPrefs load_prefs(Permissions& permissions, const State* state);
  friend Result<PermissionSnapshot> set_permission_enabled(Permissions& permissions, const State* state,
                                                           platform::Access& access, platform::PageChannel& pages,
                                                           std::string_view kind, bool enabled);
  friend Status open_os_settings(Permissions& permissions, clock::Clock& clock, platform::Access& access,
                                 platform::Programs& programs, std::string_view kind);

  mutable std::mutex mutex_;
  std::optional<PermissionPrefs> cached_;
  std::atomic<std::int64_t> last_open_ms_{0};  // Unix ms; 0: never
};

// "<data dir>/brain/shared-v1/permissions.json".
std::filesystem::path prefs_path(const std::filesystem::path& data_dir);

// The switches in `path` (rules above); all four on when the file cannot be read or is rejected.
PermissionPrefs read_disk(const std::filesystem::path& path);

// The switches: the cached ones, else the file's, cached. `state` is the root state, null while the
// setup hook has not made it yet: the data directory is not known then, all four are on and nothing is
// cached, so the file is still read once it is known.
PermissionPrefs load_prefs(Permissions& permissions, const State* state);

// The switch `kind` names; true for any other name.
bool is_enabled(Permissions& permissions, const State* state, std::string_view kind);

// What the desktop says now.
OsStatus os_status(platform::Access& access);

// The switches and the desktop's answers. Changes nothing.
PermissionSnapshot status(Permissions& permissions, const State* state, platform::Access& access);

// Sets switch `kind` to `enabled`, writes all four to the file (once the data directory is known),
// caches them, and sends "permissions-changed" to every page with the snapshot it returns. Errors:
// "host.unknownAction" for a kind outside the four; the write's own text (json_files::write_json's, or
// the system's when the companion directory cannot be made); in both cases nothing changes and nothing
// is sent.
Result<PermissionSnapshot> set_permission_enabled(Permissions& permissions, const State* state,
                                                  platform::Access& access, platform::PageChannel& pages,
                                                  std::string_view kind, bool enabled);

// Opens the desktop's settings for `kind` with its own settings program (one argument, no shell),
// without waiting for it. An opening less than kOpenIntervalMs after the previous one (on `clock`)
// succeeds and does nothing; the time is taken before the kind is looked at, so a refused kind counts
// too. Errors: "host.unknownAction" for a kind outside the four; "host.noSystemSettings" when the
// desktop has no settings program for it or it cannot be started.
Status open_os_settings(Permissions& permissions, clock::Clock& clock, platform::Access& access,
                        platform::Programs& programs, std::string_view kind);

// The synchronous rows "permissions_status", "set_permission_enabled" (`kind`, `enabled`),
// "open_permission_settings" (`kind`), "screen_preferences" (the "screen" settings),
// "selection_preferences" (the "accessibility" settings) and "screen_access" (whether the session lets
// the program capture the screen), on the managed `Permissions`, platform::Access and
// platform::Programs and the root state once it is made. Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::permissions
