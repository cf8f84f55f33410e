// Named pipes for tests that show a reader never waits on one.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

namespace quimbly::testing {

// Makes a named pipe at `path`; aborts the test on failure.
inline void make_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Waits for `outcome`, which must not wait on the named pipe `fifo`: when it is not ready within a
// bound, the test fails, and the pipe is opened for writing and closed again, which hands a reader
// stuck on it the end of the data, so the test still ends (or, failing that, the test program is
// aborted).
template <class T>
T without_waiting_on(const std::filesystem::path& fifo, std::future<T> outcome) {
  if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting on the named pipe " << fifo;
    for (int attempt = 0; outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++attempt) {
      // Stuck somewhere else: end the whole test program rather than wait for ever.
      if (attempt == 100) std::abort();
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  return outcome.get();
}

// The same for `read`, run on a thread of its own.
template <class T>
T without_waiting_on(const std::filesystem::path& fifo, std::function<T()> read) {
  return without_waiting_on(fifo, std::async(std::launch::async, std::move(read)));
}

}  // namespace quimbly::testing
