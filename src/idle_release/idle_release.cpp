#include "idle_release/idle_release.h"

#include <cstdlib>
#include <iostream>

#include "platform/shell.h"

namespace quimbly::idle_release {

StartThread app_threads(app::App& app) {
  return [&app](std::function<void()> body) { return app.start_thread(std::move(body)); };
}

void start_or_stop(app::App& app, const StartThread& start, std::function<void()> body) {
  auto started = start(std::move(body));
  if (started || app.is_stopping()) return;
  std::cerr << "failed to spawn thread\n" << std::flush;
  std::abort();
}

void schedule(app::App& app, const StartThread& start, std::string label, std::shared_ptr<Counters> counters,
              std::uint64_t generation, std::string event, std::function<bool()> extra) {
  // Fixed before the thread runs, so that the check comes a full delay after the hide however late the
  // thread gets going.
  std::int64_t deadline = app.clock().now_ms() + kReleaseDelay.count();
  start_or_stop(app, start,
                [&app, label = std::move(label), counters = std::move(counters), generation,
                 event = std::move(event), extra = std::move(extra), deadline] {
                  if (!app.sleep_until(deadline)) return;
                  auto& shell = app.shell();
                  bool exists = shell.has_window(label);
                  bool visible = true;
                  if (exists) {
                    auto asked = shell.is_visible(label);
                    visible = !asked || *asked;
                  }
                  if (!exists || visible) return;
                  if (counters->generation.load() != generation) return;
                  if (extra && !extra()) return;
                  counters->release_token.store(generation);
                  (void)shell.emit_to(label, event, json::Record(nullptr));
                });
}

void destroy_later(app::App& app, const StartThread& start, std::string label) {
  start_or_stop(app, start, [&app, label = std::move(label)] {
    auto& shell = app.shell();
    (void)shell.post([&shell, label] { (void)shell.destroy(label); });
  });
}

}  // namespace quimbly::idle_release
