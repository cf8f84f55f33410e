// The application handle (`app` in the command rows): the desktop's services, the managed-state
// registry, the clock, the worker pool of asynchronous commands and the background threads.
//
// One App lives for the whole run (`app_runtime::run` makes it); everything else borrows it. Tests make
// their own with a sim desktop and a TestClock.
//
// Threads: every method may be called from any thread. Destroying the App asks every background thread
// to stop (their waits on the clock end at once), waits for them, then lets running pool tasks finish
// and drops queued ones; a dropped command task answers its page with a failure on the way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/managed.h"
#include "core/threads.h"
#include "platform/desktop.h"

namespace quimbly::app {

class App : public Threads {
 public:
  // `worker_threads`: the most threads the pool that runs asynchronous commands may have. Their
  // handlers may block (files, SQLite, the keychain, the brain), so the limit is larger than the
  // machine's core count; workers start only as tasks need them and end after half a minute without
  // work, so a program at rest keeps none waiting.
  App(platform::Desktop desktop, clock::Clock& clock, std::size_t worker_threads = default_worker_threads());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  static std::size_t default_worker_threads();

  platform::Shell& shell() const { return desktop_.shell; }
  platform::Tray& tray() const { return desktop_.tray; }
  platform::GlobalShortcuts& global_shortcuts() const { return desktop_.global_shortcuts; }
  platform::FileDialogs& file_dialogs() const { return desktop_.file_dialogs; }
  platform::Applications& applications() const { return desktop_.applications; }
  platform::Accessibility& accessibility() const { return desktop_.accessibility; }
  platform::Clipboard& clipboard() const { return desktop_.clipboard; }
  platform::SyntheticKeys& synthetic_keys() const { return desktop_.synthetic_keys; }
  platform::PointerSource& pointer() const { return desktop_.pointer; }
  platform::UserInfo& user_info() const { return desktop_.user_info; }
  platform::Trash& trash() const { return desktop_.trash; }
  clock::Clock& clock() const override { return clock_; }

  managed::Registry& states() { return states_; }
  const managed::Registry& states() const { return states_; }
  template <class T>
  bool manage(std::shared_ptr<T> object) { return states_.manage(std::move(object)); }
  // Error: "state `<type>` is not managed".
  template <class T>
  Result<std::shared_ptr<T>> state() const { return states_.get<T>(); }

  // Runs `task` on the worker pool, detached: nothing waits for it or cancels it. Tasks posted while the
  // App is being destroyed are dropped unrun.
  void spawn(std::move_only_function<void()> task) override;
  // How many workers of the pool wait for a task.
  std::size_t idle_workers() const;

  // Starts a background thread running `body`, named "background" until the body names itself
  // (platform/thread_name.h). The body should wait only through `sleep_for` and end when it answers
  // false. Error: "failed to spawn thread".
  Status start_thread(std::function<void()> body) override;

  // Waits `duration` / until the clock reaches `deadline_ms` (Unix ms) on the App's clock. False when
  // the App is stopping (the caller should end).
  bool sleep_for(std::chrono::milliseconds duration) override;
  bool sleep_until(std::int64_t deadline_ms) override;
  // The same, also ending when `woken()` is true. `woken` is asked under the App's own lock, so whoever
  // makes it true calls `wake()` afterwards; it must not block.
  bool sleep_until(std::int64_t deadline_ms, const std::function<bool()>& woken) override;
  void wake() override;
  bool is_stopping() const override;

 private:
  struct Pool;

  platform::Desktop desktop_;
  clock::Clock& clock_;
  managed::Registry states_;

  mutable std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Thread> threads_;

  std::unique_ptr<Pool> pool_;  // last member: destroyed first
};

}  // namespace quimbly::app
