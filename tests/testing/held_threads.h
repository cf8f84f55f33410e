// A threads handle that holds back the threads a subsystem starts until the test runs them, oldest
// first, on the test's own thread; everything else (the clock, the waits, the pool) is the App's the
// test hands over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "core/threads.h"

namespace quimbly::testing {

class HeldThreads final : public app::Threads {
 public:
  explicit HeldThreads(app::Threads& program) : program_(program) {}

  Status start_thread(std::function<void()> body) override {
    std::lock_guard lock(mutex_);
    bodies_.push_back(std::move(body));
    return ok();
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return bodies_.size();
  }
  bool any() const { return waiting() > 0; }

  // The oldest waiting thread's body, taken off the queue; one that fails the test when none waits.
  std::function<void()> take() {
    std::lock_guard lock(mutex_);
    if (bodies_.empty()) return [] { ADD_FAILURE() << "no thread was started"; };
    auto body = std::move(bodies_.front());
    bodies_.pop_front();
    return body;
  }

  // Runs the oldest waiting thread's body here.
  void run_next() { take()(); }

  clock::Clock& clock() const override { return program_.clock(); }
  bool sleep_for(std::chrono::milliseconds duration) override { return program_.sleep_for(duration); }
  bool sleep_until(std::int64_t deadline_ms) override { return program_.sleep_until(deadline_ms); }
  bool sleep_until(std::int64_t deadline_ms, const std::function<bool()>& woken) override {
    return program_.sleep_until(deadline_ms, woken);
  }
  void wake() override { program_.wake(); }
  bool is_stopping() const override { return program_.is_stopping(); }
  void spawn(std::move_only_function<void()> task) override { program_.spawn(std::move(task)); }

 private:
  app::Threads& program_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> bodies_;
};

}  // namespace quimbly::testing
