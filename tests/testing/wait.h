// Waits for another thread, each with a bound of real time.
//
// A test that waits for another thread (a worker, the program's loop, a child's reader) waits through
// these, never in a bare loop, `join()`, `get()` or `wait()`. Past the bound the test fails at the
// caller's line and the program ends there and then: the thread that never came may still hold
// references into the test's locals, so unwinding could hang in a join or touch freed state. The bound
// is a guard against a hanging test, never part of what is checked: a wait that goes well ends as soon
// as its condition holds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

namespace quimbly::testing {

// Far beyond any wait that goes well, even on a loaded machine or under the sanitizers, and well
// within the minute that ctest gives each test.
inline constexpr std::chrono::milliseconds kWaitBound = std::chrono::seconds(10);

// For what another program must do before the test goes on: a process started, a window the X server
// maps, a page WebKit loads and draws, an answer that waits for them. These take the time the machine
// gives them: on two cores beside a build, a web process's start and first frame alone took more than
// the bound above. Still well within the three minutes ctest gives a desktop test, so that a wait that
// runs out ends the test there.
inline constexpr std::chrono::milliseconds kStartBound = std::chrono::seconds(60);

// Fails the test at `where`, saying what did not come within `bound`, and ends the program.
[[noreturn]] void give_up(std::string_view what, std::chrono::milliseconds bound, std::source_location where);

// Returns once `done()` holds; `done` is called again after each yield. For conditions that nothing
// signals (a window another thread creates, a count a server keeps).
void eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = kWaitBound,
                std::source_location where = std::source_location::current());

// The same, and when the wait runs out the failure says what `explain()` tells of the moment (what was
// on the screen, what a page held), so that a rare failure can be understood from its one report.
void eventually(const std::function<bool()>& done, std::chrono::milliseconds bound,
                const std::function<std::string()>& explain,
                std::source_location where = std::source_location::current());

// Returns once `future` (a std::future or std::shared_future) is ready.
template <class Future>
void wait(const Future& future, std::chrono::milliseconds bound = kWaitBound,
          std::source_location where = std::source_location::current()) {
  if (future.wait_for(bound) != std::future_status::ready) give_up("the result", bound, where);
}

// The value of `future` once it is ready.
template <class Future>
auto get(Future&& future, std::chrono::milliseconds bound = kWaitBound,
                   std::source_location where = std::source_location::current()) {
  wait(future, bound, where);
  return future.get();
}

// The wait status (as waitpid gives it) of the child process `pid` once it has ended. Past the bound
// the child is killed and reaped, then the test fails.
int wait_child(pid_t pid, std::chrono::milliseconds bound = kWaitBound,
               std::source_location where = std::source_location::current());

// A std::thread whose end is waited for with a bound: `join` (and the destructor, for a thread not
// joined yet) fails the test when the body has not returned within it.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::function<void()> body);
  ~Thread();
  Thread(Thread&&) = default;
  // Joins the thread held so far (with the bound) before taking `other`'s.
  Thread& operator=(Thread&& other);

  bool joinable() const { return thread_.joinable(); }
  void join(std::chrono::milliseconds bound = kWaitBound, std::source_location where = std::source_location::current());

 private:
  // On the heap, so that the body's thread keeps reaching it when the Thread is moved.
  struct End {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
  };
  std::unique_ptr<End> end_;
  std::thread thread_;
};

}  // namespace quimbly::testing
