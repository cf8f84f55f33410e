// An X server of the test's own: Xvfb on a display number it picks itself (it names it through
// -displayfd), so tests need no desktop and never touch one of the machine's. Stopped with the object;
// a test that dies leaves no server behind either: Xvfb ends once its last client has gone, and the
// server and every client started through spawn_with carry the run's mark, whose keeper ends them once
// the test's process has gone (testing/processes.h), a client that would hold the server up included.
//
// The object holds a connection of its own to the server from the moment the server names its display
// until the server is stopped. Xvfb ends when its last client leaves: without that connection, a client
// that came and went before the test's own (a helper that looks at the display and ends, a prompt that
// cannot open it) would end the server under the test, whose next connection would be refused, and the
// display's number could then be taken by another test's server.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace quimbly::testing {

class XServer {
 public:
  // Starts Xvfb with one 1280 × 800 screen of depth 24 and connects to it; fails the test when it
  // refuses the connection, and ends it when the server does not come up within a process's start
  // (kStartBound of testing/wait.h).
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":<number>", for DISPLAY.
  const std::string& display() const { return display_; }
  bool started() const { return pid_ > 0 && !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
  xcb_connection_t* held_ = nullptr;  // the connection that keeps the server up
};

// What WebKit needs to draw in a bare X server: no GPU (software rendering; its compositing mode stays
// on, as on a desktop) and, running as root in CI, no sandbox.
std::map<std::string, std::string> webkit_in_x_server_environment();

// Spawns `argv` with `environment` and the run's mark (testing::run_mark); the child's standard output
// goes to `out_fd` (-1: inherited).
pid_t spawn_with(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                 int out_fd = -1);

}  // namespace quimbly::testing
