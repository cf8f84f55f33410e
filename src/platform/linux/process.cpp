#include "platform/linux/process.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "base/files.h"

namespace quimbly::platform {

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
  pthread_join(thread, nullptr);
  return ok();
}

void exit_after(std::chrono::milliseconds grace, int status) {
  auto end = [status] {
    std::fflush(nullptr);
    std::_Exit(status);
  };
  try {
    std::thread([grace, end] {
      std::this_thread::sleep_for(grace);
      end();
    }).detach();
  } catch (const std::system_error&) {
    end();
  }
}

Status watch_exit_signals(std::function<void()> on_signal) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return fail("failed to spawn thread");
  try {
    std::thread([signals, on_signal = std::move(on_signal)] {
      for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) == 0) on_signal();
      }
    }).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return ok();
}

}  // namespace quimbly::platform
