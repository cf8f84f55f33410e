/*
 * Turns presses of the global shortcuts into calls on the program's subsystems. `make_bindings`
 * builds one actions object over the App and the program, hands it to the bindings, keeps the
 * bindings as a program member and registers the same object with the App. The actions read the
 * program's members at the moment of the press, so a member filled in after this wiring is still
 * found.
 */
#include "app/shortcuts_wiring.h"

#include "app/snapshot.h"
#include "chat/chat.h"
#include "chat_window/chat_window.h"
#include "clipboard/panel/panel.h"
#include "quimbly_window/quimbly_window.h"
#include "screen/snip.h"
#include "shortcuts/shortcuts.h"
#include "translation/translation.h"

namespace quimbly::shortcuts_wiring {
namespace {

// What the global shortcuts do: the subsystems that carry each out, each when it is there.
class ShortcutActions final : public shortcuts::Actions {
 public:
  ShortcutActions(app::App& app, const app::Program& program) : app_(app), program_(program) {}

  void panel() override {
    tip_used(app_, program_, "panel");
    (void)chat_window::toggle(*program_.chat_window);
  }
  void vision() override { program_.snips->start(); }
  void chat_snip() override { program_.snips->start_for_chat_from_shortcut(); }
  void panel_off() override { (void)chat_window::say_switched_off(app_.shell(), program_.chat.get(), app_.clock()); }
  void translate() override {
    // Without the translation member the press does nothing.
    if (program_.translation) program_.translation->translate_shortcut();
  }
  void clipboard() override {
    // Recorded ahead of the check below, so the press counts as a use even when there is no
    // clipboard history.
    tip_used(app_, program_, "clipboard");
    if (program_.clipboard) {
      (void)clipboard::panel::toggle({.desk = app_.shell(), .clipboard = *program_.clipboard, .chat = *program_.chat});
    }
  }
  // The Quimbly window's shortcuts say which keys another program holds.
  void held_changed(const json::Value& held) override {
    (void)app_.shell().emit_to(quimbly_window::kLabel, shortcuts::kHeldEvent, json::Record(held));
  }

 private:
  // Both are held by reference and must outlive this object.
  app::App& app_;
  const app::Program& program_;
};

}  // namespace

void make_bindings(app::App& app, app::Program& program) {
  program.bindings =
      std::make_shared<shortcuts::Bindings>(app.global_shortcuts(), std::make_shared<ShortcutActions>(app, program));
  app.manage(program.bindings);
}

}  // namespace quimbly::shortcuts_wiring
