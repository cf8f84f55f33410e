#include "platform/linux/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/processes.h"
#include "testing/wait.h"

namespace quimbly::platform::linux_ {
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

// A thread started before the signals are caught does not die of them, and a signal that comes before
// anyone watches is handed over once someone does.
TEST(ExitSignalsTest, ASignalBeforeTheWatcherReachesItAndNoThreadDiesOfIt) {
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int never[2];
    if (::pipe(never) != 0) std::_Exit(90);
    std::thread([&never] {
      char byte;
      (void)::read(never[0], &byte, 1);  // never returns: nobody writes
    }).detach();
    if (!catch_exit_signals()) std::_Exit(91);
    (void)::write(ready[1], "caught\n", 7);
    char byte;
    if (::read(go[0], &byte, 1) != 1) std::_Exit(92);
    if (!watch_exit_signals([] { std::_Exit(0); })) std::_Exit(93);
    (void)::read(never[0], &byte, 1);
    std::_Exit(94);
  }
  ::close(ready[1]);
  ::close(go[0]);
  EXPECT_EQ(testing::read_line(ready[0]), "caught");
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  const int status = testing::wait_child(child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quimbly::platform::linux_
