// Global shortcuts on X11: each combination is grabbed on the root window (the X protocol's GrabKey,
// through an XCB connection of its own), in four variants, so that it works with NumLock and CapsLock
// on or off. The presses and releases arrive on that connection and are read by the GTK main loop.
//
// Accelerators are the printed forms the core hands over ("Control+Shift+2"; modifiers Control, Alt,
// Shift, Super; the main key by its first name, see shortcuts/shortcuts.h).
//
// Threads: every method may be called from any thread (XCB is thread-safe); the handler is called on
// the main thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/global_shortcuts.h"
#include "platform/gtk/shell.h"

namespace quimbly::platform::gtk {

class GlobalShortcuts final : public platform::GlobalShortcuts {
 public:
  // Connects to the X display the shell shows its windows on; call it on the main thread. Error:
  // "cannot open the X display".
  static Result<std::unique_ptr<GlobalShortcuts>> open(Shell& shell);
  ~GlobalShortcuts() override;

  // Errors beyond the interface's: "shortcut `<accelerator>` has no key on this keyboard" (a key name
  // this keyboard lacks, or a text that is not a printed accelerator).
  Status register_shortcut(const std::string& accelerator) override;
  Status unregister_shortcut(const std::string& accelerator) override;
  bool is_registered(const std::string& accelerator) const override;
  void set_handler(std::function<void(const std::string& accelerator, KeyState state)> handler) override;

  struct Native;

 private:
  explicit GlobalShortcuts(Shell& shell);
  // Reads the events that have arrived and hands the grabbed combinations' to the handler.
  void read_events();

  Shell& shell_;
  std::unique_ptr<Native> native_;
  mutable std::mutex mutex_;
  struct Grab {
    std::uint16_t modifiers;
    std::uint8_t keycode;
  };
  std::map<std::string, Grab> grabs_;
  std::shared_ptr<std::function<void(const std::string&, KeyState)>> handler_;
  friend struct Native;
};

}  // namespace quimbly::platform::gtk
