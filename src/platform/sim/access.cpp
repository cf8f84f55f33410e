/*
 * Answers access questions from values a test sets beforehand, under one mutex, so a setter takes
 * effect from the next question on.
 */
#include "platform/sim/access.h"

namespace quimbly::platform::sim {

bool Access::can_capture_screen() {
  std::lock_guard lock(mutex_);
  return screen_;
}

bool Access::has_accessibility() {
  std::lock_guard lock(mutex_);
  return accessibility_;
}

std::optional<SettingsProgram> Access::settings_program(AccessKind kind) {
  std::lock_guard lock(mutex_);
  // Recorded before the lookup, so a kind with no program is listed too, and repeated questions
  // appear repeatedly.
  asked_.push_back(kind);
  auto found = programs_.find(kind);
  if (found == programs_.end()) return std::nullopt;
  return found->second;
}

void Access::set_screen_capture(bool allowed) {
  std::lock_guard lock(mutex_);
  screen_ = allowed;
}

void Access::set_accessibility(bool answers) {
  std::lock_guard lock(mutex_);
  accessibility_ = answers;
}

void Access::set_settings_program(AccessKind kind, std::optional<SettingsProgram> program) {
  std::lock_guard lock(mutex_);
  if (program) {
    programs_[kind] = std::move(*program);
  } else {
    // No program is kept as an absent entry, which the lookup turns into nullopt.
    programs_.erase(kind);
  }
}

std::vector<AccessKind> Access::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace quimbly::platform::sim
