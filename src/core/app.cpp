#include "core/app.h"

#include <algorithm>
#include <deque>
#include <system_error>

#include "platform/thread_name.h"

namespace quimbly::app {
namespace {

// How long a worker with nothing to do waits for a task before it ends: a burst of commands leaves no
// idle threads behind once it has passed.
constexpr std::chrono::seconds kIdleWorkerLife{30};

// Joins the threads that have finished: a finished thread keeps its stack until joined, and the
// short-lived threads of a long session (one per hidden window, idle workers) must not pile up.
template <class Thread>
void join_finished(std::vector<Thread>& threads) {
  std::erase_if(threads, [](Thread& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
}

}  // namespace

// Workers start as tasks come, up to the limit, and end after a while without work, so a program at
// rest keeps no idle threads (see `kIdleWorkerLife`). A task goes to the worker that became idle last:
// its thread's kept connections and caches (the history file's pages and prepared statements, which
// another connection's write would make it read again) are the warmest, and the workers left idle
// longest get no work and end, instead of every worker being woken in turn and none ever ending.
struct App::Pool {
  explicit Pool(std::size_t limit) : limit(limit) {}

  // A worker waiting for a task; `woken` is set, with `mutex` held, by the post that hands it one.
  struct Idle {
    std::condition_variable wake;
    bool woken = false;
  };

  void post(std::move_only_function<void()> task) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    tasks.push_back(std::move(task));
    if (!idle.empty()) {
      Idle* last = idle.back();
      idle.pop_back();
      last->woken = true;
      last->wake.notify_one();
    } else if (running < limit) {
      start_worker();
    }
  }

  // Lets running tasks finish, ends the workers and drops the tasks still queued, unrun.
  void stop() {
    std::deque<std::move_only_function<void()>> dropped;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      dropped.swap(tasks);
      for (Idle* waiting : idle) waiting->wake.notify_one();
    }
    for (auto& worker : workers) worker.thread.join();
  }

  // With `mutex` held.
  void start_worker() {
    join_finished(workers);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
      workers.push_back({std::thread([this, finished] { work_until_idle(*finished); }), finished});
      ++running;
    } catch (const std::system_error&) {
      // No thread to spare: the task waits for a worker already running (there is one unless this is
      // the first, which then waits for the next post).
    }
  }

  void work_until_idle(std::atomic<bool>& finished) {
    platform::name_this_thread("worker");
    Idle self;
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (tasks.empty()) {
        self.woken = false;
        idle.push_back(&self);
        self.wake.wait_for(lock, kIdleWorkerLife, [this, &self] { return stopping || self.woken; });
        if (!self.woken) std::erase(idle, &self);  // its time is up, or the pool stops
        if (stopping || !self.woken) break;
        continue;  // a worker that finished a task meanwhile may have taken the one it was woken for
      }
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      // An escaping exception would end the worker thread and the process with it; the tasks answer
      // their calls themselves, so nothing is lost by stopping it here.
      try {
        task();
      } catch (...) {
      }
      task = nullptr;  // what the task holds goes before the worker waits again
      lock.lock();
    }
    --running;
    finished.store(true);
  }

  std::size_t idle_count() {
    std::lock_guard lock(mutex);
    return idle.size();
  }

  const std::size_t limit;
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> tasks;
  std::vector<Idle*> idle;  // workers waiting for a task, the one that began waiting last at the back
  std::size_t running = 0;  // workers started and not ended
  bool stopping = false;
  std::vector<Thread> workers;
};

std::size_t App::default_worker_threads() {
  return std::max<std::size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

App::App(platform::Desktop desktop, clock::Clock& clock, std::size_t worker_threads)
    : desktop_(desktop), clock_(clock), pool_(std::make_unique<Pool>(std::max<std::size_t>(1, worker_threads))) {}

App::~App() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  for (auto& thread : threads_) {
    if (thread.thread.joinable()) thread.thread.join();
  }
  // Running tasks end on their own; queued ones are destroyed unrun.
  pool_->stop();
}

void App::spawn(std::move_only_function<void()> task) {
  if (is_stopping()) return;
  pool_->post(std::move(task));
}

std::size_t App::idle_workers() const { return pool_->idle_count(); }

Status App::start_thread(std::function<void()> body) {
  std::lock_guard lock(stop_mutex_);
  if (stopping_) return fail("failed to spawn thread");
  join_finished(threads_);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    threads_.push_back({std::thread([body = std::move(body), finished] {
                          platform::name_this_thread("background");
                          body();
                          finished->store(true);
                        }),
                        finished});
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return ok();
}

bool App::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(stop_mutex_);
  if (stopping_) return false;
  // Through the clock's own relative wait, which fixes the deadline when the wait begins.
  clock_.wait_for(lock, stop_signal_, duration, [this] { return stopping_; });
  return !stopping_;
}

bool App::sleep_until(std::int64_t deadline_ms) {
  std::unique_lock lock(stop_mutex_);
  if (stopping_) return false;
  clock_.wait_until(lock, stop_signal_, deadline_ms, [this] { return stopping_; });
  return !stopping_;
}

bool App::sleep_until(std::int64_t deadline_ms, const std::function<bool()>& woken) {
  std::unique_lock lock(stop_mutex_);
  if (stopping_) return false;
  clock_.wait_until(lock, stop_signal_, deadline_ms, [this, &woken] { return stopping_ || woken(); });
  return !stopping_;
}

void App::wake() {
  { std::lock_guard lock(stop_mutex_); }
  stop_signal_.notify_all();
}

bool App::is_stopping() const {
  std::lock_guard lock(stop_mutex_);
  return stopping_;
}

}  // namespace quimbly::app
