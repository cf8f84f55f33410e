/*
 * Works out which program a window belongs to, from the properties that the window, its client
 * leader and the listed top-level windows carry. Process ids tie the windows of one program
 * together; names come from the GTK id or the window class. The lookups by process walk the client
 * list in its order and stop at the first match. Nothing is cached: each call reads the properties
 * again.
 */
#include "platform/x11/window_manager.h"

#include <X11/Xatom.h>

namespace quimbly::platform::x11 {

namespace {

// The process a window says it belongs to; 0 when it does not.
Pid pid_of(::Display* display, Window window) {
  auto pid = read_property(display, window, atom(display, "_NET_WM_PID"), false);
  // An empty property would leave no first item to read, and a value of 0 or less names no
  // process; both come out as 0.
  if (!pid || pid->format != 32 || pid->numbers.empty() || pid->numbers[0] <= 0) return 0;
  return static_cast<Pid>(pid->numbers[0]);
}

}  // namespace

std::string application_id_of(::Display* display, Window window) {
  if (auto id = read_property(display, window, atom(display, "_GTK_APPLICATION_ID"), false);
      id && id->format == 8 && !id->bytes.empty()) {
    return id->bytes;
  }
  auto type = read_property(display, window, XA_WM_CLASS, false);
  if (!type || type->format != 8) return {};
  // "instance\0Class\0": the class names the program.
  const std::string& bytes = type->bytes;
  // For "xterm\0XTerm\0" `first_end` is 5, the rest from 6 is "XTerm\0", and the cut at its NUL
  // leaves "XTerm".
  const auto first_end = bytes.find('\0');
  std::string class_name;
  if (first_end != std::string::npos) {
    class_name = bytes.substr(first_end + 1);
    if (const auto end = class_name.find('\0'); end != std::string::npos) class_name.resize(end);
  }
  // Without any NUL `first_end` is npos, so this takes the whole value as the name.
  if (class_name.empty()) class_name = bytes.substr(0, first_end);
  return class_name;
}

// A window without a process gives no application, even if it has a name; one with a process but
// no name gives an empty id.
std::optional<Application> application_of(::Display* display, Window window) {
  const Pid pid = pid_of(display, window);
  if (pid <= 0) return std::nullopt;
  return Application{.pid = pid, .id = application_id_of(display, window)};
}

// Never falls back to the window's own name, unlike `owning_application_id`, so the two can answer
// differently for the same window.
std::string listed_application_id(::Display* display, Window window) {
  const auto leader = window_property(display, window, atom(display, "WM_CLIENT_LEADER"));
  Pid pid = pid_of(display, window);
  if (pid <= 0 && leader) pid = pid_of(display, *leader);
  if (pid <= 0) return {};
  for (Window client : client_windows(display)) {
    auto application = application_of(display, client);
    // A nameless window of the process is passed over, as a later one may still carry the name.
    if (application && application->pid == pid && !application->id.empty()) return application->id;
  }
  return {};
}

std::string owning_application_id(::Display* display, Window window) {
  if (std::string id = application_id_of(display, window); !id.empty()) return id;
  const auto leader = window_property(display, window, atom(display, "WM_CLIENT_LEADER"));
  // A leader that is the window itself has just been found nameless, so it is not read again.
  if (leader && *leader != window) {
    if (std::string id = application_id_of(display, *leader); !id.empty()) return id;
  }
  Pid pid = pid_of(display, window);
  // The leader's process counts only where the window names none itself.
  if (pid <= 0 && leader) pid = pid_of(display, *leader);
  if (pid <= 0) return {};
  for (Window client : client_windows(display)) {
    auto application = application_of(display, client);
    if (application && application->pid == pid && !application->id.empty()) return application->id;
  }
  return {};
}

std::optional<Application> frontmost_on(::Display* display) {
  const Window root = DefaultRootWindow(display);
  auto active = window_property(display, root, atom(display, "_NET_ACTIVE_WINDOW"));
  if (!active) return std::nullopt;
  // Also none when the active window names no process, so callers cannot tell that from no active
  // window.
  return application_of(display, *active);
}

std::vector<Window> client_windows(::Display* display) {
  auto list = read_property(display, DefaultRootWindow(display), atom(display, "_NET_CLIENT_LIST"), false);
  std::vector<Window> windows;
  if (!list || list->format != 32) return windows;
  for (long value : list->numbers) windows.push_back(static_cast<Window>(value));
  return windows;
}

// With several windows of one process, the first in the list's order is returned, which need not
// be the active one.
std::optional<Window> window_of(::Display* display, Pid pid) {
  for (Window window : client_windows(display)) {
    auto application = application_of(display, window);
    if (application && application->pid == pid) return window;
  }
  return std::nullopt;
}

}  // namespace quimbly::platform::x11
