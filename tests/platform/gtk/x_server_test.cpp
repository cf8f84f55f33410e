// The tests' own X server stays up for as long as its object lives, whatever clients come and go on it
// before and beside the test's own: Xvfb ends when its last client leaves, and a program that looks at
// the display and ends before the test has connected must not take the server with it.
#include "platform/gtk/x_server.h"

#include <gtest/gtest.h>

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include <X11/Xlib.h>

namespace quimbly::testing {
namespace {

TEST(XServerTest, ClientsThatComeAndGoFirstLeaveTheServerUp) {
  XServer server;
  ASSERT_TRUE(server.started());
  for (int client = 1; client <= 3; ++client) {
    SCOPED_TRACE(client);
    ::Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr) << "the server refused a client once the one before had left";
    // A round trip: the server has taken the client in before it leaves.
    XSync(display, False);
    XCloseDisplay(display);
  }
}

}  // namespace
}  // namespace quimbly::testing
