// The Quimbly window's opening, on X servers of the benchmark's own (Xvfb): from the pet menu's “Open
// Quimbly” (its command, "open_quimbly", called over the program's loopback bridge as the pet's page
// calls it) to two moments read from the screen's pixels: the first sign of the window (where its frame
// stands, the screen no longer shows what it showed before the click: the window manager's frame and
// whatever the window draws first), and the window with its content drawn: the side bar's and the
// section's text, not the page's bare background nor the skeleton drawn before its script runs.
//
// The X server runs a window manager and a compositing manager (openbox and xcompmgr), as the README's
// recipe does and as desktops do: the window is composed, transparent parts and all.
//
// BM_QuimblyOpening: each iteration starts the program on a fresh home and a new X server, waits for the
// pet's first idle frame, starts the window manager and the compositor, then times the first opening:
// its first sign (sign_median_ms, sign_max_ms; target at most 300 on a quiet machine) and its content
// (first_median_ms, first_max_ms). The window comes at once, its placeholder drawn in the page's
// colours beneath the title bar; the page, once drawn, covers it. With the argument 1 it then closes the window (the window manager's
// close request), waits for its release (a minute after hiding, when the page agrees, the window is
// destroyed) and times the opening that builds it again (later_median_ms, later_max_ms) and the ratio of
// the content's medians, first over later: the target is at most 1.5. "--program=<path>" times
// another build's program (an earlier one, say); by default this build's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <benchmark/benchmark.h>

#include "x_session.h"

namespace {

using namespace bench_desktop;

fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "quimbly";

fs::path program_path() { return program; }

// Calls `command` over the bridge `runtime`/app.quimbly.desktop/bridge.json names, as window `label`.
// True when the program answered 200.
bool invoke(const fs::path& runtime, std::string_view label, std::string_view command) {
  auto bridge = quimbly::json::parse(read_text(runtime / "app.quimbly.desktop" / "bridge.json"));
  if (!bridge || !bridge->is_object()) return false;
  const int port = bridge->value("port", 0);
  const std::string secret = bridge->value("secret", "");
  const std::string body = quimbly::json::compact(quimbly::json::Value{{"command", command}, {"args", quimbly::json::Value::object()}});
  std::string request = "POST /ipc/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  request += "X-Quimbly-Secret: " + secret + "\r\nX-Quimbly-Window: " + std::string(label) + "\r\n";
  request += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
      ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char head[64] = {};
    answered = ::recv(socket, head, sizeof head - 1, MSG_WAITALL) > 12 && std::strncmp(head + 9, "200", 3) == 0;
  }
  ::close(socket);
  return answered;
}

// The program's windows on the screen, by their class ("quimbly").
std::vector<::Window> program_windows(::Display* x) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<::Window> found;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable ||
        attributes.override_redirect) {
      continue;
    }
    found.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The program's own window in `frame` (the window manager's frame around it): the one that carries
// WM_STATE, searched below it; 0 when none.
::Window client_of(::Display* x, ::Window frame) {
  const Atom state = XInternAtom(x, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, frame, state, 0, 0, False, AnyPropertyType, &type, &format, &count, &left, &data) == Success) {
    if (data != nullptr) XFree(data);
    if (type != 0) return frame;
  }
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  ::Window found = 0;
  if (XQueryTree(x, frame, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && found == 0; ++i) found = client_of(x, children[i]);
    if (children != nullptr) XFree(children);
  }
  return found;
}

// The Quimbly window's frame on the screen: the program's one window wider than 500 pixels. Drawn before
// it is seen, it shows nothing of its page until it is shown.
::Window quimbly_window(::Display* x) {
  for (::Window window : program_windows(x)) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x, window, &attributes) || attributes.width <= 500) continue;
    if (client_of(x, window) != 0) return window;
  }
  return 0;
}

