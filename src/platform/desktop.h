// Every outside service of the desktop that the program starts with, handed over by `main`.
// The referenced objects outlive the application that uses them.
#pragma once

#include "platform/accessibility.h"
#include "platform/applications.h"
#include "platform/clipboard.h"
#include "platform/file_dialogs.h"
#include "platform/global_shortcuts.h"
#include "platform/pointer.h"
#include "platform/shell.h"
#include "platform/synthetic_keys.h"
#include "platform/trash.h"
#include "platform/tray.h"
#include "platform/user_info.h"

namespace quimbly::platform {

struct Desktop {
  Shell& shell;
  Tray& tray;
  GlobalShortcuts& global_shortcuts;
  FileDialogs& file_dialogs;
  // The desktop session, one part per concern: the other applications and which is in front,
  // accessibility, the clipboard, synthetic keys, the pointer, and the user's languages and idle time.
  Applications& applications;
  Accessibility& accessibility;
  Clipboard& clipboard;
  SyntheticKeys& synthetic_keys;
  PointerSource& pointer;
  UserInfo& user_info;
  // Where files the user may want back go instead of being deleted.
  Trash& trash;
};

}  // namespace quimbly::platform
