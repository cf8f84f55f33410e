#include "platform/x11/pointer.h"

#include "platform/x11/connection.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <utility>

namespace quimbly::platform::x11 {

X11Pointer::X11Pointer(Connection& connection) : connection_(connection) {
  ::Display* events = connection.events();
  const Atom drag_selection = atom(events, "XdndSelection");
  drag_selection_ = drag_selection;
  XFixesSelectSelectionInput(events, DefaultRootWindow(events), drag_selection, XFixesSetSelectionOwnerNotifyMask);
  connection.on_event([this, notice = connection.fixes_event_base() + XFixesSelectionNotify](const XEvent& event) {
    if (event.type != notice) return;
    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (notify.selection == drag_selection_ && notify.owner != None) drags_.fetch_add(1);
  });
  // The raw events come to the root window whatever the pointer is over and whoever grabbed it.
  int input_event = 0;
  int input_error = 0;
  int major = 2;
  int minor = 2;
  if (XQueryExtension(events, "XInputExtension", &input_opcode_, &input_event, &input_error) &&
      XIQueryVersion(events, &major, &minor) == Success) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{.deviceid = XIAllMasterDevices, .mask_len = sizeof bits, .mask = bits};
    XISelectEvents(events, DefaultRootWindow(events), &mask, 1);
    connection.on_event([this](const XEvent& event) {
      if (event.type != GenericEvent || event.xcookie.extension != input_opcode_) return;
      std::lock_guard lock(armed_mutex_);
      if (armed_) std::exchange(armed_, nullptr)();
    });
  } else {
    input_opcode_ = -1;
  }
}

bool X11Pointer::notify_next_activity(std::function<void()> moved) {
  if (input_opcode_ < 0) return false;
  std::lock_guard lock(armed_mutex_);
  armed_ = std::move(moved);
  return true;
}

Pointer X11Pointer::pointer() const {
  Pointer pointer{.drag_sequence = drags_.load()};
  auto lock = connection_.lock_query();
  ::Display* display = connection_.query();
  Window root_return = None;
  Window child = None;
  int root_x = 0;
  int root_y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int mask = 0;
  if (XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &root_x, &root_y, &window_x,
                    &window_y, &mask)) {
    pointer.x = root_x;
    pointer.y = root_y;
    pointer.left_pressed = (mask & Button1Mask) != 0;
  }
  return pointer;
}

}  // namespace quimbly::platform::x11
