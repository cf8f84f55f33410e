// The data-layout upgrade: the companion's data lives in `brain/shared-v1/` (the companion directory)
// inside the data directory, marked finished by its `migration.json`.
//
// `shared` runs once at start, under an exclusive lock on `brain/migration.lock` that serializes every
// start across processes: a second instance starting at the same moment waits until the first is
// done, then finds the marker. On a fresh installation it builds the companion directory in a staging
// folder and moves it into place only when it is complete, so a crash leaves either nothing at
// `shared-v1` or the whole new layout:
//   brain/migration.lock                    empty, never removed
//   brain/backup-v1-{suffix}/               the (empty) backup of the files of an older layout
//   brain/shared-v1/memory/notebooks.json   the shared memory notebook, empty
//   brain/shared-v1/migration.json          {"backup": "backup-v1-{suffix}", "overflow": 0, "version": 1}
// Staging folders are `.backup-{suffix}` and `.shared-{random}` (6 letters and digits), removed again
// on failure.
//
// The files of the older layout (settings.json, external.json, history.sqlite3, reminders.sqlite3 and
// memory/ directly in brain/) are never changed or removed. Converting them is not done here: when
// any of them is present the upgrade stops with kOlderLayout and builds nothing, so no empty layout
// can hide the user's older data.
//
// Error texts are fixed Chinese texts, not localized, or the file system's own.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quimbly::migrate {

inline constexpr std::string_view kLockFile = "migration.lock";
inline constexpr std::string_view kMarkerFile = "migration.json";
inline constexpr std::string_view kSharedFolder = "shared-v1";

inline constexpr std::string_view kBadMarker = "迁移标记损坏";
inline constexpr std::string_view kUnknownVersion = "未知数据版本";
inline constexpr std::string_view kNotRegular = "需要普通文件：";
inline constexpr std::string_view kOlderLayout = "旧版资料需要升级，但本版本不能转换，原数据保留";

// The companion directory (`brain`/shared-v1), upgraded when needed. Errors: the file system's text;
// "迁移标记损坏" (a marker that is not JSON), "未知数据版本" (its "version" is not the integer 1), the
// file system's text for a `shared-v1` without a readable marker; kNotRegular followed by the path for
// an older file that is not a regular file; kOlderLayout.
Result<std::filesystem::path> shared(const std::filesystem::path& brain);

// Whether `path` is a regular file, without following a final symbolic link: false when nothing is
// there; kNotRegular followed by the path for anything else (a folder, a link, a device); the file
// system's text when it cannot be inspected.
Result<bool> regular(const std::filesystem::path& path);

}  // namespace quimbly::migrate