// The page on the screen: mostly its own light background, with text on it (enough dark pixels) below
// the title bar, whose title is text of the window's own from the first frame on (the placeholder
// beneath it, and the skeleton after it, have none). A window not drawn yet shows what lies behind it
// (the bare server's black), not its page, so dark pixels alone are not enough.
// The text is looked for in the side bar's column only: the screen is read as composed, and the pet and
// its speech bubble, drawn over the window's right side, have dark pixels of their own.
constexpr std::uint32_t kTitleBarHeight = 60;
constexpr std::uint32_t kSideBarWidth = 240;

bool content_drawn(::Display* x, ::Window window) {
  const quimbly::image::Picture shot = capture(x, window);
  std::size_t dark = 0, light = 0, all = 0;
  for (std::uint32_t y = kTitleBarHeight; y < shot.height; y += 2) {
    for (std::uint32_t px = 0; px < shot.width; px += 2) {
      const std::uint8_t* p = shot.pixel(px, y);
      ++all;
      if (p[3] == 0) continue;
      dark += px < kSideBarWidth && p[0] < 100 && p[1] < 100 && p[2] < 100;
      light += p[0] > 200 && p[1] > 200 && p[2] > 200;
    }
  }
  return dark > 100 && 2 * light > all;
}

// The screen's pixels in `area` (root coordinates), as the X server shows them, composed.
struct Area {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

// Whether the screen inside `area` is no longer `before` (the whole screen as it was): at least a
// twentieth of the area's samples changed clearly. A window put on the screen unseen (fully transparent)
// leaves it as it was.
bool shows_change(::Display* x, const XImage* before, const Area& area) {
  if (area.width == 0 || area.height == 0) return false;
  XImage* now = XGetImage(x, DefaultRootWindow(x), area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
  if (now == nullptr) return false;
  std::size_t changed = 0, all = 0;
  for (unsigned y = 0; y < area.height; y += 2) {
    for (unsigned px = 0; px < area.width; px += 2) {
      const unsigned long was = XGetPixel(const_cast<XImage*>(before), area.x + static_cast<int>(px), area.y + static_cast<int>(y));
      const unsigned long is = XGetPixel(now, static_cast<int>(px), static_cast<int>(y));
      ++all;
      for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>((was >> shift) & 0xff) - static_cast<int>((is >> shift) & 0xff)) > 24) {
          ++changed;
          break;
        }
      }
    }
  }
  XDestroyImage(now);
  return changed * 20 >= all;
}

// `window`'s place on the screen, clipped to it.
Area area_of(::Display* x, ::Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, window, &attributes)) return {};
  ::Window child = 0;
  int left = 0, top = 0;
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &left, &top, &child);
  const int screen_width = DisplayWidth(x, DefaultScreen(x));
  const int screen_height = DisplayHeight(x, DefaultScreen(x));
  const int right = std::min(left + attributes.width, screen_width);
  const int bottom = std::min(top + attributes.height, screen_height);
  left = std::max(left, 0);
  top = std::max(top, 0);
  if (right <= left || bottom <= top) return {};
  return {left, top, static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top)};
}

// Seconds from the click to the first sign of the window and to its content; negative when it never came.
struct Opening {
  double sign = -1;
  double content = -1;
};

