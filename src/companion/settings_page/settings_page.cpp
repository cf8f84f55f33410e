/*
 * Answers small page commands from the companion's settings in memory and changes one field of
 * them, the translation target. Reading takes no configuration lock here, while the change holds
 * it from the copy to the event, so two changes cannot overwrite each other. `add_rows` ties these
 * functions to their command names.
 */
#include "companion/settings_page/settings_page.h"

#include <mutex>

#include "base/json_files.h"
#include "base/utf8.h"
#include "locale/locale.h"
#include "usage/usage.h"

namespace quimbly::companion::settings_page {
namespace {

using runtime::Companion;

constexpr std::size_t kMaxTargetCharacters = 60;

}  // namespace

std::string app_language(const Companion& companion) {
  return std::string(locale::resolve(companion.settings().language));
}

Status set_translation_partner(platform::PageChannel& pages, Companion& companion, std::string_view target) {
  const std::string trimmed(utf8::trim(target));
  // Length is judged after trimming: 60 characters with spaces around them pass, 61 fail, and so
  // does a text of spaces alone.
  if (trimmed.empty() || utf8::count(trimmed) > kMaxTargetCharacters) return fail(locale::t("host.settingsSave"));
  // A save holds this lock while it tests keys, which can take minutes: answer at once instead of
  // leaving the command thread (and every page) waiting for it.
  std::unique_lock configuration(companion.configuration(), std::try_to_lock);
  if (!configuration.owns_lock()) return fail(locale::t("host.settingsBusy"));
  Settings copy = companion.settings();
  // With "English" in force, " English " ends here, with no file written and no event sent.
  if (copy.translation_target == trimmed) return ok();
  copy.translation_target = trimmed;
  // The file comes before the memory: a failed write returns here, and the old target stays in
  // force.
  QUIMBLY_TRY(json_files::publish_json(companion.dir() / runtime::kSettingsFile, to_json(copy)));
  // Built before `copy` is moved away, because the event still needs the record.
  const json::Record record = to_json(copy);
  companion.replace_settings(std::move(copy));
  (void)pages.emit_all(runtime::kSettingsEvent, record);
  return ok();
}

Status add_rows(commands::Table& table) {
  using commands::Mode;
  QUIMBLY_TRY(table.add(commands::row(
      "app_language", Mode::sync, [](Companion& companion) -> Result<std::string> { return app_language(companion); },
      commands::state<Companion>)));
  QUIMBLY_TRY(table.add(commands::row(
      "companion_settings", Mode::sync, [](Companion& companion) -> Result<Settings> { return companion.settings(); },
      commands::state<Companion>)));
  QUIMBLY_TRY(table.add(commands::row(
      "companion_usage", Mode::sync,
      [](clock::Clock& clock, Companion& companion) { return usage::companion_usage(companion.dir(), clock); },
      commands::clock, commands::state<Companion>)));
  // The sources after the lambda supply its parameters in order: pages, companion, then the
  // "target" text.
  QUIMBLY_TRY(table.add(commands::row(
      "set_translation_partner", Mode::sync,
      [](platform::PageChannel& pages, Companion& companion, std::string target) {
        return set_translation_partner(pages, companion, target);
      },
      commands::pages, commands::state<Companion>, commands::key<std::string>("target"))));
  return ok();
}

}  // namespace quimbly::companion::settings_page
