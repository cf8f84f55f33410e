// Runs a call that waits on the test clock: the call runs on its own thread while this one moves the
// clock a millisecond at a time whenever the call is waiting, until it returns (bounded in real time).
#pragma once

#include <chrono>
#include <future>
#include <source_location>

#include "base/clock.h"
#include "testing/wait.h"

namespace quimbly::testing {

template <class F>
auto drive(clock::TestClock& clock, F call, std::source_location where = std::source_location::current()) {
  using R = decltype(call());
  std::promise<R> promise;
  std::future<R> result = promise.get_future();
  Thread runner([&] { promise.set_value(call()); });
  const auto give_up_at = std::chrono::steady_clock::now() + kWaitBound;
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up_at) testing::give_up("the driven call", kWaitBound, where);
    if (clock.await_waiters(1, std::chrono::milliseconds(1))) clock.advance(std::chrono::milliseconds(1));
  }
  runner.join();
  return result.get();
}

}  // namespace quimbly::testing
