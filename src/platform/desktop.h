// Every outside service of the desktop that the program starts with, handed over by `main`.
// The referenced objects outlive the application that uses them.
#pragma once

#include "platform/file_dialogs.h"
#include "platform/global_shortcuts.h"
#include "platform/session.h"
#include "platform/shell.h"
#include "platform/trash.h"
#include "platform/tray.h"

namespace quimbly::platform {

struct Desktop {
  Shell& shell;
  Tray& tray;
  GlobalShortcuts& global_shortcuts;
  FileDialogs& file_dialogs;
  // Other applications, the clipboard, synthetic keys, the pointer, languages and idle time.
  Session& session;
  // Where files the user may want back go instead of being deleted.
  Trash& trash;
};

}  // namespace quimbly::platform
