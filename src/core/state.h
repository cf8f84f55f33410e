// The root state: the data directory and the pet settings, for the life of the program.
//
// `State` is registered once in the managed-state registry by the setup hook. Its settings lock is held
// only while the settings are copied or changed; a change writes "settings.json" under that lock, so
// the file and the record in memory always change together, and concurrent changes apply one after the
// other. Lock order: the settings lock, then the process-wide JSON write lock inside it.
//
// When a change throws while holding the lock, the lock counts as poisoned from then on: every later
// `get_settings` and `update_settings` fails with "poisoned lock: another task failed inside".
//
// Threads: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "core/settings.h"

namespace quimbly {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

class State {
 public:
  State(std::filesystem::path data_dir, Settings settings);

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Applies `change` to a copy of the settings, writes the copy to "settings.json" with
  // json_files::write_json and, when that succeeded, makes it the current settings. On failure the
  // current settings (and the file) stay as they were and the write's error text is returned
  // (json_files::write_json's texts), or the poisoned-lock text. When `change` throws, the settings stay,
  // the lock is poisoned, and the exception's text is returned.
  Status update_settings(const std::function<void(Settings&)>& change);

 private:
  friend Result<Settings> get_settings(const State& state);

  const std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  Settings settings_;
};

// A copy of the current settings. Error: the poisoned-lock text.
Result<Settings> get_settings(const State& state);

}  // namespace quimbly
