#include "app/focus_wiring.h"

#include "app/snapshot.h"
#include "companion/runtime/companion.h"
#include "focus/focus.h"
#include "focus_clock/focus_clock.h"
#include "todo/runtime/todos.h"

namespace quimbly::focus_wiring {
namespace {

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
    app_.spawn([&shell = app_.shell(), todos = program_.todos, payload] {
      if (todos) todo::focus_changed(shell, *todos, payload);
    });
  }

 private:
  app::App& app_;
  const app::Program& program_;
};

}  // namespace

Status watch_focus(app::App& app, const app::Program& program) {
  auto companion = QUIMBLY_TRY(app::companion_of(program));
  if (!program.focus) return fail("the focus timer is not made");
  return focus::watch(app.shell(), app, program.focus, companion->dir(), {.chat = program.chat, .tips = program.tips},
                      std::make_shared<FocusListener>(app, program));
}

}  // namespace quimbly::focus_wiring
