/*
 * Carries window events from the core's handler to the parts built above it, by handing the
 * handler an adapter whose methods look up the part concerned in the program record at each call.
 */
#include "app/app_events_wiring.h"

#include "app/phone_wiring.h"
#include "app/snapshot.h"
#include "app_events/app_events.h"
#include "chat_window/chat_window.h"
#include "focus_clock/focus_clock.h"
#include "screen/snip.h"
#include "snip_card/snip_card.h"

namespace quimbly::app_events_wiring {
namespace {

// Where the windows' events go beyond the handler: the program's parts built above the core, each when
// it is there.
class WindowNeighbours final : public app_events::Neighbours {
 public:
  // Keeps references only, and the handler shares ownership of this object, so `app` and `program`
  // must outlive it.
  WindowNeighbours(app::App& app, const app::Program& program) : app_(app), program_(program) {}

  // Empty once the root state is gone, as `lock` does not keep it alive between events.
  std::shared_ptr<State> root_state() override { return program_.root.lock(); }
  Status refresh_pet() override { return refresh(app_, program_); }
  void file_transfer(const platform::WindowEvent& event) override { phone_wiring::on_window_event(app_, program_, event); }
  void place_focus_clock() override {
    (void)focus_clock::place(focus_clock_window(app_, program_), *focus_clock_surroundings(app_, program_));
  }
  // Unqualified, the name would find this method, which takes no arguments, and not compile.
  void place_bubble() override { ::quimbly::place_bubble(app_, program_); }
  void chat_remember() override { on_chat_window(&chat_window::remember); }
  void chat_moved() override { on_chat_window(&chat_window::moved); }
  void chat_hidden() override { on_chat_window(&chat_window::hidden); }
  // With no snips present the event is dropped.
  void end_snip(std::string_view label) override {
    if (program_.snips) program_.snips->close_requested(label);
  }
  void dismiss_snip_card() override {
    if (program_.cards) program_.cards->dismiss();
  }

 private:
  // The chat panel's window events act on its state.
  void on_chat_window(void (*act)(chat_window::ChatWindow&)) { act(*program_.chat_window); }

  app::App& app_;
  const app::Program& program_;
};

}  // namespace

// `bindings` and `quimbly` must be set by now, as they are dereferenced here; `snips` and `cards`
// may be filled in later.
void install(app::App& app, const app::Program& program) {
  app_events::install({.shell = app.shell(),
                       .bindings = *program.bindings,
                       .quimbly = *program.quimbly,
                       .neighbours = std::make_shared<WindowNeighbours>(app, program)});
}

}  // namespace quimbly::app_events_wiring
