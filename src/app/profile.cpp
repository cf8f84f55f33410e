/*
 * Accepts a data directory only under the expected name and with no symbolic link at the places it
 * guards, and gives a directory without settings its first ones. Both functions use `lstat`, which
 * judges an entry itself and not what it points to.
 */
#include "app/profile.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "core/settings.h"
#include "base/json_files.h"
#include "library/pets.h"
#include "library/store.h"

namespace quimbly::profile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGuardedEntries[] = {"pets", "settings.json", "brain", "library", "inbox"};

// Refuses a symbolic link at `path`; a missing entry passes.
Status refuse_link(const fs::path& path) {
  // `stat` would follow the link, so `S_ISLNK` could not hold and a dangling link would pass as
  // missing.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return ok();
    return fail(files::os_error(errno));
  }
  if (S_ISLNK(info.st_mode)) return fail("试玩数据目录不能指向另一份数据");
  return ok();
}

}  // namespace

Status check(std::string_view identifier, const fs::path& data_dir) {
  if (identifier != window_configuration::kIdentifier) return fail("文件中转集成小样的应用标识不符");
  // A trailing separator leaves an empty last component; look at the folder's own name.
  fs::path dir = data_dir.has_filename() ? data_dir : data_dir.parent_path();
  if (!dir.has_filename() || dir.filename() != identifier) return fail("试玩数据路径不属于试玩版");
  QUIMBLY_TRY(refuse_link(dir));
  for (auto entry : kGuardedEntries) QUIMBLY_TRY(refuse_link(dir / entry));
  return ok();
}

Status seed_first_run(const fs::path& data_dir) {
  struct stat info {};
  // A dangling link counts as existing too, so nothing is written through it.
  if (::lstat((data_dir / "settings.json").c_str(), &info) == 0) return ok();
  if (errno != ENOENT) return fail(files::os_error(errno));

  auto pets = QUIMBLY_TRY(library::list(data_dir));
  std::string active;
  if (!pets.empty()) {
    active = pets.front().id;
  } else {
    auto example = QUIMBLY_TRY(library::store_example(data_dir));
    active = example.pet.id;
  }
  Settings settings;
  settings.activeId = active;
  settings.visible = true;
  // Written last, since this file's presence marks the first run as done.
  return json_files::write_json(data_dir / "settings.json", settings);
}

}  // namespace quimbly::profile
