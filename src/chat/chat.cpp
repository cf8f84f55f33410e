#include "chat/chat.h"

#include "locale/locale.h"

namespace quimbly::chat {

void notify(platform::Shell&, std::string_view, const json::Value&) {}

void add_notifications(brain::hooks::Notifications& table, platform::Shell& shell) {
  table.on_every([&shell](const std::string& method, const json::Value& params) { notify(shell, method, params); });
}

Status ensure(platform::Shell& shell) {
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

void put_bubble_away(platform::Shell& shell, Chat* chat) {
  if (shell.has_window(kBubbleLabel)) (void)shell.hide(kBubbleLabel);
  if (chat != nullptr) {
    std::lock_guard guard(chat->mutex);
    chat->last_bubble.reset();
  }
}

}  // namespace quimbly::chat
