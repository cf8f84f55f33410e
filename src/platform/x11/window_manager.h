// What the window manager publishes on the root window, read on a given connection (its lock held by
// the caller): the top-level windows, each window's application, the active one. For this folder's own
// sources only.
#pragma once

#include <optional>
#include <vector>

#include "platform/applications.h"
#include "platform/x11/connection.h"

namespace quimbly::platform::x11 {

// The application of a top-level window: its process (_NET_WM_PID) and its stable name
// (_GTK_APPLICATION_ID, else the class of WM_CLASS).
std::optional<Application> application_of(::Display* display, Window window);
// The application of the active window (_NET_ACTIVE_WINDOW).
std::optional<Application> frontmost_on(::Display* display);
// The top-level windows the window manager lists (_NET_CLIENT_LIST).
std::vector<Window> client_windows(::Display* display);
// A top-level window of process `pid`.
std::optional<Window> window_of(::Display* display, Pid pid);

}  // namespace quimbly::platform::x11
