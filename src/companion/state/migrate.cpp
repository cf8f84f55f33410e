#include "companion/state/migrate.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/json_files.h"
#include "base/random.h"
#include "memory/books.h"

namespace quimbly::migrate {
namespace {

namespace fs = std::filesystem;

// The files of the older layout, directly in brain/.
constexpr std::string_view kOlderFiles[] = {"settings.json", "external.json", "history.sqlite3", "reminders.sqlite3"};

Status make_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(files::os_error(error));
  return ok();
}

// Removes a staging folder with everything in it; a failure leaves it for nobody to clean.
void remove_staging(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// A new empty folder `brain`/<prefix><6 letters and digits>. Error: the system's text.
Result<fs::path> staging_folder(const fs::path& brain, std::string_view prefix) {
  for (;;) {
    fs::path folder = brain / (std::string(prefix) + random::alphanumeric(6));
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return fail(files::os_error(errno));
  }
}

Status move_folder(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) return fail(files::os_error(error));
  return ok();
}

// The finished layout's marker: "version" must be the integer 1.
Status check_marker(const fs::path& shared) {
  auto text = QUIMBLY_TRY(files::read(shared / kMarkerFile));
  auto marker = json::parse(text);
  if (!marker) return fail(std::string(kBadMarker));
  const json::Value* version = marker->is_object() && marker->contains("version") ? &(*marker)["version"] : nullptr;
  if (version == nullptr || !version->is_number_integer() || *version != 1) return fail(std::string(kUnknownVersion));
  return ok();
}

// Whether anything of the older layout is in `brain`.
Result<bool> has_older_layout(const fs::path& brain) {
  for (auto name : kOlderFiles) {
    if (QUIMBLY_TRY(regular(brain / name))) return true;
  }
  std::error_code error;
  return fs::exists(brain / "memory", error);
}

// Steps of a fresh installation: an empty backup folder, then the new layout in a staging folder,
// moved into place complete.
Status build_fresh(const fs::path& brain) {
  auto backup_staging = QUIMBLY_TRY(staging_folder(brain, ".backup-"));
  const std::string suffix = backup_staging.filename().string().substr(std::string_view(".backup-").size());
  const std::string backup_name = "backup-v1-" + suffix;
  if (auto moved = move_folder(backup_staging, brain / backup_name); !moved) {
    remove_staging(backup_staging);
    return moved;
  }

  auto shared_staging = QUIMBLY_TRY(staging_folder(brain, ".shared-"));
  auto built = [&]() -> Status {
    QUIMBLY_TRY(make_folders(shared_staging / "memory"));
    QUIMBLY_TRY(json_files::write_json(shared_staging / memory::books::kFile, to_json(memory::books::Books{})));
    json::Record marker = json::Record::object();
    marker["backup"] = backup_name;
    marker["overflow"] = 0;
    marker["version"] = 1;
    QUIMBLY_TRY(json_files::write_json(shared_staging / kMarkerFile, marker));
    return move_folder(shared_staging, brain / kSharedFolder);
  }();
  if (!built) {
    remove_staging(shared_staging);
    return fail("共享资料迁移失败，原数据保留。备份位于 " + (brain / backup_name).string() + "。" + built.error());
  }
  return ok();
}

}  // namespace

Result<bool> regular(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return fail(files::os_error(errno));
  }
  if (S_ISREG(info.st_mode)) return true;
  return fail(std::string(kNotRegular) + path.string());
}

Result<fs::path> shared(const fs::path& brain) {
  QUIMBLY_TRY(make_folders(brain));
  // Held until this function returns, whatever the outcome; closing the file releases it.
  auto lock = QUIMBLY_TRY(files::lock_exclusive(brain / kLockFile));
  const fs::path shared = brain / kSharedFolder;
  std::error_code error;
  if (fs::exists(shared, error)) {
    QUIMBLY_TRY(check_marker(shared));
    return shared;
  }
  if (QUIMBLY_TRY(has_older_layout(brain))) return fail(std::string(kOlderLayout));
  QUIMBLY_TRY(build_fresh(brain));
  return shared;
}

}  // namespace quimbly::migrate