// Opens the window and waits (polling every 5 ms, at most `limit`) for its first sign and its content.
Opening time_opening(::Display* x, const fs::path& runtime, std::chrono::seconds limit) {
  Opening opening;
  const int screen_width = DisplayWidth(x, DefaultScreen(x));
  const int screen_height = DisplayHeight(x, DefaultScreen(x));
  XImage* before = XGetImage(x, DefaultRootWindow(x), 0, 0, static_cast<unsigned>(screen_width),
                             static_cast<unsigned>(screen_height), AllPlanes, ZPixmap);
  if (before == nullptr) return opening;
  const auto start = Clock::now();
  const auto seconds = [&start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  if (invoke(runtime, "pet", "open_quimbly")) {
    for (const auto end = start + limit; Clock::now() < end && opening.content < 0; ::usleep(5'000)) {
      const ::Window window = quimbly_window(x);
      if (window == 0) continue;
      if (opening.sign < 0 && shows_change(x, before, area_of(x, window))) opening.sign = seconds();
      if (content_drawn(x, window)) {
        opening.content = seconds();
        if (opening.sign < 0) opening.sign = opening.content;
      }
    }
  }
  XDestroyImage(before);
  return opening;
}

// Asks the window manager's way to close `window`: the program hides it.
void close_window(::Display* x, ::Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &event);
  XFlush(x);
}

// Whether `window` still exists on the server.
bool exists(::Display* x, ::Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(x, window, &attributes) != 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_QuimblyOpening(benchmark::State& state) {
  std::optional<quimbly::image::Picture> sheet;
  {
    Home seeded;
    seed(program_path(), seeded);
    sheet = active_sheet(seeded.path);
  }
  if (!sheet) {
    state.SkipWithError("the sample pet was not installed");
    return;
  }
  std::vector<double> first, later, sign;
  for (auto _ : state) {
    XServer server;
    Home home;
    auto environment = webkit_environment(server.display);
    environment.merge(home.environment());
    ::Display* x = XOpenDisplay(server.display.c_str());
    XSetErrorHandler(ignore_x_errors);
    const pid_t pid = spawn({program_path().string()}, environment);
    // The pet is found as drawn over the bare server's black; then the desktop around it comes: a window
    // manager and a compositing manager, before the Quimbly window is first asked for.
    const bool pet = wait_pet_shown(x, *sheet, std::chrono::seconds(60)) != 0;
    const pid_t manager = spawn({"openbox"}, environment);
    const pid_t compositor = spawn({"xcompmgr"}, environment);
    const Atom composing = XInternAtom(x, "_NET_WM_CM_S0", False);
    for (int i = 0; i < 1000 && XGetSelectionOwner(x, composing) == 0; ++i) ::usleep(5'000);
    ::usleep(500'000);  // the program hears that the desktop composes
    const Opening opening = pet ? time_opening(x, home.path / "run", std::chrono::seconds(60)) : Opening{};
    const double opened = opening.content;
    const bool again = state.range(0) == 1;
    double reopened = -1;
    if (opened >= 0 && again) {
      const ::Window window = client_of(x, quimbly_window(x));
      close_window(x, window);
      const auto end = Clock::now() + std::chrono::seconds(150);
      while (exists(x, window) && Clock::now() < end) ::usleep(50'000);
      if (!exists(x, window)) reopened = time_opening(x, home.path / "run", std::chrono::seconds(60)).content;
    }
    stop(pid);
    stop(compositor);
    stop(manager);
    XCloseDisplay(x);
    if (!pet) {
      state.SkipWithError("the pet was never drawn");
      return;
    }
    if (opened < 0 || (again && reopened < 0)) {
      state.SkipWithError(opened < 0 ? "the Quimbly window never showed its content"
                                     : "the Quimbly window, built again, never showed its content");
      return;
    }
    first.push_back(opened);
    sign.push_back(opening.sign);
    if (again) later.push_back(reopened);
    state.SetIterationTime(opened);
  }
  state.counters["first_median_ms"] = 1000 * median(first);
  state.counters["first_max_ms"] = 1000 * *std::max_element(first.begin(), first.end());
  state.counters["sign_median_ms"] = 1000 * median(sign);
  state.counters["sign_max_ms"] = 1000 * *std::max_element(sign.begin(), sign.end());
  if (!later.empty()) {
    state.counters["later_median_ms"] = 1000 * median(later);
    state.counters["later_max_ms"] = 1000 * *std::max_element(later.begin(), later.end());
    state.counters["ratio"] = median(first) / median(later);
  }
}
// /0: the first opening only, five times; /1: the first and the opening that builds the window again
// (which waits over a minute for the release), three times.
BENCHMARK(BM_QuimblyOpening)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuimblyOpening)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--program=", 10) == 0) program = argv[i] + 10;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
