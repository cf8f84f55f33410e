/*
 * Guards one settings record with a mutex: readers get copies, and a change is tried on a copy,
 * written to disk and only then made current.
 */
#include "core/state.h"

#include <exception>

#include "base/json_files.h"

namespace quimbly {

State::State(std::filesystem::path data_dir, Settings settings)
    : data_dir_(std::move(data_dir)), settings_(std::move(settings)) {}

Result<Settings> get_settings(const State& state) {
  std::lock_guard lock(state.mutex_);
  if (state.poisoned_) return fail(std::string(kPoisonedLock));
  return state.settings_;
}

Status State::update_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail(std::string(kPoisonedLock));
  Settings copy = settings_;
  try {
    // Runs with the mutex held, and the mutex is not recursive: a change must not call
    // get_settings or update_settings on this State.
    change(copy);
  } catch (const std::exception& failure) {
    poisoned_ = true;
    return fail(failure.what());
  } catch (...) {
    poisoned_ = true;
    return fail(std::string(kPoisonedLock));
  }
  // A failed write returns here, before the assignment, and does not poison the lock.
  QUIMBLY_TRY(json_files::write_json(settings_path(data_dir_), to_json(copy)));
  settings_ = std::move(copy);
  return ok();
}

}  // namespace quimbly
