#include "platform/x11/synthetic_keys.h"

#include "platform/x11/connection.h"
#include "platform/x11/window_manager.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quimbly::platform::x11 {

X11SyntheticKeys::X11SyntheticKeys(Connection& connection) : connection_(connection) {
  auto lock = connection.lock_query();
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  has_xtest_ = XTestQueryExtension(connection.query(), &event_base, &error_base, &major, &minor);
}

bool X11SyntheticKeys::send_key(Pid pid, SyntheticKey key) {
  if (!has_xtest_) return false;
  auto lock = connection_.lock_query();
  ::Display* display = connection_.query();
  auto front = frontmost_on(display);
  if (!front || front->pid != pid) return false;
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  const bool copies = key == SyntheticKey::copy || key == SyntheticKey::terminal_copy;
  const KeyCode letter = XKeysymToKeycode(display, copies ? XK_c : XK_v);
  const bool shifted = key == SyntheticKey::terminal_paste || key == SyntheticKey::terminal_copy;
  if (control == 0 || letter == 0 || (shifted && shift == 0)) return false;
  // Pressed in order and released in reverse; a modifier whose press went out is released even when a
  // later event could not be made, so that no key stays held down on the user's keyboard.
  bool sent = XTestFakeKeyEvent(display, control, True, CurrentTime) != 0;
  const bool control_down = sent;
  const bool shift_down = sent && shifted && XTestFakeKeyEvent(display, shift, True, CurrentTime) != 0;
  sent = sent && (!shifted || shift_down) && XTestFakeKeyEvent(display, letter, True, CurrentTime) &&
         XTestFakeKeyEvent(display, letter, False, CurrentTime);
  if (shift_down) sent = XTestFakeKeyEvent(display, shift, False, CurrentTime) && sent;
  if (control_down) sent = XTestFakeKeyEvent(display, control, False, CurrentTime) && sent;
  XSync(display, False);
  return sent;
}

}  // namespace quimbly::platform::x11
