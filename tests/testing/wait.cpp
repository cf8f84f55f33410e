/*
 * Bounds its waits with a steady-clock deadline or a timed condition wait; one that runs out ends
 * the process through give_up. Conditions that nothing signals are polled, a child is watched
 * through a pidfd where there is one, and a thread reports its end through a flag under a mutex.
 */
#include "testing/wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace quimbly::testing {

void give_up(std::string_view what, std::chrono::milliseconds bound, std::source_location where) {
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << std::string(what) << " did not come within " << bound.count() << " ms of real time";
  // _Exit runs no destructors and need not flush streams, so the report is flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

void eventually(const std::function<bool()>& done, std::chrono::milliseconds bound, std::source_location where) {
  eventually(done, bound, nullptr, where);
}

void eventually(const std::function<bool()>& done, std::chrono::milliseconds bound,
                const std::function<std::string()>& explain, std::source_location where) {
  const auto give_up_at = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the clock, so even a zero bound gets one try.
  while (!done()) {
    if (std::chrono::steady_clock::now() < give_up_at) {
      std::this_thread::yield();
      continue;
    }
    give_up(explain ? "the awaited condition (" + explain() + ")" : "the awaited condition", bound, where);
  }
}

int wait_child(pid_t pid, std::chrono::milliseconds bound, std::source_location where) {
  int status = 0;
  auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) != 0; };
  const auto give_up_at = std::chrono::steady_clock::now() + bound;
  // A pidfd becomes readable when the process ends, so the wait sleeps in poll; without one it yields.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool done = ended();
  while (!done) {
    // Rounded up: 0.4 ms left becomes a 1 ms poll, not an early end.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd watch{pidfd, POLLIN, 0};
      (void)::poll(&watch, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::yield();
    }
    done = ended();
  }
  if (pidfd >= 0) ::close(pidfd);
  if (done) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  give_up("the child process's end", bound, where);
}

Thread::Thread(std::function<void()> body) : end_(std::make_unique<End>()) {
  thread_ = std::thread([end = end_.get(), body = std::move(body)] {
    body();
    std::lock_guard lock(end->mutex);
    end->ended = true;
    end->changed.notify_all();
  });
}

Thread::~Thread() {
  // A default-made or moved-from Thread has no End to wait on.
  if (joinable()) join();
}

Thread& Thread::operator=(Thread&& other) {
  if (this != &other) {
    // The old body still uses its End, which the next line frees, and assigning over a joinable
    // std::thread would terminate the program.
    if (joinable()) join();
    end_ = std::move(other.end_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Thread::join(std::chrono::milliseconds bound, std::source_location where) {
  {
    std::unique_lock lock(end_->mutex);
    // The flag also covers a body that ended before this wait began.
    if (!end_->changed.wait_for(lock, bound, [this] { return end_->ended; })) give_up("the thread's end", bound, where);
  }
  thread_.join();
}

}  // namespace quimbly::testing
