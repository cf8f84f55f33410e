#include "chat/chat.h"

#include "locale/locale.h"
#include "platform/shell.h"

namespace quimbly::chat {

void notify(app::App&, std::string_view, const json::Value&) {}

void add_notifications(brain::hooks::Notifications& table, app::App& app) {
  table.on_every([&app](const std::string& method, const json::Value& params) { notify(app, method, params); });
}

Status ensure(app::App& app) {
  platform::Shell& shell = app.shell();
  if (shell.has_window(kBubbleLabel)) return ok();
  platform::WindowConfig config;
  config.label = std::string(kBubbleLabel);
  config.url = std::string(kBubblePage);
  config.title = locale::t("host.titleChat");
  config.size = {360, 240};
  config.visible = false;
  config.focus = false;
  config.transparent = true;
  config.decorations = false;
  config.resizable = false;
  config.always_on_top = true;
  config.shadow = false;
  return shell.create_window(config);
}

}  // namespace quimbly::chat
