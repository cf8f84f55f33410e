// Key combinations that reach the program whichever application has the keyboard.
//
// An accelerator is a text such as "Control+Shift+2"; the service compares them as given (parsing and
// equality of accelerators belong to the caller).
//
// Threads: every method may be called from any thread; the press handler is called on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quimbly::platform {

enum class KeyState { pressed, released };

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;

  // Claims `accelerator`. Errors: "shortcut `<accelerator>` is taken" when another program (or this
  // one) holds it; the desktop's own text otherwise.
  virtual Status register_shortcut(const std::string& accelerator) = 0;
  // Releases it. Error: "shortcut `<accelerator>` is not registered".
  virtual Status unregister_shortcut(const std::string& accelerator) = 0;
  virtual bool is_registered(const std::string& accelerator) const = 0;
  // The one handler of presses and releases of registered combinations.
  virtual void set_handler(std::function<void(const std::string& accelerator, KeyState state)> handler) = 0;
};

}  // namespace quimbly::platform
