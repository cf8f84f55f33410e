// Who hears the pages' events, kept once for every window shell: the core's listeners of events that
// pages send (by event name), and the sinks that see every event on its way to the pages (the loopback
// page server's).
//
// Threads: every method may be called from any thread. Listeners and sinks are called outside the
// registry's lock, so they may listen, unlisten or add sinks themselves; one removed while an event is
// being handed out may still hear that event.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_host.h"
#include "platform/page_channel.h"

namespace quimbly::platform {

class PageEvents {
 public:
  // Ids start at 1 and are never reused.
  ListenerId listen(std::string_view event, std::function<void(const PageEvent&)> listener);
  // An unknown or already removed id is ignored.
  void unlisten(ListenerId id);
  // Hands `event` to the listeners of its name, in the order they were added, on the calling thread.
  void deliver(const PageEvent& event) const;

  void add_sink(std::function<void(const Emitted&)> sink);
  // Hands an event on its way to the pages to every sink, on the calling thread.
  void record(const Emitted& emitted) const;

 private:
  struct Listener {
    std::string event;
    std::function<void(const PageEvent&)> callback;
  };
  mutable std::mutex mutex_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId next_listener_ = 1;
  std::vector<std::function<void(const Emitted&)>> sinks_;
};

}  // namespace quimbly::platform
