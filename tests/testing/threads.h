// A threads handle for tests that run a subsystem's threads themselves: the clock is the test's, the
// waits end at once, nothing stops, pool tasks run in the caller. A test overrides what it notes or
// holds back (`start_thread`, `sleep_for`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/clock.h"
#include "core/threads.h"

namespace quimbly::testing {

struct ThreadsAtOnce : app::Threads {
  explicit ThreadsAtOnce(clock::Clock& clock) : clock_(clock) {}
  clock::Clock& clock() const override { return clock_; }
  Status start_thread(std::function<void()> body) override {
    body();
    return ok();
  }
  bool sleep_for(std::chrono::milliseconds) override { return true; }
  bool sleep_until(std::int64_t) override { return true; }
  bool sleep_until(std::int64_t, const std::function<bool()>&) override { return true; }
  void wake() override {}
  bool is_stopping() const override { return false; }
  void spawn(std::move_only_function<void()> task) override { task(); }

 private:
  clock::Clock& clock_;
};

}  // namespace quimbly::testing
