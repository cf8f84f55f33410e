// Stand-in of the desktop's access answers: what a test sets, and every question recorded.
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "platform/access.h"

namespace quimbly::platform::sim {

class Access final : public platform::Access {
 public:
  bool can_capture_screen() override;
  bool has_accessibility() override;
  std::optional<SettingsProgram> settings_program(AccessKind kind) override;

  // What the next answers are. At first: screen capture allowed, no accessibility bus, and no settings
  // program for any kind.
  void set_screen_capture(bool allowed);
  void set_accessibility(bool answers);
  void set_settings_program(AccessKind kind, std::optional<SettingsProgram> program);

  // The kinds `settings_program` was asked for, in order.
  std::vector<AccessKind> asked() const;

 private:
  mutable std::mutex mutex_;
  bool screen_ = true;
  bool accessibility_ = false;
  std::map<AccessKind, SettingsProgram> programs_;
  std::vector<AccessKind> asked_;
};

}  // namespace quimbly::platform::sim
