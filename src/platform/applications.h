// The other running applications of the desktop session and which one is in front: this program's own
// process, the frontmost application and its changes (activation notices), whether an application runs,
// and asking the desktop to bring one forward.
//
// `sim::Applications` (sim/applications.h) is a desktop's applications in memory that tests script; the
// X11 backend (x11/applications.h) reads the window manager's active window and client list.
//
// Threads: every method may be called from any thread. Activation notices are delivered on a thread of
// the backend's choosing (the stand-in: the thread that changed the frontmost application).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/pid.h"

namespace quimbly::platform {

struct Application {
  Pid pid = 0;
  // The application's stable name: its desktop entry id where it has one ("org.gnome.TextEditor"),
  // else its window class.
  std::string id;
  bool operator==(const Application&) const = default;
};

class Applications {
 public:
  virtual ~Applications() = default;

  // This program's own process.
  virtual Pid own_pid() const = 0;
  // The application in front, if any.
  virtual std::optional<Application> frontmost() const = 0;
  // Whether `pid` is a running application.
  virtual bool is_running(Pid pid) const = 0;
  // Asks the desktop to bring `pid` to the front. False when there is no such running application or
  // the request cannot be made; true does not mean it is in front yet (desktops activate later).
  virtual bool request_activation(Pid pid) = 0;
  // Calls `notice` with the application each time another application comes to the front (this
  // program's own included). Replaces the previous notice; an empty one removes it.
  virtual void watch_activations(std::function<void(const Application&)> notice) = 0;
};

}  // namespace quimbly::platform
