/*
 * Makes the clipboard history and the translation, keeps each as a member of the program and
 * registers it with the App. Small adapters stand between features: the chat asks about the
 * history's panel through one, and translation opens the chat panel's translations through the
 * other. The bridge and the chat must be made before either function runs, and translation needs
 * the companion, the tips, the root state and the chat panel besides.
 */
#include "app/clipboard_wiring.h"

#include <tuple>

#include "chat/chat.h"
#include "chat/tips.h"
#include "chat_window/chat_window.h"
#include "clipboard/panel/panel.h"
#include "clipboard/recognition/recognition.h"
#include "clipboard/recording/capture_thread.h"
#include "companion/runtime/companion.h"
#include "companion/settings_view.h"
#include "core/state.h"
#include "host/brain_calls.h"
#include "native/bridge.h"
#include "ocr/ocr.h"
#include "permissions/permissions.h"
#include "translation/translation.h"

namespace quimbly::clipboard_wiring {
namespace {

// The clipboard history's panel as the chat's bubble sees it. The history is held weakly: it ends when
// the App drops it, whatever holds the chat; once it has ended no panel is open.
class HistoryPanel final : public chat::ClipboardPanel {
 public:
  explicit HistoryPanel(const std::shared_ptr<clipboard::Clipboard>& history) : history_(history) {}
  bool active() const override {
    auto history = history_.lock();
    return history && clipboard::panel::active(*history);
  }
  bool centered() const override {
    auto history = history_.lock();
    return history && clipboard::panel::centered(*history);
  }
  void keep_underlay(bool focusable) override {
    if (auto history = history_.lock()) clipboard::panel::keep_underlay(*history, focusable);
  }

 private:
  const std::weak_ptr<clipboard::Clipboard> history_;
};

// The chat panel's translations view for translation, which comes before the panel in the layers.
class ChatTranslationsView final : public translation::TranslationsView {
 public:
  ChatTranslationsView(app::App& app, chat_window::ChatWindow& panel) : app_(app), panel_(panel) {}
  Status open_translations() override { return chat_window::open_translations(panel_); }
  Status toggle_translations() override { return chat_window::toggle_translations(panel_); }

 private:
  app::App& app_;
  chat_window::ChatWindow& panel_;
};

}  // namespace

Status open_history(app::App& app, app::Program& program, const std::filesystem::path& data_dir) {
  const ocr::Recognizer recognizer(program.text_recognition);
  auto history = clipboard::open(app, app.shell(), *program.bridge, data_dir);
  // Offered before `start`, so the capture thread has the text recognition from its first copied
  // picture.
  if (recognizer.available()) {
    clipboard::recognition::offer_to(*history, std::make_shared<clipboard::recognition::Worker>(app, recognizer, *history));
  }
  // A failure returns here, before the chat, the program or the App has been given the history.
  QUIMBLY_TRY(clipboard::start(app, history));
  program.chat->attach_panel(std::make_shared<HistoryPanel>(history));
  program.clipboard = history;
  // The move comes last because it leaves `history` empty, and the lines above still need it.
  app.manage(std::move(history));
  return ok();
}

Status watch_copy_twice(app::App& app, app::Program& program) {
  if (program.translation) return ok();
  std::shared_ptr<native::Bridge> bridge = program.bridge;
  auto companion = QUIMBLY_TRY(app::companion_of(program));
  // The settings view here and the brain calls below are the same companion object seen through
  // two interfaces; each pointer shares its ownership.
  std::shared_ptr<companion::SettingsView> settings = companion;
  std::shared_ptr<companion::Folder> folder = companion->folder();
  std::shared_ptr<host::BrainCalls> calls = companion;
  std::shared_ptr<chat::Chat> chat = program.chat;
  std::shared_ptr<tips::Tips> tips = program.tips;
  if (!tips) return fail("the tips are not made");
  std::shared_ptr<permissions::Permissions> permissions = program.permissions;
  auto state = QUIMBLY_TRY(app::root_of(program));
  std::shared_ptr<chat_window::ChatWindow> panel = program.chat_window;
  auto view = std::make_shared<ChatTranslationsView>(app, *panel);
  // What it holds lives as long as it does.
  auto keep = std::make_tuple(bridge, settings, folder, calls, chat, tips, permissions, state, panel, view);
  // Translation is given the objects themselves, not their owners, so the deleter carries the
  // tuple. When the last owner lets go, `delete gone` runs while everything in the tuple still
  // lives, and the tuple is released only afterwards, with the deleter. Anything new passed here
  // by dereferencing a shared pointer belongs in `keep` too; the App and its shell are not in it
  // and must outlive the translation.
  std::shared_ptr<translation::Translation> translation(
      new translation::Translation(app, app.shell(), *bridge, *settings, *folder, *calls, *chat, *tips, *permissions,
                                   *state, *view),
      [keep](translation::Translation* gone) { delete gone; });
  program.translation = translation;
  app.manage(translation);
  return translation->watch_copy_twice();
}

}  // namespace quimbly::clipboard_wiring
