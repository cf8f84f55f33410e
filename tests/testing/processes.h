// The program as a real child process: started with a chosen signal mask, its output read line by line
// with a bound, and the processes it starts looked at through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "testing/wait.h"

namespace quimbly::testing {

struct ChildSetup {
  std::vector<std::string> argv;         // the program first (a path, or a name looked up in PATH)
  std::vector<std::string> environment;  // the child's, "NAME=value", with the run's mark (run_mark) added
  int out_fd = -1;                       // its standard output; -1: ours
  int err_fd = -1;                       // its standard error; -1: ours
  // SIGTERM blocked from the start, so that one sent right after the spawn waits for the program's own
  // handling instead of killing it before `main`; otherwise the child starts with an empty mask.
  bool sigterm_blocked = false;
};

// Spawns the child; -1 (and a test failure) when it cannot start.
pid_t spawn_child(const ChildSetup& setup);

// The mark ("QUIMBLY_TEST_RUN=<pid>-<n>") every child this test process starts through these helpers
// carries, and so all they start in turn. The first call starts a keeper for it (start_keeper): once
// this process has ended, however it ends (a failed wait's exit, a crash, ctest's kill at its limit),
// nothing it started is left running. An X server kept up by a client the test started would otherwise
// outlive the test, and with it the test's output, which ctest reads to its end: a test that had failed
// in seconds then counted as hanging until ctest's limit.
const std::string& run_mark();

// The next line written to `fd` (without its line end); the test fails when none comes within
// `bound` or the writer closes first.
std::string read_line(int fd, std::chrono::milliseconds bound = kWaitBound,
                      std::source_location where = std::source_location::current());

// The processes below `root` now: its children, theirs, and so on.
std::vector<pid_t> descendants(pid_t root);

// The command name of `pid` ("dbus-daemon"); empty when it is gone.
std::string command_of(pid_t pid);

// Whether `pid` still runs: a zombie has ended.
bool running(pid_t pid);

// The signals `pid` blocks (the bits of its SigBlk, bit n-1 for signal n); none when it is gone.
std::optional<std::uint64_t> blocked_signals(pid_t pid);

// The processes other than this one whose environment holds `entry` ("NAME=value") exactly: a mark
// given to what a test starts is inherited by all that it starts in turn, daemons that leave the tree
// included.
std::vector<pid_t> carrying(const std::string& entry);

// Ends (SIGKILL) every process carrying `entry`, again until none is left, reaping those that are this
// process's children; the test fails when one is still there after `bound`.
void end_carrying(const std::string& entry, std::chrono::milliseconds bound = kWaitBound,
                  std::source_location where = std::source_location::current());

// A keeper for `entry`: a process outside this one's tree (so that ending the test's tree does not end
// it) that waits for the write end it returns to close, which happens when this process ends however it
// ends (a failed wait's exit, a crash, ctest's kill), then ends every process carrying `entry`. -1 when
// it cannot start.
int start_keeper(const std::string& entry);

// Returns once none of `pids` runs any more (those that are this process's children are reaped);
// the test fails when one still runs after `bound`.
void wait_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds bound = kWaitBound,
               std::source_location where = std::source_location::current());

}  // namespace quimbly::testing
