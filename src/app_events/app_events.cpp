/*
 * Dispatches window events by label and kind to the parts of the program that react to them. A
 * close request runs through both chains of branches: for the Quimbly window it first resumes the
 * shortcuts and then hides the window. The installed handler holds its own copy of the parts,
 * which keeps the shared neighbours alive, while the shell, the bindings and the window state are
 * only referenced.
 */
#include "app_events/app_events.h"

#include "platform/window_labels.h"

namespace quimbly::app_events {
namespace {

using Kind = platform::WindowEventKind;

// The screen-snip overlays are labelled "snip-<generation>-<display>"; "snipcard" is not one.
bool is_snip_overlay(std::string_view label) { return label.size() >= 5 && label.starts_with("snip-"); }

// Saves the setting first and leaves the hiding to the refresh, so that the stored visibility and
// the screen do not drift apart. Without a root state there is nothing to save to, and the pet
// stays on screen with its close already refused.
void hide_pet(const Parts& parts) {
  std::shared_ptr<State> state = parts.neighbours->root_state();
  if (!state) return;
  auto changed = state->update_settings([](Settings& settings) { settings.visible = false; });
  if (!changed) {
    quimbly_window::settings_failed(parts.quimbly, changed.error());
    return;
  }
  (void)parts.neighbours->refresh_pet();
}

}  // namespace

void handle(const Parts& parts, platform::WindowEvent& event) {
  Neighbours& neighbours = *parts.neighbours;
  neighbours.file_transfer(event);

  const std::string& label = event.label;
  const bool placed = event.kind == Kind::moved || event.kind == Kind::resized || event.kind == Kind::scale_factor_changed;
  if (label == window_labels::kPet && placed) {
    neighbours.place_focus_clock();
    neighbours.place_bubble();
  } else if (label == window_labels::kBubble && (event.kind == Kind::resized || event.kind == Kind::scale_factor_changed)) {
    neighbours.place_bubble();
  } else if (label == window_labels::kChat && event.kind == Kind::resized) {
    neighbours.chat_remember();
  } else if (label == window_labels::kChat && event.kind == Kind::moved) {
    neighbours.chat_moved();
  } else if (label == quimbly_window::kLabel &&
             (event.kind == Kind::close_requested || (event.kind == Kind::focus_changed && !event.focused))) {
    // A pause of the shortcuts (the page was recording one) ends at the latest here.
    (void)shortcuts::resume(parts.bindings);
  }
  // A key another program held when the shortcuts were claimed may be free now: the user has moved on.
  if (event.kind == Kind::focus_changed) (void)shortcuts::retry(parts.bindings);

  if (event.kind != Kind::close_requested) return;
  // Set before the branches, so a window that none of them names is refused too and merely hidden.
  event.refuse_close = true;
  if (is_snip_overlay(label)) {
    neighbours.end_snip(label);
  } else if (label == window_labels::kPet) {
    hide_pet(parts);
  } else {
    (void)parts.shell.hide(label);
    if (label == quimbly_window::kLabel) {
      quimbly_window::hidden(parts.quimbly);
    } else if (label == window_labels::kChat) {
      neighbours.chat_hidden();
    } else if (label == window_labels::kSnipCard) {
      neighbours.dismiss_snip_card();
    }
  }
}

void install(Parts parts) {
  parts.shell.set_window_event_handler([parts](platform::WindowEvent& event) { handle(parts, event); });
}

}  // namespace quimbly::app_events
