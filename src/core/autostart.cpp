/*
 * Answers the page's questions about starting at login by going through the managed
 * `platform::LoginStart`. Both handlers turn a missing object or a platform failure into one
 * localized sentence, and the setter finishes by calling the reader.
 */
#include "core/autostart.h"

#include "locale/locale.h"
#include "platform/login_start.h"

namespace quimbly::autostart {

Result<bool> set_login_start(app::App& app, bool enabled) {
  auto login = app.state<platform::LoginStart>();
  if (!login) return fail(locale::t("host.loginSet"));
  // The desktop's own detail stays here; the page gets one sentence.
  auto changed = enabled ? (*login)->enable({std::string(kLoginArgument)}) : (*login)->disable();
  if (!changed) return fail(locale::t("host.loginSet"));
  // The answer is read back from the platform rather than echoed from `enabled`, so a change that
  // did not take effect shows as the old value. If this read fails, the page gets the
  // `host.loginRead` text although the change call succeeded.
  return login_start_enabled(app);
}

Result<bool> login_start_enabled(app::App& app) {
  auto login = app.state<platform::LoginStart>();
  if (!login) return fail(locale::t("host.loginRead"));
  auto enabled = (*login)->is_enabled();
  if (!enabled) return fail(locale::t("host.loginRead"));
  return *enabled;
}

Status add_rows(commands::Table& table) {
  using commands::Mode;
  QUIMBLY_TRY(table.add(commands::row(
      "set_login_start", Mode::async, [](app::App& app, bool enabled) { return set_login_start(app, enabled); },
      commands::app, commands::key<bool>("enabled"))));
  return table.add(commands::row(
      "login_start_enabled", Mode::async, [](app::App& app) { return login_start_enabled(app); }, commands::app));
}

}  // namespace quimbly::autostart
