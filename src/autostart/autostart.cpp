/*
 * Switches the desktop's login start on or off and reads it back, replacing the desktop's error
 * text with a localized sentence. The command rows receive the login start as a pointer that may
 * be null, and answer the matching error themselves before calling the functions, which take a
 * reference.
 */
#include "autostart/autostart.h"

#include "locale/locale.h"

namespace quimbly::autostart {

Result<bool> set_login_start(platform::LoginStart& login, bool enabled) {
  // The desktop's own detail stays here; the page gets one sentence.
  auto changed = enabled ? login.enable({std::string(kLoginArgument)}) : login.disable();
  if (!changed) return fail(locale::t("host.loginSet"));
  // If this read fails, the caller gets the read error although the change itself went through.
  return login_start_enabled(login);
}

Result<bool> login_start_enabled(platform::LoginStart& login) {
  auto enabled = login.is_enabled();
  if (!enabled) return fail(locale::t("host.loginRead"));
  return *enabled;
}

Status add_rows(commands::Table& table) {
  using commands::Mode;
  QUIMBLY_TRY(table.add(commands::row(
      "set_login_start", Mode::async,
      [](platform::LoginStart* login, bool enabled) -> Result<bool> {
        if (login == nullptr) return fail(locale::t("host.loginSet"));
        return set_login_start(*login, enabled);
      },
      commands::state_if<platform::LoginStart>, commands::key<bool>("enabled"))));
  return table.add(commands::row(
      "login_start_enabled", Mode::async,
      [](platform::LoginStart* login) -> Result<bool> {
        if (login == nullptr) return fail(locale::t("host.loginRead"));
        return login_start_enabled(*login);
      },
      commands::state_if<platform::LoginStart>));
}

}  // namespace quimbly::autostart
