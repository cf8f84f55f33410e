// Slices of the window shell handed together, for a part that needs these and nothing else of the
// shell. Each is made from the interfaces it names, or from a whole shell, which is all of them (that
// conversion is implicit, so a caller holding the shell hands it as it is).
//
// The slices are borrowed: whoever hands them keeps the shell alive for as long as the part uses them.
// They are plain values, copied freely.
#pragma once

#include "platform/displays.h"
#include "platform/event_loop.h"
#include "platform/page_channel.h"
#include "platform/shell.h"
#include "platform/windows.h"

namespace quimbly::platform {

// Windows placed on the displays (moved, sized, kept on a screen).
struct WindowsAndDisplays {
  WindowsAndDisplays(Windows& windows_in, Displays& displays_in) : windows(&windows_in), displays(&displays_in) {}
  WindowsAndDisplays(Shell& shell) : windows(&shell), displays(&shell) {}

  Windows* windows;
  Displays* displays;
};

// Windows changed from a thread of their own, each change posted to the main thread (an animation).
struct WindowsAndEventLoop {
  WindowsAndEventLoop(Windows& windows_in, EventLoop& loop_in) : windows(&windows_in), loop(&loop_in) {}
  WindowsAndEventLoop(Shell& shell) : windows(&shell), loop(&shell) {}

  Windows* windows;
  EventLoop* loop;
};

// Windows whose pages are told what changed.
struct WindowsAndPages {
  WindowsAndPages(Windows& windows_in, PageChannel& pages_in) : windows(&windows_in), pages(&pages_in) {}
  WindowsAndPages(Shell& shell) : windows(&shell), pages(&shell) {}

  Windows* windows;
  PageChannel* pages;
};

// Windows placed on the displays whose pages are told where they stand (the bubble beside the pet).
struct WindowsDisplaysAndPages {
  WindowsDisplaysAndPages(Windows& windows_in, Displays& displays_in, PageChannel& pages_in)
      : windows(&windows_in), displays(&displays_in), pages(&pages_in) {}
  WindowsDisplaysAndPages(Shell& shell) : windows(&shell), displays(&shell), pages(&shell) {}

  operator WindowsAndDisplays() const { return {*windows, *displays}; }
  operator WindowsAndPages() const { return {*windows, *pages}; }

  Windows* windows;
  Displays* displays;
  PageChannel* pages;
};

}  // namespace quimbly::platform
