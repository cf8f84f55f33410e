// A read-only view of the companion settings in force, for whatever only reads them (a chat turn, a
// switch a command checks). Changing them is the companion's own (companion/runtime).
#pragma once

#include "companion/companion_settings.h"

namespace quimbly::companion {

class SettingsView {
 public:
  virtual ~SettingsView() = default;
  // A copy of the settings in force; any thread.
  virtual Settings settings() const = 0;
};

}  // namespace quimbly::companion
