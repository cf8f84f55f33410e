// The one handler of every window's events: it keeps the pet's satellite windows beside it, lets the
// chat panel remember its place, ends a pause of the global shortcuts when the Quimbly window closes or
// loses the focus, and turns every close request into a hide. No window of the program is ever closed
// by the user; the program ends only through the tray's quit item or `quit_app`.
//
// For every event, in order:
//   1. `Hooks::file_transfer` sees it (the holding area of dropped files looks at every event).
//   2. By window and kind:
//        "pet" moved, resized or rescaled    `place_focus_clock`, then `place_bubble`
//        "bubble" resized or rescaled        `place_bubble`
//        "chat" resized / moved              `chat_remember` / `chat_moved`
//        "quimbly" close request, or focus   shortcuts::resume (its error ignored)
//        lost
//   3. A close request is refused, then by window:
//        "snip-…" (a screen-snip overlay)    `end_snip`; the overlay is not hidden here
//        "pet"                               State::update_settings with `visible` false; on success
//                                            `refresh` (error ignored), which hides the pet; on
//                                            failure settings_failed with the error (the pet stays)
//        any other                           the window is hidden (error ignored); then "quimbly" →
//                                            quimbly_window::hidden (its release is scheduled),
//                                            "chat" → `chat_hidden`, "snipcard" → `dismiss_snip_card`
// Every error is dropped except the pet's failed settings write. An empty hook does nothing.
//
// The handler works on the shortcuts' bindings and the Quimbly window's state, both registered before it
// is installed. The root state is looked up when the pet is hidden: the setup hook makes it after the
// handler is installed. The App is kept for the Quimbly window's threads.
//
// Threads: the shell calls the handler on the main thread, one event at a time. The handler keeps no
// state of its own.
#pragma once

#include <functional>
#include <string_view>

#include "base/result.h"
#include "core/app.h"
#include "platform/shell.h"
#include "quimbly_window/quimbly_window.h"
#include "shortcuts/shortcuts.h"

namespace quimbly::app_events {

// What the handler calls in the parts of the program built above the core.
struct Hooks {
  // The root state's refresh: brings the pet window in line with the settings and tells the pages.
  std::function<Status(app::App&)> refresh;
  std::function<void(app::App&, const platform::WindowEvent&)> file_transfer;
  std::function<void(app::App&)> place_focus_clock;
  std::function<void(app::App&)> place_bubble;
  std::function<void(app::App&)> chat_remember;
  std::function<void(app::App&)> chat_moved;
  std::function<void(app::App&)> chat_hidden;
  std::function<void(app::App&, std::string_view label)> end_snip;  // the overlay asked to close
  std::function<void(app::App&)> dismiss_snip_card;
};

// The parts the handler works on; each outlives the shell's use of the handler.
struct Parts {
  shortcuts::Bindings& bindings;
  quimbly_window::Quimbly& quimbly;
};

// Handles one event as above; sets `event.refuse_close` on every close request.
void handle(app::App& app, const Parts& parts, const Hooks& hooks, platform::WindowEvent& event);

// Makes `handle` with `parts` and `hooks` the shell's window-event handler. `app` outlives the shell's
// use of it.
void install(app::App& app, Parts parts, Hooks hooks);

}  // namespace quimbly::app_events
