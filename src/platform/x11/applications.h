// The other applications of the X11 session: the window manager's _NET_ACTIVE_WINDOW and
// _NET_CLIENT_LIST, each window's _NET_WM_PID, its id from _GTK_APPLICATION_ID (the desktop entry id) or
// else the class of WM_CLASS; activation is the _NET_ACTIVE_WINDOW client message; activation notices
// follow property changes of the root window and are given on the connection's event thread.
//
// Threads: every method may be called from any thread.
#pragma once

#include <memory>

#include "platform/applications.h"

namespace quimbly::platform::x11 {

class Connection;

class X11Applications final : public platform::Applications {
 public:
  // Set up on `connection` before its event thread starts; `connection` outlives this.
  explicit X11Applications(Connection& connection);
  ~X11Applications() override;
  X11Applications(const X11Applications&) = delete;
  X11Applications& operator=(const X11Applications&) = delete;

  Pid own_pid() const override;
  std::optional<Application> frontmost() const override;
  bool is_running(Pid pid) const override;
  bool request_activation(Pid pid) override;
  void watch_activations(std::function<void(const Application&)> notice) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quimbly::platform::x11
