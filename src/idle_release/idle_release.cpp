/*
 * Work for hidden windows runs on threads of its own. `schedule` waits out the delay and then
 * sends the page an event, provided the window still exists, is hidden and its generation is
 * unchanged; `destroy_later` hands the destruction of a window to the event loop.
 */
#include "idle_release/idle_release.h"

#include <cstdlib>
#include <iostream>

namespace quimbly::idle_release {

// A failed start is accepted while the program is stopping; otherwise the process aborts.
void start_or_stop(app::Threads& threads, std::function<void()> body) {
  auto started = threads.start_thread(std::move(body));
  if (started || threads.is_stopping()) return;
  std::cerr << "failed to spawn thread\n" << std::flush;
  std::abort();
}

void schedule(platform::WindowsAndPages desk, app::Threads& threads, std::string label,
              std::shared_ptr<Counters> counters, std::uint64_t generation, std::string event,
              std::function<bool()> extra) {
  // Fixed before the thread runs, so that the check comes a full delay after the hide however late the
  // thread gets going.
  std::int64_t deadline = threads.clock().now_ms() + kReleaseDelay.count();
  start_or_stop(threads,
                [desk, &threads, label = std::move(label), counters = std::move(counters), generation,
                 event = std::move(event), extra = std::move(extra), deadline] {
                  if (!threads.sleep_until(deadline)) return;
                  auto& windows = *desk.windows;
                  bool exists = windows.has_window(label);
                  bool visible = true;
                  if (exists) {
                    auto asked = windows.is_visible(label);
                    // A failed visibility query counts as visible, so in doubt nothing is
                    // released.
                    visible = !asked || *asked;
                  }
                  if (!exists || visible) return;
                  // A thread scheduled with generation 3 gives up once the counter reads 4.
                  if (counters->generation.load() != generation) return;
                  if (extra && !extra()) return;
                  // Stored before the event goes out, so whoever reacts to the event already finds
                  // the token.
                  counters->release_token.store(generation);
                  (void)desk.pages->emit_to(label, event, json::Record(nullptr));
                });
}

void destroy_later(platform::WindowsAndEventLoop desk, app::Threads& threads, std::string label) {
  start_or_stop(threads, [desk, label = std::move(label)] {
    auto* windows = desk.windows;
    (void)desk.loop->post([windows, label] { (void)windows->destroy(label); });
  });
}

}  // namespace quimbly::idle_release
