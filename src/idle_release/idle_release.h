// The delayed release of hidden windows: a window hidden for a minute is asked by its page whether it may
// be destroyed, and a window is destroyed from a short-lived thread so that its own page's command can
// release it.
//
// A window that can be released keeps a pair of counters: its generation, raised by every open and every
// hide, and the release token, the generation for which a release check was last sent. A check scheduled
// before a later open or hide finds the generation moved on and is not sent; a page's answer to an older
// check finds the token behind the generation and is ignored.
//
// Threads: every function may be called from any thread. The threads started here wait on the program's
// clock (tests move it) and end early when the program stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/threads.h"
#include "platform/shell_parts.h"

namespace quimbly::idle_release {

inline constexpr std::chrono::milliseconds kReleaseDelay{60'000};

// The counters of one releasable window; sequentially consistent.
struct Counters {
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> release_token{0};
};

// Starts `body` on a thread of `threads`; when that fails, the program stops with "failed to spawn
// thread" on standard error (unless the program is already stopping, when the thread is simply not
// needed). The windows' states hand the App's threads; tests hand threads that let them run each
// thread's body themselves.
void start_or_stop(app::Threads& threads, std::function<void()> body);

// Schedules the release check of the window `label`. The deadline is fixed now: kReleaseDelay from the
// clock's present. Then the thread looks the window up and asks whether it is visible (an error
// counts as visible); when the window exists, is hidden, `extra` (when given) agrees and the generation
// still equals `generation`, it stores `generation` as the release token and sends `event` with a null
// payload to the window's page (a sending error is ignored). `counters` is kept alive by the thread.
void schedule(platform::WindowsAndPages desk, app::Threads& threads, std::string label, std::shared_ptr<Counters> counters,
              std::uint64_t generation, std::string event, std::function<bool()> extra = {});

// Destroys window `label` from a short-lived thread that posts the destruction to the event loop, so
// the window goes only after the calling command has returned. Errors of the request are ignored.
void destroy_later(platform::WindowsAndEventLoop desk, app::Threads& threads, std::string label);

}  // namespace quimbly::idle_release
