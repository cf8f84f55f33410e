#include "platform/x11/window_manager.h"

#include <X11/Xatom.h>

namespace quimbly::platform::x11 {

std::optional<Application> application_of(::Display* display, Window window) {
  auto pid = read_property(display, window, atom(display, "_NET_WM_PID"), false);
  if (!pid || pid->format != 32 || pid->numbers.empty() || pid->numbers[0] <= 0) return std::nullopt;
  Application application{.pid = pid->numbers[0]};
  if (auto id = read_property(display, window, atom(display, "_GTK_APPLICATION_ID"), false);
      id && id->format == 8 && !id->bytes.empty()) {
    application.id = id->bytes;
  } else if (auto type = read_property(display, window, XA_WM_CLASS, false); type && type->format == 8) {
    // "instance\0Class\0": the class names the program.
    const std::string& bytes = type->bytes;
    const auto first_end = bytes.find('\0');
    if (first_end != std::string::npos) {
      std::string class_name = bytes.substr(first_end + 1);
      if (const auto end = class_name.find('\0'); end != std::string::npos) class_name.resize(end);
      application.id = class_name;
    }
    if (application.id.empty()) application.id = bytes.substr(0, first_end);
  }
  return application;
}

std::optional<Application> frontmost_on(::Display* display) {
  const Window root = DefaultRootWindow(display);
  auto active = window_property(display, root, atom(display, "_NET_ACTIVE_WINDOW"));
  if (!active) return std::nullopt;
  return application_of(display, *active);
}

std::vector<Window> client_windows(::Display* display) {
  auto list = read_property(display, DefaultRootWindow(display), atom(display, "_NET_CLIENT_LIST"), false);
  std::vector<Window> windows;
  if (!list || list->format != 32) return windows;
  for (long value : list->numbers) windows.push_back(static_cast<Window>(value));
  return windows;
}

std::optional<Window> window_of(::Display* display, Pid pid) {
  for (Window window : client_windows(display)) {
    auto application = application_of(display, window);
    if (application && application->pid == pid) return window;
  }
  return std::nullopt;
}

}  // namespace quimbly::platform::x11
