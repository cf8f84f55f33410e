#include "app_events/app_events.h"

#include "quimbly_window/quimbly_window.h"
#include "shortcuts/shortcuts.h"
#include "core/state.h"
#include "platform/window_labels.h"

namespace quimbly::app_events {
namespace {

using Kind = platform::WindowEventKind;

void call(const std::function<void(app::App&)>& hook, app::App& app) {
  if (hook) hook(app);
}

// The screen-snip overlays are labelled "snip-<generation>-<display>"; "snipcard" is not one.
bool is_snip_overlay(std::string_view label) { return label.size() >= 5 && label.starts_with("snip-"); }

void hide_pet(app::App& app, const Parts& parts, const Hooks& hooks) {
  auto state = app.state<State>();
  if (!state) return;
  auto changed = (*state)->update_settings([](Settings& settings) { settings.visible = false; });
  if (!changed) {
    quimbly_window::settings_failed(app, parts.quimbly, changed.error());
    return;
  }
  if (hooks.refresh) (void)hooks.refresh(app);
}

}  // namespace

void handle(app::App& app, const Parts& parts, const Hooks& hooks, platform::WindowEvent& event) {
  if (hooks.file_transfer) hooks.file_transfer(app, event);

  const std::string& label = event.label;
  const bool placed = event.kind == Kind::moved || event.kind == Kind::resized || event.kind == Kind::scale_factor_changed;
  if (label == window_labels::kPet && placed) {
    call(hooks.place_focus_clock, app);
    call(hooks.place_bubble, app);
  } else if (label == window_labels::kBubble && (event.kind == Kind::resized || event.kind == Kind::scale_factor_changed)) {
    call(hooks.place_bubble, app);
  } else if (label == window_labels::kChat && event.kind == Kind::resized) {
    call(hooks.chat_remember, app);
  } else if (label == window_labels::kChat && event.kind == Kind::moved) {
    call(hooks.chat_moved, app);
  } else if (label == quimbly_window::kLabel &&
             (event.kind == Kind::close_requested || (event.kind == Kind::focus_changed && !event.focused))) {
    // A pause of the shortcuts (the page was recording one) ends at the latest here.
    (void)shortcuts::resume(parts.bindings);
  }
  // A key another program held when the shortcuts were claimed may be free now: the user has moved on.
  if (event.kind == Kind::focus_changed) (void)shortcuts::retry(parts.bindings);

  if (event.kind != Kind::close_requested) return;
  event.refuse_close = true;
  if (is_snip_overlay(label)) {
    if (hooks.end_snip) hooks.end_snip(app, label);
  } else if (label == window_labels::kPet) {
    hide_pet(app, parts, hooks);
  } else {
    (void)app.shell().hide(label);
    if (label == quimbly_window::kLabel) {
      quimbly_window::hidden(app, parts.quimbly);
    } else if (label == window_labels::kChat) {
      call(hooks.chat_hidden, app);
    } else if (label == window_labels::kSnipCard) {
      call(hooks.dismiss_snip_card, app);
    }
  }
}

void install(app::App& app, Parts parts, Hooks hooks) {
  app.shell().set_window_event_handler([&app, parts, hooks = std::move(hooks)](platform::WindowEvent& event) {
    handle(app, parts, hooks, event);
  });
}

}  // namespace quimbly::app_events
