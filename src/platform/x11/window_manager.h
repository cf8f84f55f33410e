// What the window manager publishes on the root window, read on a given connection (its lock held by
// the caller): the top-level windows, each window's application, the active one. For this folder's own
// sources only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/applications.h"
#include "platform/x11/connection.h"

namespace quimbly::platform::x11 {

// The stable name a window gives its application: _GTK_APPLICATION_ID (the desktop entry id), else the
// class of WM_CLASS (else its instance); empty when it gives none.
std::string application_id_of(::Display* display, Window window);
// The application of a top-level window: its process (_NET_WM_PID) and its stable name
// (`application_id_of`).
std::optional<Application> application_of(::Display* display, Window window);
// The application of any window of a program, such as the hidden one that owns a selection, by the id
// `application_of` gives that program's top-level windows: the window's own name, else the name of
// its client leader (WM_CLIENT_LEADER, which toolkits point at a window that names the program), else
// the name of a listed top-level window of the same process (_NET_WM_PID of the window or its leader).
// Empty when none of these tells.
std::string owning_application_id(::Display* display, Window window);
// The application of any window of a program by the name its listed top-level windows give it, as
// `Applications` names them: through the process of the window (or of its client leader). A GTK
// program's hidden windows carry its class, its top-level windows its application id. Empty when no
// process is named or the process lists no window.
std::string listed_application_id(::Display* display, Window window);
// The application of the active window (_NET_ACTIVE_WINDOW).
std::optional<Application> frontmost_on(::Display* display);
// The top-level windows the window manager lists (_NET_CLIENT_LIST).
std::vector<Window> client_windows(::Display* display);
// A top-level window of process `pid`.
std::optional<Window> window_of(::Display* display, Pid pid);

}  // namespace quimbly::platform::x11
