#include "app/focus_wiring.h"

#include "app/capabilities.h"
#include "app/snapshot.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "companion/runtime/companion.h"
#include "focus/focus.h"
#include "focus_clock/focus_clock.h"
#include "todo/runtime/todos.h"

namespace quimbly::focus_wiring {
namespace {

// What the to-dos reach: the bubble of the chat (none: it cannot open), the focus timer and the voice.
class TodoSurroundings final : public todo::Surroundings {
 public:
  TodoSurroundings(app::App& app, const app::Program& program)
      : program_(program), shell_(app.shell()), chat_(program.chat), offered_(app, program) {}

  Status show(const json::Value& payload, bool focus) const override {
    if (!chat_) return fail("disabled");
    return chat::show(shell_, *chat_, payload, focus);
  }
  bool holds_reminders() const override { return focus::holds_reminders(program_.focus.get()); }
  bool active() const override { return focus::active(program_.focus.get()); }
  void speak(std::string_view text) const override { offered_.speak(text); }

 private:
  const app::Program& program_;
  platform::Shell& shell_;
  const std::shared_ptr<chat::Chat> chat_;
  const capabilities::Offered offered_;
};

// What hears the focus timer's changes: the focus clock shown or hidden, the bubble placed clear of it,
// and the to-dos, which book an ended round.
class FocusListener final : public focus::Listener {
 public:
  FocusListener(app::App& app, const app::Program& program) : app_(app), program_(program) {}

  void sync_clock(bool on) override {
    focus_clock::sync(app_, focus_clock_window(app_, program_), on, focus_clock_surroundings(app_, program_));
  }
  void place_bubble() override { ::quimbly::place_bubble(app_, program_); }
  // The booking waits for the to-do store: never on the event loop's thread, where a page's focus
  // command announces its change.
  void heard(const json::Value& payload) override {
    app_.spawn([&app = app_, payload] {
      if (auto todos = app.state<todo::Todos>()) todo::focus_changed(app.shell(), **todos, payload);
    });
  }

 private:
  app::App& app_;
  const app::Program& program_;
};

}  // namespace

Status setup_todos(app::App& app, const app::Program& program) {
  auto companion = QUIMBLY_TRY(app::companion_of(program));
  platform::Shell& shell = app.shell();
  auto todos = std::make_shared<todo::Todos>(companion->dir(), std::make_shared<TodoSurroundings>(app, program));
  if (!app.manage(todos)) return ok();
  (void)todo::setup(shell, app, todos);
  return ok();
}

Status watch_focus(app::App& app, const app::Program& program) {
  auto companion = QUIMBLY_TRY(app::companion_of(program));
  if (!program.focus) return fail("the focus timer is not made");
  return focus::watch(app.shell(), app, program.focus, companion->dir(), {.chat = program.chat, .tips = program.tips},
                      std::make_shared<FocusListener>(app, program));
}

}  // namespace quimbly::focus_wiring
