// The desktop's trash the freedesktop.org way, where Linux file managers list trashed files and restore
// them from.
//
// Which trash takes a file depends on the file system it lies on (a rename cannot cross file systems,
// and a trashed file is never copied or deleted instead):
// - the home trash, "<data home>/Trash" ($XDG_DATA_HOME/Trash), for a file on the same file system as
//   that folder;
// - for a file on another file system, that file system's own trash at its mount point <topdir> (the
//   topmost folder above the file on the same file system): "<topdir>/.Trash/<uid>" when "<topdir>/.Trash"
//   is a real folder (not a link) with the sticky bit set, so that users cannot remove each other's
//   trash; otherwise "<topdir>/.Trash-<uid>". A trash folder of our own is made 0700 when missing and
//   refused when it is a link or belongs to another user.
//
// Each trash holds "files/" (the trashed files) and "info/" (one record each), made 0700 when missing.
// A file named N is given the first free name of N, "stem (2).ext", "stem (3).ext", … (the extension
// starts at the last "." unless that is the first character, so ".hidden" becomes ".hidden (2)"). The
// name is reserved by creating "info/<name>.trashinfo" exclusively, so two threads or processes never
// take the same one, holding:
//   [Trash Info]
//   Path=<where the file was, percent-encoded as a URL path>
//   DeletionDate=<local time, YYYY-MM-DDThh:mm:ss>
// Path is absolute in the home trash and relative to <topdir> in a file system's own trash. Then the
// file is renamed to "files/<name>"; it never overwrites anything there. When the rename fails, the
// record is removed again and the file stays where it was.
//
// The folders above the file are resolved (links followed) before Path is written, so Path names the
// place the file really was; the file itself, when a link, is trashed as the link.
//
// Threads: every method may be called from any thread; the object holds nothing but its folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/trash.h"

namespace quimbly::platform::linux_ {

class FreedesktopTrash final : public Trash {
 public:
  // `data_home`: the user's data folder ($XDG_DATA_HOME, else ~/.local/share), none when unknown
  // (every move then fails with kNoTrash).
  explicit FreedesktopTrash(std::optional<std::filesystem::path> data_home);

  // Errors: kNotTrashable for a path without a file name ("", "/", "a/", "." or "..") or whose file name
  // is not valid UTF-8; the system's text when the file or a folder above it is missing or cannot be
  // asked; kNoTrash when there is no data home (or it cannot be asked), or when the trash of the file's
  // file system cannot be found, made or used (or the file is itself a mount point); the system's text
  // when the trash's "files/" or "info/" cannot be made, the record cannot be written, or the rename
  // fails. The file stays where it was on every error.
  Status trash(const std::filesystem::path& path) override;

  // The trash at the mount point `topdir` of a file system other than the home trash's, as described
  // above, made when needed (but not its "files/" and "info/"). `uid` names the folders: this process's
  // user, to whom a folder found there must belong. Error: kNoTrash when neither can be used.
  static Result<std::filesystem::path> topdir_trash(const std::filesystem::path& topdir, uid_t uid);

 private:
  const std::optional<std::filesystem::path> data_home_;
};

}  // namespace quimbly::platform::linux_
