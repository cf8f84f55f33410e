#include "desktop/reveal.h"

#include <system_error>

#include "locale/locale.h"

namespace quimbly::desktop {
namespace fs = std::filesystem;
namespace {

// Opens `folder`; a desktop without a file manager is told in the user's words, with the folder, so
// that the user can still find it.
Status open_in_file_manager(platform::FileManager& files, const fs::path& folder) {
  Status opened = files.open_folder(folder);
  if (!opened && opened.error() == platform::kNoFileManager) {
    return fail(locale::tf("files.noFileManager", {{"folder", folder.string()}}));
  }
  return opened;
}

}  // namespace

Status open_folder(platform::FileManager& files, const fs::path& path) {
  std::error_code error;
  if (path.empty() || !fs::is_directory(path, error)) return fail(locale::t("files.moved"));
  fs::path absolute = fs::absolute(path, error).lexically_normal();
  if (error) return fail(locale::t("files.moved"));
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return open_in_file_manager(files, absolute);
}

Status reveal_file(platform::FileManager& files, std::string_view path) {
  std::error_code error;
  const fs::path item(path);
  if (path.empty()) return fail(locale::t("files.moved"));
  (void)fs::status(item, error);
  if (error) return fail(locale::t("files.moved"));
  fs::path absolute = fs::absolute(item, error);
  if (error) return fail(locale::t("files.moved"));
  absolute = absolute.lexically_normal();
  // "a/b/" names the folder b: its holder is a, not b.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return open_in_file_manager(files, absolute.parent_path());
}

}  // namespace quimbly::desktop
