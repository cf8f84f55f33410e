#include "platform/linux/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/percent.h"
#include "base/utf8.h"

namespace quimbly::platform::linux_ {
namespace {

namespace fs = std::filesystem;

// Where a file goes: the trash folder, and the mount point its record's Path is relative to (none for
// the home trash, whose Paths are absolute).
struct Place {
  fs::path trash;
  std::optional<fs::path> topdir;
};

// The device `folder` lies on, or would lie on once made: its own when it exists, else that of its
// nearest existing ancestor (links followed, as a made folder would be reached through them). None
// when no ancestor can be asked.
std::optional<dev_t> device_where(fs::path folder) {
  folder = folder.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  for (;;) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) return info.st_dev;
    if ((errno != ENOENT && errno != ENOTDIR) || folder == folder.parent_path()) return std::nullopt;
    folder = folder.parent_path();
  }
}

// The mount point of the file system of `folder` (resolved, on `device`): the topmost folder above it
// on the same device.
fs::path mount_point(fs::path folder, dev_t device) {
  for (;;) {
    const fs::path parent = folder.parent_path();
    struct stat info {};
    if (parent == folder || ::stat(parent.c_str(), &info) != 0 || info.st_dev != device) return folder;
    folder = parent;
  }
}

// Makes `folder` 0700 when missing. Error: the system's text.
Status folder_made(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(files::os_error(errno));
  return ok();
}

// The home trash, made when missing (its data home with the usual permissions, the trash itself 0700).
Result<fs::path> home_trash(const fs::path& data_home) {
  std::error_code error;
  fs::create_directories(data_home, error);
  const fs::path trash = data_home / "Trash";
  struct stat info {};
  if (error || !folder_made(trash) || ::stat(trash.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail(std::string(kNoTrash));
  }
  return trash;
}

// The `n`th name tried for a file named `name`: the name itself, then "stem (n).ext". A leading "."
// starts no extension, so ".hidden" becomes ".hidden (2)".
std::string candidate_name(std::string_view name, int n) {
  if (n == 1) return std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// Now in local time, as a record's DeletionDate.
std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  ::localtime_r(&now, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(text, length);
}

// Renames `from` to `to` unless something is at `to` (EEXIST then), so that nothing in the trash is
// ever replaced. Where the file system cannot rename that way, a plain rename follows the check for a
// free name the caller made just before. 0 or the errno value.
int rename_new_or_errno(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Moves `from` (named `name`) into `trash` under the first free name, with a record saying `recorded`.
// Errors: the system's texts.
Status move_in(const fs::path& from, const std::string& name, const fs::path& trash, std::string_view recorded) {
  const fs::path files_folder = trash / "files";
  const fs::path info_folder = trash / "info";
  if (auto made = folder_made(files_folder); !made) return made;
  if (auto made = folder_made(info_folder); !made) return made;
  const std::string record =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", percent::encoded_path(recorded), deletion_date());
  for (int n = 1;; ++n) {
    const std::string candidate = candidate_name(name, n);
    const fs::path target = files_folder / candidate;
    // A file without its record (left by a program that stopped halfway) still holds its name.
    struct stat taken {};
    if (::lstat(target.c_str(), &taken) == 0) continue;
    if (errno != ENOENT) return fail(files::os_error(errno));
    // The record made exclusively is what reserves the name against every other trashing program.
    const fs::path info = info_folder / (candidate + ".trashinfo");
    files::Descriptor reserved(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!reserved.is_open()) {
      if (errno == EEXIST) continue;
      return fail(files::os_error(errno));
    }
    Status written = files::write_all(reserved.get(), record);
    if (written) written = reserved.close();
    if (!written) {
      ::unlink(info.c_str());
      return written;
    }
    const int error = rename_new_or_errno(from, target);
    if (error == 0) return ok();
    ::unlink(info.c_str());
    if (error != EEXIST) return fail(files::os_error(error));
  }
}

}  // namespace

FreedesktopTrash::FreedesktopTrash(std::optional<std::filesystem::path> data_home) : data_home_(std::move(data_home)) {}

Status FreedesktopTrash::trash(const std::filesystem::path& path) {
  const fs::path last = path.filename();
  if (last.empty() || last == "." || last == "..") return fail(std::string(kNotTrashable));
  const std::string name = last.string();
  if (!utf8::is_valid(name)) return fail(std::string(kNotTrashable));

  // The folders above are resolved, so that Path says where the file really is and the walk up to the
  // mount point follows the real folders; the file itself stays as it is (a link is trashed as a link).
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return fail(files::os_error(error));
  const fs::path folder = fs::canonical(absolute.parent_path(), error);
  if (error) return fail(files::os_error(error));
  const fs::path from = folder / name;
  struct stat file {};
  if (::lstat(from.c_str(), &file) != 0) return fail(files::os_error(errno));

  if (!data_home_) return fail(std::string(kNoTrash));
  const std::optional<dev_t> home_device = device_where(*data_home_ / "Trash");
  if (!home_device) return fail(std::string(kNoTrash));
  Place place;
  if (*home_device == file.st_dev) {
    place.trash = QUIMBLY_TRY(home_trash(*data_home_));
  } else {
    // A mount point itself cannot leave its place; anything else lies on its folder's file system.
    struct stat above {};
    if (::stat(folder.c_str(), &above) != 0 || above.st_dev != file.st_dev) return fail(std::string(kNoTrash));
    place.topdir = mount_point(folder, file.st_dev);
    place.trash = QUIMBLY_TRY(topdir_trash(*place.topdir, ::getuid()));
  }
  const fs::path recorded = place.topdir ? from.lexically_relative(*place.topdir) : from;
  return move_in(from, name, place.trash, recorded.string());
}

Result<std::filesystem::path> FreedesktopTrash::topdir_trash(const std::filesystem::path& topdir, uid_t uid) {
  const std::string user = std::to_string(uid);
  // The shared trash counts only as a real folder with the sticky bit, where no user can remove or
  // replace another's folder.
  const fs::path shared = topdir / ".Trash";
  struct stat info {};
  if (::lstat(shared.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 &&
      files::private_folder(shared / user)) {
    return shared / user;
  }
  const fs::path own = topdir / (".Trash-" + user);
  if (files::private_folder(own)) return own;
  return fail(std::string(kNoTrash));
}

}  // namespace quimbly::platform::linux_
