#include "desktop/reveal.h"

#include <system_error>

#include "locale/locale.h"

namespace quimbly::desktop {
namespace fs = std::filesystem;

Status open_folder(platform::FileManager& files, const fs::path& path) {
  std::error_code error;
  if (path.empty() || !fs::is_directory(path, error)) return fail(locale::t("files.moved"));
  fs::path absolute = fs::absolute(path, error).lexically_normal();
  if (error) return fail(locale::t("files.moved"));
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return files.open_folder(absolute);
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
  return files.open_folder(absolute.parent_path());
}

}  // namespace quimbly::desktop
