// The desktop's file dialogs: GTK's native file chooser (the portal's where the desktop offers one).
//
// Threads: `ask` is called off the main thread and waits there until the user answers; the dialog itself
// runs on the main loop, without blocking it.
#pragma once

#include "platform/file_dialogs.h"
#include "platform/gtk/shell.h"

namespace quimbly::platform::gtk {

class FileDialogs final : public platform::FileDialogs {
 public:
  explicit FileDialogs(Shell& shell) : shell_(shell) {}

  // Error: "file dialogs are asked off the main thread", or the shell's text when the main loop has ended.
  Result<std::vector<std::filesystem::path>> ask(const DialogRequest& request) override;

 private:
  Shell& shell_;
};

}  // namespace quimbly::platform::gtk
