// The running process: its executable, threads with a chosen stack, and the signals that end it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

#include "base/result.h"

namespace quimbly::platform::linux_ {

// The absolute path of the running executable (symbolic links resolved). Error: the system's text.
Result<std::filesystem::path> current_executable();

// Runs `task` on a new thread with a stack of `stack_bytes` and waits for it to end. Error: the
// system's text when the thread cannot be started (the task has then not run).
Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& task);

// From now on SIGINT and SIGTERM no longer end the process: a handler takes them, on whatever thread
// the system picks, and only notes them in a pipe; both are unblocked on the calling thread, so that
// the program hears them whatever mask it was started with. No signal mask is changed anywhere else,
// so threads need nothing set before they start and every child starts with the mask its parent
// thread has (empty). Called first thing in `main`, so that a signal sent at once is not lost; signals
// that come before `watch_exit_signals` wait in the pipe. Error: the system's text.
Status catch_exit_signals();

// Calls `on_signal` on a watcher thread of its own for each SIGINT or SIGTERM caught, those caught
// before this call included (at once). The watcher lives until the process ends. Error: "failed to
// spawn thread" when the watcher cannot start; "exit signals are not caught" without
// `catch_exit_signals` first.
Status watch_exit_signals(std::function<void()> on_signal);

// Ends the process with `status` once `grace` has passed (real time), whatever its other threads are
// doing then: a watchdog for the end of the program, so that a worker stuck in a system call or a
// child that stopped answering cannot keep it alive. Standard output and error are flushed first;
// nothing else runs (no destructors, no exit handlers). Several watchdogs may be armed; the first to
// fire ends the process. When the watchdog thread cannot start, the process ends at once.
void exit_after(std::chrono::milliseconds grace, int status);

}  // namespace quimbly::platform::linux_
