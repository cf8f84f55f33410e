// The one handler of every window's events: it keeps the pet's satellite windows beside it, lets the
// chat panel remember its place, ends a pause of the global shortcuts when the Quimbly window closes or
// loses the focus, and turns every close request into a hide. No window of the program is ever closed
// by the user; the program ends only through the tray's quit item or `quit_app`.
//
// For every event, in order:
//   1. `Neighbours::file_transfer` sees it (the holding area of dropped files looks at every event).
//   2. By window and kind:
//        "pet" moved, resized or rescaled    `place_focus_clock`, then `place_bubble`
//        "bubble" resized or rescaled        `place_bubble`
//        "chat" resized / moved              `chat_remember` / `chat_moved`
//        "quimbly" close request, or focus   shortcuts::resume (its error ignored)
//        lost
//   3. A close request is refused, then by window:
//        "snip-…" (a screen-snip overlay)    `end_snip`; the overlay is not hidden here
//        "pet"                               State::update_settings with `visible` false; on success
//                                            `refresh_pet` (error ignored), which hides the pet; on
//                                            failure settings_failed with the error (the pet stays)
//        any other                           the window is hidden (error ignored); then "quimbly" →
//                                            quimbly_window::hidden (its release is scheduled),
//                                            "chat" → `chat_hidden`, "snipcard" → `dismiss_snip_card`
// Every error is dropped except the pet's failed settings write.
//
// The handler works on the shell, the shortcuts' bindings and the Quimbly window's state, all made before
// it is installed, and hands the rest to its `Neighbours`, which the program implements. The root state
// is asked for when the pet is hidden: the set-up makes it after the handler is installed.
//
// Threads: the shell calls the handler on the main thread, one event at a time. The handler keeps no
// state of its own.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "core/state.h"
#include "platform/shell.h"
#include "quimbly_window/quimbly_window.h"
#include "shortcuts/shortcuts.h"

namespace quimbly::app_events {

// The parts of the program built above the core that the windows' events reach (the table above).
class Neighbours {
 public:
  // The root state, none until the set-up has made it.
  virtual std::shared_ptr<State> root_state() = 0;
  // The root state's refresh: brings the pet window in line with the settings and tells the pages.
  virtual Status refresh_pet() = 0;
  // The holding area of dropped files, which looks at every event.
  virtual void file_transfer(const platform::WindowEvent& event) = 0;
  virtual void place_focus_clock() = 0;
  virtual void place_bubble() = 0;
  virtual void chat_remember() = 0;
  virtual void chat_moved() = 0;
  virtual void chat_hidden() = 0;
  // The screen-snip overlay `label` asked to close.
  virtual void end_snip(std::string_view label) = 0;
  virtual void dismiss_snip_card() = 0;

 protected:
  ~Neighbours() = default;
};

// The parts the handler works on: the shell, the bindings and the Quimbly window's state outlive the
// shell's use of the handler, which keeps its neighbours.
struct Parts {
  platform::Shell& shell;
  shortcuts::Bindings& bindings;
  quimbly_window::Quimbly& quimbly;
  std::shared_ptr<Neighbours> neighbours;
};

// Handles one event as above; sets `event.refuse_close` on every close request.
void handle(const Parts& parts, platform::WindowEvent& event);

// Makes `handle` with `parts` the shell's window-event handler.
void install(Parts parts);

}  // namespace quimbly::app_events
