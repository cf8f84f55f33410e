#include "platform/x11/pointer.h"

#include "platform/x11/connection.h"

#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <utility>

namespace quimbly::platform::x11 {
namespace {

// Asks the server for the pointer's raw events on `events` (the event thread's connection), or stops
// asking.
void listen(::Display* events, bool on) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) {
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
  }
  XIEventMask mask{.deviceid = XIAllMasterDevices, .mask_len = sizeof bits, .mask = bits};
  XISelectEvents(events, DefaultRootWindow(events), &mask, 1);
}

}  // namespace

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
  // The raw events come to the root window whatever the pointer is over and whoever grabbed it. They are
  // asked for only while a wake-up is armed (`listen`): every device movement anywhere on the screen
  // wakes the event thread, which would otherwise cost more than the tracking itself.
  int input_event = 0;
  int input_error = 0;
  int major = 2;
  int minor = 2;
  if (XQueryExtension(events, "XInputExtension", &input_opcode_, &input_event, &input_error) &&
      XIQueryVersion(events, &major, &minor) == Success) {
    connection.on_event([this, events](const XEvent& event) {
      if (event.type != GenericEvent || event.xcookie.extension != input_opcode_) return;
      std::lock_guard lock(armed_mutex_);
      if (armed_) {
        std::exchange(armed_, nullptr)();
      } else if (listening_) {
        // Nothing waits for the pointer any more: its movements need not wake this thread.
        listen(events, false);
        listening_ = false;
      }
    });
  } else {
    input_opcode_ = -1;
  }
}

bool X11Pointer::notify_next_activity(std::function<void()> moved) {
  if (input_opcode_ < 0) return false;
  bool start = false;
  {
    std::lock_guard lock(armed_mutex_);
    start = moved && !listening_;
    armed_ = std::move(moved);
  }
  if (!start) return true;
  // The event thread owns its connection: it asks for the raw events and waits until the server has
  // them selected, so that what the pointer does after this returns is heard. (While a wake-up is armed
  // the listening does not stop, so it need not be asked for again.)
  ::Display* events = connection_.events();
  return connection_.on_event_thread([this, events] {
    std::lock_guard lock(armed_mutex_);
    if (listening_) return;
    listen(events, true);
    XSync(events, False);
    listening_ = true;
  });
}

bool X11Pointer::listening() const {
  std::lock_guard lock(armed_mutex_);
  return listening_;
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
