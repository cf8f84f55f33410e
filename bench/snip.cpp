// Screen snips on an X server of the benchmark's own (Xvfb, one 1920 × 1080 screen), each measure beside
// the floor it stands on, taken in the same run: a bare XShmGetImage of the whole display into a segment
// attached beforehand (no conversion, no copy).
//
// BM_Capture: the X11 screen capture's frame of the display (`X11ScreenCapture::capture`: the read
//   through a kept shared segment, left in the server's pixel layout), and then, apart, the cut of an
//   800 × 600 region out of it as RGBA, which is what a snip converts when it finishes. Counters:
//   capture_ms (the manual time), floor_ms, ratio = capture_ms / floor_ms, and cut_ms.
//   Target: ratio at most 1.2.
// BM_StartToOverlays: the running program's `start_snip` (over its loopback bridge, as a page calls it)
//   until the overlay of the display is mapped on the screen, polled every millisecond. Each start ends
//   the previous session, whose overlay goes. Counters: overlays_ms (the manual time), floor_ms, ratio.
//   No target of its own: what it costs beyond the capture is the window's making and mapping.
// BM_StartToPicker: what the user waits for after the snip's shortcut (`start_snip` over the bridge is
//   what the shortcut runs): from the call until the picker's first frame is on the screen, the tint
//   laid over the frozen picture of the display (the screen is one grey, so a probe point reads the grey
//   dimmed), read from the screen's pixels every millisecond; on a bare X server (/0) and with openbox
//   and xcompmgr (/1), where what is seen is what the compositing manager composes. Between two starts
//   a right click ends the session and the screen comes back undimmed (not measured). Counters:
//   picker_ms (the manual time), mapped_ms (until the overlay is mapped, whatever it shows), page_ms
//   (until the picker's page has drawn its bar: the picker whole), undimmed and doubled (probe reads
//   between the first dimmed frame and the bar that show the screen bare or dimmed twice, the window's
//   dimming and the page's shade handing over), floor_ms, ratio. Target: picker_ms at most 300 on a
//   quiet machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include "platform/x11/screen_capture.h"

// After the program's headers: Xlib's macros (Status, None, ...) would hide their names.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include "x_session.h"

namespace {

using namespace bench_desktop;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

fs::path program_path() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "quimbly"; }

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The floor: XShmGetImage of the whole screen into a segment attached once.
class BareShm {
 public:
  explicit BareShm(::Display* x) : x_(x) {
    const int screen = DefaultScreen(x);
    image_ = XShmCreateImage(x, DefaultVisual(x, screen), static_cast<unsigned>(DefaultDepth(x, screen)), ZPixmap, nullptr,
                             &segment_, kWidth, kHeight);
    segment_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * kHeight, IPC_CREAT | 0600);
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    segment_.readOnly = False;
    XShmAttach(x, &segment_);
    XSync(x, False);
    shmctl(segment_.shmid, IPC_RMID, nullptr);
  }
  ~BareShm() {
    XShmDetach(x_, &segment_);
    XSync(x_, False);
    shmdt(segment_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
  }
  // Milliseconds of one read.
  double read() {
    const auto start = Clock::now();
    XShmGetImage(x_, DefaultRootWindow(x_), image_, 0, 0, AllPlanes);
    benchmark::DoNotOptimize(image_->data[0]);
    return ms_since(start);
  }
 private:
  ::Display* x_;
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
};

void report(benchmark::State& state, const char* name, double ours, double floor, int runs) {
  state.counters[name] = ours / runs;
  state.counters["floor_ms"] = floor / runs;
  state.counters["ratio"] = ours / floor;
}

