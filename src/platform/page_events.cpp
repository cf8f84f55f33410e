/*
 * Two registries share one mutex, listeners picked by event name and sinks that get everything; an
 * event's callbacks are copied under the lock and run after it is released.
 */
#include "platform/page_events.h"

namespace quimbly::platform {

ListenerId PageEvents::listen(std::string_view event, std::function<void(const PageEvent&)> listener) {
  std::lock_guard lock(mutex_);
  ListenerId id = next_listener_++;
  listeners_.emplace(id, Listener{std::string(event), std::move(listener)});
  return id;
}

void PageEvents::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void PageEvents::deliver(const PageEvent& event) const {
  std::vector<std::function<void(const PageEvent&)>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_) {
      // A copy, since a callback that unlistens itself erases its own map entry while running.
      if (listener.event == event.event) matching.push_back(listener.callback);
    }
  }
  for (const auto& callback : matching) callback(event);
}

void PageEvents::add_sink(std::function<void(const Emitted&)> sink) {
  std::lock_guard lock(mutex_);
  sinks_.push_back(std::move(sink));
}

void PageEvents::record(const Emitted& emitted) const {
  std::vector<std::function<void(const Emitted&)>> sinks;
  {
    std::lock_guard lock(mutex_);
    // A sink added after this copy first hears the next record, and cannot reallocate the vector
    // being walked.
    sinks = sinks_;
  }
  for (const auto& sink : sinks) sink(emitted);
}

}  // namespace quimbly::platform
