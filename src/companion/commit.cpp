/*
 * Replaces the settings file, applies the new record, and undoes both when applying fails. The old
 * content is read first, because the write overwrites it and the way back needs it.
 */
#include "companion/commit.h"

#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/json_files.h"
#include "locale/locale.h"

namespace quimbly::companion {
namespace {

namespace fs = std::filesystem;

// A settings file is far below this; a larger one cannot be the previous record.
constexpr std::uint64_t kMaxSettingsBytes = 4u << 20;

// The previous content: none when there is no file.
Result<std::optional<json::Value>> previous_content(const fs::path& path) {
  std::error_code error;
  // The status is that of the path itself, not of a link's target, so a dangling link counts as
  // present and goes on to the read.
  const auto status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) return fail(locale::t("host.oldSettingsRead"));
  if (!fs::exists(status)) return std::optional<json::Value>{};
  auto text = files::read_bounded(path, kMaxSettingsBytes);
  if (!text) return fail(locale::t("host.oldSettingsRead"));
  auto value = json::parse(*text);
  if (!value) return fail(locale::t("host.oldSettingsBad"));
  return std::optional<json::Value>{std::move(*value)};
}

Status put_back(const fs::path& path, const std::optional<json::Value>& previous) {
  if (previous) return json_files::publish_json(path, *previous);
  std::error_code error;
  // Removing a file that is already gone sets no error, so that counts as put back.
  fs::remove(path, error);
  if (error) return fail(files::os_error(error));
  return ok();
}

}  // namespace

Status commit_configuration(const fs::path& dir, const Settings& next, const Apply& apply, const Apply& restore) {
  const fs::path path = dir / "settings.json";
  const auto previous = QUIMBLY_TRY(previous_content(path));
  QUIMBLY_TRY(json_files::publish_json(path, to_json(next)));
  auto applied = apply();
  if (applied) return ok();
  // Both steps run before either result is tested, so a file that cannot be put back does not keep
  // the old record from being applied again.
  const bool file_back = put_back(path, previous).has_value();
  const bool state_back = restore().has_value();
  if (!file_back || !state_back) return fail(locale::t("host.restoreFailed"));
  return applied;
}

}  // namespace quimbly::companion
