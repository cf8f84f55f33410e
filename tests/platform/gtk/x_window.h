// What the desktop reads of a top-level window and what it asks of one, for the tests that play the
// desktop or the user. Include after Xlib.
#pragma once

#include <string>
#include <vector>

namespace quimbly::testing {

// The window's title as the desktop reads it (_NET_WM_NAME, UTF-8).
inline std::string title_of(::Display* x, ::Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_NAME", False), 0, 256, False,
                         XInternAtom(x, "UTF8_STRING", False), &type, &format, &count, &left, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

// The items of the window's property `name` when it holds 32-bit ones (windows, atoms, numbers; Xlib hands
// them as longs); none when the window lacks it.
inline std::vector<unsigned long> items_of(::Display* x, ::Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 1024, False, AnyPropertyType, &type, &format, &count,
                         &left, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

// Whether `window` is mapped and all its ancestors too.
inline bool is_viewable(::Display* x, ::Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable;
}

// The user closes `window` as a window manager has it asked when its close button is pressed:
// WM_DELETE_WINDOW.
inline void ask_to_close(::Display* x, ::Window window) {
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &close);
  XSync(x, False);
}

}  // namespace quimbly::testing
