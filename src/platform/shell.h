// The window shell: the sum of the desktop seams a whole program needs. The event loop that owns the
// main thread (event_loop.h), the application's folders (app_folders.h), windows with web pages
// (windows.h), the displays (displays.h), the pages' commands and events (page_channel.h), and files
// dragged out of the windows (file_drags.h).
//
// The core talks to the desktop only through these interfaces; a part that needs one of them takes that
// one alone (the parts that still take the whole App reach the shell through `App::shell()`).
// `sim::Shell` (sim/shell.h) is the in-process stand-in the program and the tests use; `gtk::Shell` is
// the real desktop's. Both keep their books the same way (`RecordKeepingShell`, record_keeping_shell.h).
//
// Threads: every method may be called from any thread (see each interface).
#pragma once

#include "platform/app_folders.h"
#include "platform/displays.h"
#include "platform/event_loop.h"
#include "platform/file_drags.h"
#include "platform/geometry.h"
#include "platform/page_channel.h"
#include "platform/windows.h"

namespace quimbly::platform {

class Shell : public EventLoop,
              public AppFolders,
              public Windows,
              public Displays,
              public PageChannel,
              public FileDrags {
 public:
  ~Shell() override = default;
};

}  // namespace quimbly::platform
