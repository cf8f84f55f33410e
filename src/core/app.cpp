#include "core/app.h"

#include <algorithm>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quimbly::app {

struct App::Pool {
  explicit Pool(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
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
  pool_->pool.stop();
  pool_->pool.join();
}

void App::spawn(std::move_only_function<void()> task) {
  if (is_stopping()) return;
  boost::asio::post(pool_->pool, [task = std::move(task)]() mutable {
    // An escaping exception would end the worker thread and the process with it; the tasks answer
    // their calls themselves, so nothing is lost by stopping it here.
    try {
      task();
    } catch (...) {
    }
  });
}

Status App::start_thread(std::function<void()> body) {
  std::lock_guard lock(stop_mutex_);
  if (stopping_) return fail("failed to spawn thread");
  // A finished thread keeps its stack until joined: join those now, so that the short-lived threads of
  // a long session (one per hidden window, say) do not pile up.
  std::erase_if(threads_, [](Thread& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    threads_.push_back({std::thread([body = std::move(body), finished] {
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

bool App::is_stopping() const {
  std::lock_guard lock(stop_mutex_);
  return stopping_;
}

}  // namespace quimbly::app
