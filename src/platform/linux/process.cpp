/*
 * Looks up the running executable, runs a task on a thread with a chosen stack, and handles the
 * ways the process is told to end. For signals, control passes from the handler through a pipe to
 * a detached watcher thread, which can call ordinary code that a handler may not. The two pipe
 * descriptors are the state shared between those steps, so catch_exit_signals has to succeed
 * before watch_exit_signals.
 */
#include "platform/linux/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "platform/thread_name.h"

namespace quimbly::platform::linux_ {
namespace {

// The pipe the exit signals are noted in: the handler writes a byte per signal, the watcher reads
// them. -1 until the signals are caught.
std::atomic<int> exit_signal_writer{-1};
int exit_signal_reader = -1;

// Signal context: only async-signal-safe calls, and errno as it was.
void note_exit_signal(int number) {
  // The write may change errno, and the interrupted code could be between its own failed call and
  // its look at errno.
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t written = ::write(exit_signal_writer.load(), &byte, 1);
  errno = saved;
}

}  // namespace

Result<std::filesystem::path> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(files::os_error(error));
  return path;
}

Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& task) {
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes); code != 0) return fail(files::os_error(code));
  std::unique_ptr<pthread_attr_t, int (*)(pthread_attr_t*)> guard(&attributes, pthread_attr_destroy);
  // A size the system refuses, such as one below its minimum stack, ends here before a thread
  // exists.
  if (int code = pthread_attr_setstacksize(&attributes, stack_bytes); code != 0) {
    return fail(files::os_error(code));
  }
  pthread_t thread;
  auto body = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  if (int code = pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&task));
      code != 0) {
    return fail(files::os_error(code));
  }
  // The thread got a pointer to the caller's `task`, not a copy, so returning before it ends could
  // leave it with a dangling pointer.
  pthread_join(thread, nullptr);
  return ok();
}

void exit_after(std::chrono::milliseconds grace, int status) {
  auto end = [status] {
    // _Exit does not flush stdio buffers, so this has to come first; nullptr stands for every open
    // output stream.
    std::fflush(nullptr);
    std::_Exit(status);
  };
  try {
    std::thread([grace, end] {
      name_this_thread("exit watchdog");
      std::this_thread::sleep_for(grace);
      end();
    }).detach();
  } catch (const std::system_error&) {
    end();
  }
}

Status catch_exit_signals() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(files::os_error(errno));
  // The handler never waits: when the pipe is full, enough signals already wait in it.
  if (::fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) return fail(files::os_error(errno));
  exit_signal_reader = ends[0];
  // Stored before sigaction installs the handler below, so that a signal arriving at once finds a
  // valid descriptor to write to.
  exit_signal_writer.store(ends[1]);
  struct sigaction action {};
  action.sa_handler = &note_exit_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls of other threads resume instead of failing.
  action.sa_flags = SA_RESTART;
  sigset_t signals;
  sigemptyset(&signals);
  for (int number : {SIGINT, SIGTERM}) {
    if (::sigaction(number, &action, nullptr) != 0) return fail(files::os_error(errno));
    sigaddset(&signals, number);
  }
  if (int code = pthread_sigmask(SIG_UNBLOCK, &signals, nullptr); code != 0) return fail(files::os_error(code));
  return ok();
}

Status watch_exit_signals(std::function<void()> on_signal) {
  if (exit_signal_reader < 0) return fail("exit signals are not caught");
  try {
    // Calls run one after another on this thread, one per byte read: two quick signals give two
    // calls. A second watcher would read the same pipe, and each signal would then reach just one
    // of them.
    std::thread([reader = exit_signal_reader, on_signal = std::move(on_signal)] {
      name_this_thread("exit signals");
      for (;;) {
        unsigned char number = 0;
        const ssize_t got = ::read(reader, &number, 1);
        if (got == 1) {
          on_signal();
        } else if (got < 0 && errno != EINTR) {
          return;
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return ok();
}

}  // namespace quimbly::platform::linux_
