#include "platform/linux/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quimbly::platform {
namespace {

TEST(ExitAfterTest, EndsTheProcessWhileAnotherThreadIsStuck) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    exit_after(std::chrono::milliseconds(50), 7);
    int ends[2];
    if (::pipe(ends) != 0) std::_Exit(90);
    char byte;
    (void)::read(ends[0], &byte, 1);  // never returns: nobody writes
    std::_Exit(91);
  }
  // Bounded wait for the child's end: 30 s of real time, then the test fails and the child is killed.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the watchdog did not end the process";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace quimbly::platform