void BM_Capture(benchmark::State& state) {
  XServer server("1920x1080x24");
  ::Display* x = XOpenDisplay(server.display.c_str());
  auto opened = quimbly::platform::x11::X11ScreenCapture::open(server.display);
  if (x == nullptr || !opened) return state.SkipWithError("no X server");
  const auto displays = (*opened)->displays();
  if (!displays || displays->empty()) return state.SkipWithError("no display");
  const std::uint32_t id = displays->front().id;
  auto bare = std::make_unique<BareShm>(x);
  double ours = 0, floor = 0, cut = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto frame = (*opened)->capture(id);
    const double took = ms_since(start);
    if (!frame || frame->width() != kWidth) return state.SkipWithError("the capture failed");
    const auto cutting = Clock::now();
    auto part = frame->cut({.x = 560, .y = 240, .width = 800, .height = 600});
    cut += ms_since(cutting);
    benchmark::DoNotOptimize(part.rgba.data());
    floor += bare->read();
    ours += took;
    ++runs;
    state.SetIterationTime(took / 1000);
  }
  report(state, "capture_ms", ours, floor, runs);
  state.counters["cut_ms"] = cut / runs;
  bare.reset();
  XCloseDisplay(x);
}
BENCHMARK(BM_Capture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// The program's loopback bridge: one POST of a page's call.
struct Bridge {
  int port = 0;
  std::string secret;

  bool invoke(const std::string& command) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return false;
    }
    const std::string body = R"({"command": ")" + command + R"(", "args": {}})";
    const std::string request = "POST /ipc/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "X-Quimbly-Secret: " + secret + "\r\nX-Quimbly-Window: quimbly\r\nX-Quimbly-Command: " +
                                command + "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    bool sent = ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
    std::string reply;
    char chunk[4096];
    for (ssize_t got; sent && (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
    return reply.find("\"ok\"") != std::string::npos;
  }
};

// A viewable top-level window of the display's whole size other than `old`, or 0.
::Window overlay(::Display* x, ::Window old) {
  XSetErrorHandler(&ignore_x_errors);
  ::Window root = 0, parent = 0, *children = nullptr, found = 0;
  unsigned count = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    if (children[i] != old && XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable &&
        attributes.width == kWidth && attributes.height == kHeight) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

void BM_StartToOverlays(benchmark::State& state) {
  XServer server("1920x1080x24");
  Home home;
  seed(program_path(), home);
  auto environment = webkit_environment(server.display);
  environment.merge(home.environment());
  const pid_t program = spawn({program_path().string()}, environment);
  // Stopped however the measure ends.
  struct Stop {
    pid_t pid;
    ~Stop() { stop(pid); }
  } stopping{program};
  ::Display* x = XOpenDisplay(server.display.c_str());
  if (x == nullptr || program <= 0) return state.SkipWithError("no program");
  const fs::path bridge_file = home.path / "run" / "app.quimbly.desktop" / "bridge.json";
  Bridge bridge;
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end && bridge.port == 0; ::usleep(20'000)) {
    auto read = quimbly::json::parse(read_text(bridge_file));
    if (read && read->contains("port")) bridge = {(*read)["port"].get<int>(), (*read)["secret"].get<std::string>()};
  }
  if (bridge.port == 0 || wait_painted(x, std::chrono::seconds(30)) == 0) return state.SkipWithError("the program did not start");
  auto bare = std::make_unique<BareShm>(x);
  double ours = 0, floor = 0;
  int runs = 0;
  ::Window shown = 0;
  for (auto _ : state) {
    floor += bare->read();
    const auto start = Clock::now();
    if (!bridge.invoke("start_snip")) return state.SkipWithError("start_snip failed");
    ::Window now = 0;
    for (auto end = start + std::chrono::seconds(10); now == 0 && Clock::now() < end;) {
      now = overlay(x, shown);
      if (now == 0) ::usleep(1'000);
    }
    const double took = ms_since(start);
    if (now == 0) return state.SkipWithError("no overlay within 10 s");
    shown = now;
    ours += took;
    ++runs;
    state.SetIterationTime(took / 1000);
  }
  report(state, "overlays_ms", ours, floor, runs);
  bare.reset();
  XCloseDisplay(x);
}
BENCHMARK(BM_StartToOverlays)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The screen's grey; the picker's tint (16 % black) dims the screen's level to 84 % of what it was.
constexpr unsigned long kGrey = 0xc8c8c8;
constexpr double kTinted = 0.84;

// The red level of the screen at (`x`, `y`), as the X server shows it (composed, with a compositor).
int level_at(::Display* x, int px, int py) {
  XImage* shot = XGetImage(x, DefaultRootWindow(x), px, py, 1, 1, AllPlanes, ZPixmap);
  if (shot == nullptr) return -1;
  const int level = static_cast<int>((XGetPixel(shot, 0, 0) >> 16) & 0xff);
  XDestroyImage(shot);
  return level;
}

using Probes = std::vector<std::pair<int, int>>;

// A point inside the picker's bar (at the top, in the middle), in its padding above the text.
constexpr std::pair<int, int> kBar = {kWidth / 2, 28};

// Places on the screen away from the picker's bar, where the pet and its bubble may stand as well.
const Probes kPlaces = {{240, 700}, {1680, 320}, {960, 900}, {400, 300}, {1500, 700}, {700, 1000}, {1200, 200}};

// Whether the probes all read about `level`.
bool probes_read(::Display* x, const Probes& probes, int level) {
  for (auto [px, py] : probes) {
    if (std::abs(level_at(x, px, py) - level) > 4) return false;
  }
  return true;
}

// The places that read `level` now: where nothing of the program stands.
Probes clear_places(::Display* x, int level) {
  Probes clear;
  for (auto place : kPlaces) {
    if (probes_read(x, {place}, level)) clear.push_back(place);
  }
  return clear;
}

// A window manager and a compositing manager on the benchmark's X server (openbox and xcompmgr, as the
// README's recipe runs them), for the life of the object; none when `wanted` is false.
struct Desktop {
  pid_t manager = -1;
  pid_t compositor = -1;
  bool composing = false;
  Desktop(::Display* x, const std::map<std::string, std::string>& environment, bool wanted) {
    if (!wanted) return;
    manager = spawn({"openbox"}, environment);
    compositor = spawn({"xcompmgr"}, environment);
    const Atom selection = XInternAtom(x, "_NET_WM_CM_S0", False);
    for (int i = 0; i < 2000 && !composing; ++i) {
      composing = XGetSelectionOwner(x, selection) != 0;
      if (!composing) ::usleep(5'000);
    }
  }
  ~Desktop() {
    stop(compositor);
    stop(manager);
  }
};

void BM_StartToPicker(benchmark::State& state) {
  XServer server("1920x1080x24");
  Home home;
  seed(program_path(), home);
  ::Display* x = XOpenDisplay(server.display.c_str());
  if (x == nullptr) return state.SkipWithError("no X server");
  XSetWindowBackground(x, DefaultRootWindow(x), kGrey);
  XClearWindow(x, DefaultRootWindow(x));
  XSync(x, False);
  auto environment = webkit_environment(server.display);
  environment.merge(home.environment());
  const Desktop desktop(x, environment, state.range(0) == 1);
  if (state.range(0) == 1 && !desktop.composing) return state.SkipWithError("no compositing manager (xcompmgr)");
  const pid_t program = spawn({program_path().string()}, environment);
  struct Stop {
    pid_t pid;
    ~Stop() { stop(pid); }
  } stopping{program};
  if (program <= 0) return state.SkipWithError("no program");
  const fs::path bridge_file = home.path / "run" / "app.quimbly.desktop" / "bridge.json";
  Bridge bridge;
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end && bridge.port == 0; ::usleep(20'000)) {
    auto read = quimbly::json::parse(read_text(bridge_file));
    if (read && read->contains("port")) bridge = {(*read)["port"].get<int>(), (*read)["secret"].get<std::string>()};
  }
  if (bridge.port == 0 || wait_painted(x, std::chrono::seconds(30)) == 0) return state.SkipWithError("the program did not start");
  // The compositing manager paints the screen's background itself (a grey of its own): the probes read
  // what is there.
  const int grey = level_at(x, kPlaces[2].first, kPlaces[2].second);
  const int tinted = static_cast<int>(std::lround(grey * kTinted));
  if (grey < 40 || clear_places(x, grey).size() < 3) return state.SkipWithError("the probes are covered");
  XTestFakeMotionEvent(x, -1, 5, 5, CurrentTime);
  XSync(x, False);
  auto bare = std::make_unique<BareShm>(x);
  const int doubled = static_cast<int>(std::lround(grey * kTinted * kTinted));
  double ours = 0, floor = 0, mapped = 0, page = 0;
  int runs = 0, undimmed = 0, doubled_samples = 0;
  for (auto _ : state) {
    floor += bare->read();
    const Probes probes = clear_places(x, grey);
    if (probes.size() < 3) return state.SkipWithError("the probes are covered");
    const auto start = Clock::now();
    if (!bridge.invoke("start_snip")) return state.SkipWithError("start_snip failed");
    bool shown = false;
    double on_screen = -1;
    for (auto end = start + std::chrono::seconds(10); !shown && Clock::now() < end;) {
      if (on_screen < 0 && overlay(x, 0) != 0) on_screen = ms_since(start);
      shown = probes_read(x, probes, tinted);
      if (!shown) ::usleep(1'000);
    }
    const double took = ms_since(start);
    if (!shown) return state.SkipWithError("no picker within 10 s");
    // Then until the page's own frame is there (its bar at the top), the screen stays dimmed once.
    bool live = false;
    for (auto end = start + std::chrono::seconds(10); !live && Clock::now() < end;) {
      live = std::abs(level_at(x, kBar.first, kBar.second) - tinted) > 20;
      for (auto [px, py] : probes) {
        const int level = level_at(x, px, py);
        if (std::abs(level - grey) <= 4) ++undimmed;
        if (std::abs(level - doubled) <= 4) ++doubled_samples;
      }
      if (!live) ::usleep(1'000);
    }
    if (!live) return state.SkipWithError("no picker's bar within 10 s");
    page += ms_since(start);
    ours += took;
    mapped += on_screen < 0 ? took : on_screen;
    ++runs;
    state.SetIterationTime(took / 1000);
    // A right click on the picker ends the session; the next start waits for the screen to come back.
    XTestFakeMotionEvent(x, -1, 240, 700, CurrentTime);
    XTestFakeButtonEvent(x, 3, True, CurrentTime);
    XTestFakeButtonEvent(x, 3, False, CurrentTime);
    // The picker's crosshair follows the pointer: kept off the probes' rows and columns.
    XTestFakeMotionEvent(x, -1, 5, 5, CurrentTime);
    XSync(x, False);
    bool back = false;
    for (auto end = Clock::now() + std::chrono::seconds(10); !back && Clock::now() < end;) {
      back = probes_read(x, probes, grey) && overlay(x, 0) == 0;
      if (!back) ::usleep(5'000);
    }
    if (!back) return state.SkipWithError("the picker did not go");
  }
  report(state, "picker_ms", ours, floor, runs);
  state.counters["mapped_ms"] = mapped / runs;
  state.counters["page_ms"] = page / runs;
  state.counters["undimmed"] = undimmed;
  state.counters["doubled"] = doubled_samples;
  bare.reset();
  XCloseDisplay(x);
}
// /0: a bare X server; /1: with a window manager and a compositing manager.
BENCHMARK(BM_StartToPicker)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
