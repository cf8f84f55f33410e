/*
 * Tells which application is in front, whether a process has a window, and asks the window manager
 * to bring one forward. Two display connections keep threads apart: root window changes are
 * handled on the event connection, while queries and activation requests use the query connection
 * under its lock. The constructor records the current front before registering its handler, so
 * watchers hear only of later changes.
 */
#include "platform/x11/applications.h"

#include <unistd.h>

#include <mutex>

#include "platform/x11/connection.h"
#include "platform/x11/window_manager.h"

namespace quimbly::platform::x11 {

struct X11Applications::State {
  Connection& connection;
  Atom active_window = None;
  // On the event thread: the application in front when the root window last changed.
  std::optional<Application> last_front;

  std::mutex notice_mutex;
  std::shared_ptr<std::function<void(const Application&)>> notice;

  void handle(const XEvent& event) {
    if (event.type == PropertyNotify && event.xproperty.window == DefaultRootWindow(connection.events()) &&
        event.xproperty.atom == active_window) {
      front_changed();
    }
  }

  // Losing the front application is remembered but not announced, so the sequence A, none, A
  // announces A again, while A, A stays silent.
  void front_changed() {
    auto front = frontmost_on(connection.events());
    if (front == last_front) return;
    last_front = front;
    if (!front) return;
    std::shared_ptr<std::function<void(const Application&)>> current;
    {
      // Only the pointer is copied under the lock: the callback can then call watch_activations
      // without deadlock, and stays alive if replaced while it runs.
      std::lock_guard lock(notice_mutex);
      current = notice;
    }
    if (current && *current) (*current)(*front);
  }
};

X11Applications::X11Applications(Connection& connection) : state_(new State{.connection = connection}) {
  ::Display* events = connection.events();
  state_->active_window = atom(events, "_NET_ACTIVE_WINDOW");
  // This replaces the connection's whole event mask on the root window, so a later selection there
  // must keep PropertyChangeMask.
  XSelectInput(events, DefaultRootWindow(events), PropertyChangeMask);
  state_->last_front = frontmost_on(events);
  connection.on_event([state = state_.get()](const XEvent& event) { state->handle(event); });
}

X11Applications::~X11Applications() = default;

Pid X11Applications::own_pid() const { return ::getpid(); }

std::optional<Application> X11Applications::frontmost() const {
  auto lock = state_->connection.lock_query();
  return frontmost_on(state_->connection.query());
}

bool X11Applications::is_running(Pid pid) const {
  if (pid <= 0) return false;
  // This process counts as running even without a window.
  if (pid == own_pid()) return true;
  auto lock = state_->connection.lock_query();
  return window_of(state_->connection.query(), pid).has_value();
}

bool X11Applications::request_activation(Pid pid) {
  auto lock = state_->connection.lock_query();
  ::Display* display = state_->connection.query();
  auto window = window_of(display, pid);
  if (!window) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = *window;
  event.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
  event.xclient.format = 32;
  // Source 2: a request on the user's behalf (as a task switcher makes), which window managers honour.
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  const int sent = XSendEvent(display, DefaultRootWindow(display), False,
                              SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
  // True means the request was sent, not that the window manager granted it.
  return sent != 0;
}

void X11Applications::watch_activations(std::function<void(const Application&)> notice) {
  std::lock_guard lock(state_->notice_mutex);
  state_->notice = notice ? std::make_shared<std::function<void(const Application&)>>(std::move(notice)) : nullptr;
}

}  // namespace quimbly::platform::x11
