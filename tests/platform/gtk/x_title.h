// The title of a top-level window as the desktop reads it (_NET_WM_NAME, UTF-8). Include after Xlib.
#pragma once

#include <string>

namespace quimbly::testing {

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

}  // namespace quimbly::testing
