// One running program per user session, through the session bus, as desktop applications do: the first
// start owns the program's well-known name there (its identifier, "app.quimbly.desktop") and answers
// the desktop's "org.freedesktop.Application" interface at the matching object path
// ("/app/quimbly/desktop"); a later start finds the name owned, asks its owner to come forward
// (`Activate`) and ends.
//
// Threads: `claim` on the main thread before the event loop runs; the owner's requests arrive on the main
// loop, and the handler is called there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quimbly::platform::gtk {

class OneInstance {
 public:
  // The name owned on the session bus, or none (nullptr) when another process owned it: that one was
  // asked to come forward, waiting at most `bound` for its answer. Errors: "no session bus: <why>", or
  // the bus's text when the name cannot be asked for or the owner does not answer.
  static Result<std::unique_ptr<OneInstance>> claim(std::string_view identifier,
                                                   std::chrono::milliseconds bound = std::chrono::seconds(10));
  ~OneInstance();
  OneInstance(const OneInstance&) = delete;
  OneInstance& operator=(const OneInstance&) = delete;

  // What a later start's request does. A request that came before a handler was set is kept and handed
  // to the handler when it is set (on the main loop). On the main thread.
  void set_handler(std::function<void()> handler);

  // The path the interface is answered at for `identifier`: "/" and its dots as slashes.
  static std::string object_path(std::string_view identifier);

  struct Native;

 private:
  OneInstance();
  // A request arrived (main loop).
  void requested();

  std::unique_ptr<Native> native_;
  std::mutex mutex_;
  std::function<void()> handler_;
  bool pending_ = false;
};

}  // namespace quimbly::platform::gtk
