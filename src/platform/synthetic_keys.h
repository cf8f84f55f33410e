// Synthetic shortcuts the program sends to another application (copy and paste, as ordinary
// applications and as terminals take them).
//
// `sim::SyntheticKeys` (sim/synthetic_keys.h) delivers them to the applications in memory; the X11
// backend (x11/synthetic_keys.h) sends XTest key events to the focused window.
//
// Threads: every method may be called from any thread.
#pragma once

#include "platform/pid.h"

namespace quimbly::platform {

enum class SyntheticKey {
  copy,            // Control+C
  terminal_copy,   // Control+Shift+C: in a terminal Control+C interrupts the program running in it
  paste,           // Control+V
  terminal_paste,  // Control+Shift+V: terminals keep Control+V for the program running in them
};

class SyntheticKeys {
 public:
  virtual ~SyntheticKeys() = default;

  // Sends `key` (press and release) to application `pid`. False when the events could not be made or
  // sent, or `pid` is not the frontmost application (keys reach only the focused window).
  virtual bool send_key(Pid pid, SyntheticKey key) = 0;
};

}  // namespace quimbly::platform
