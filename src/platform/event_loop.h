// The event loop that owns the main thread, and what the shell is started with.
//
// Threads: every method may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/windows.h"

namespace quimbly::platform {

// What the shell is started with: the application's identity and its configured windows.
struct Context {
  std::string identifier;    // "app.quimbly.desktop": names the per-user folders
  std::string product_name;  // "Quimbly"
  std::vector<WindowConfig> windows;
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Creates the context's windows marked `create_at_start` (with their own visibility), then calls
  // `ready` on the main thread, then runs the event loop on the calling thread, which becomes the main
  // thread, until `exit`. Returns the exit status. When `ready` fails the loop does not run and its
  // error is returned unchanged. An `exit` asked for before or during `ready` ends the loop right after
  // `ready` returns. Other errors: the shell's own texts, when it cannot start ("the event loop has
  // already run").
  virtual Result<int> run(const Context& context, std::function<Status()> ready) = 0;

  // Ends the event loop; `run` returns `status`. Later calls change nothing.
  virtual void exit(int status) = 0;

  // Queues `task` to run on the main thread. Error "event loop closed" once the loop has ended.
  virtual Status post(std::function<void()> task) = 0;

  // Queues `task` to run on the main thread when the loop has nothing else to do: what the desktop and
  // the pages' engine wait for goes first. The tasks queued so run one at a time, in order. This base
  // queues them as `post` does. A task queued after the loop has ended never runs.
  virtual Status post_when_idle(std::function<void()> task) { return post(std::move(task)); }

  // True on the thread that runs (or, before `run`, created) the event loop.
  virtual bool is_main_thread() const = 0;

  // Runs `task` inline when already on the main thread, else posts it.
  Status run_on_main(std::function<void()> task) {
    if (is_main_thread()) {
      task();
      return ok();
    }
    return post(std::move(task));
  }
};

}  // namespace quimbly::platform
