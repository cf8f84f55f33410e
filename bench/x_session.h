// What the desktop benchmarks share: an X server of their own (Xvfb on a display it picks), starting a
// program on it with a fresh home, finding its window, waiting until the window shows drawn pixels, and
// reading the processes' memory and CPU time from /proc.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#undef Status
#undef None

#include "base/image.h"
#include "base/json.h"

extern char** environ;

namespace bench_desktop {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) environment[k] = v;
  std::vector<std::string> text;
  for (const auto& [k, v] : environment) text.push_back(k + "=" + v);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& t : text) env.push_back(const_cast<char*>(t.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Xvfb on a free display number, for the life of the object.
struct XServer {
  pid_t pid = -1;
  std::string display;
  // `screen`: Xvfb's "<width>x<height>x<depth>" of its one screen.
  explicit XServer(const char* screen = "1280x800x24") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-terminate", nullptr};
    posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    pollfd fd{fds[0], POLLIN, 0};
    while (::poll(&fd, 1, 10'000) > 0) {
      char buffer[16];
      ssize_t got = ::read(fds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      number.append(buffer, static_cast<std::size_t>(got));
      if (number.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    while (!number.empty() && number.back() == '\n') number.pop_back();
    if (!number.empty()) display = ":" + number;
  }
  ~XServer() { stop(pid); }
};

// What WebKit needs to draw in a bare X server. The session bus named is one that does not exist: without
// any, D-Bus would launch a bus of its own for the display (and the accessibility bus beside it), whose
// daemons outlive every run.
inline std::map<std::string, std::string> webkit_environment(const std::string& display) {
  return {{"DISPLAY", display},
          {"LIBGL_ALWAYS_SOFTWARE", "1"},
          {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
          {"NO_AT_BRIDGE", "1"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quimbly-bench-session-bus"}};
}

// A fresh home with a private runtime folder.
struct Home {
  fs::path path;
  Home() {
    char pattern[] = "/tmp/quimbly-bench-XXXXXX";
    path = ::mkdtemp(pattern);
    fs::create_directories(path / "run");
    ::chmod((path / "run").c_str(), 0700);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::map<std::string, std::string> environment() const {
    return {{"HOME", path.string()}, {"XDG_RUNTIME_DIR", (path / "run").string()}};
  }
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Windows come and go while the benchmark looks: an error about one is ignored.
inline int ignore_x_errors(::Display*, XErrorEvent*) { return 0; }

// The first viewable top-level window, or 0.
inline ::Window viewable_window(::Display* x) {
  XSetErrorHandler(&ignore_x_errors);
  ::Window root = 0, parent = 0, *children = nullptr, found = 0;
  unsigned count = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable &&
        attributes.width > 1) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// True once the window holds at least one opaque pixel: the page's first frame is on the screen.
inline bool painted(::Display* x, ::Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, window, &attributes)) return false;
  XImage* shot = XGetImage(x, window, 0, 0, static_cast<unsigned>(attributes.width),
                           static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (shot == nullptr) return false;
  bool any = false;
  for (int y = 0; y < attributes.height && !any; y += 2) {
    for (int px = 0; px < attributes.width && !any; px += 2) {
      unsigned long value = XGetPixel(shot, px, y);
      any = attributes.depth == 32 ? (value >> 24) == 0xff : value != 0;
    }
  }
  XDestroyImage(shot);
  return any;
}

// Waits (polling every 5 ms, at most `limit`) until a window of the display is mapped and painted.
// Returns the window, or 0.
inline ::Window wait_painted(::Display* x, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (::Window window = viewable_window(x); window != 0 && painted(x, window)) return window;
    ::usleep(5'000);
  }
  return 0;
}


// What the screen shows where `window` stands, as RGBA: WebKit may draw into a window of its own inside
// the program's, so the screen is read; with no compositing manager the transparent parts show the root
// window's black.
inline quimbly::image::Picture capture(::Display* x, ::Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(x, window, &attributes)) return {};
  const auto width = static_cast<unsigned>(attributes.width);
  const auto height = static_cast<unsigned>(attributes.height);
  ::Window child = 0;
  int left = 0, top = 0;
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &left, &top, &child);
  XImage* shot = XGetImage(x, DefaultRootWindow(x), left, top, width, height, AllPlanes, ZPixmap);
  if (shot == nullptr) return {};
  auto picture = quimbly::image::Picture::blank(width, height);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned px = 0; px < width; ++px) {
      const unsigned long value = XGetPixel(shot, static_cast<int>(px), static_cast<int>(y));
      std::uint8_t* out = picture.pixel(px, y);
      out[0] = static_cast<std::uint8_t>(value >> 16);
      out[1] = static_cast<std::uint8_t>(value >> 8);
      out[2] = static_cast<std::uint8_t>(value);
      out[3] = 255;
    }
  }
  XDestroyImage(shot);
  return picture;
}

// The sheet of the active pet in a home the program has set up (its data folder's settings and pet
// record); none until both are there.
inline std::optional<quimbly::image::Picture> active_sheet(const fs::path& home) {
  const fs::path data = home / ".local" / "share" / "app.quimbly.desktop";
  auto settings = quimbly::json::parse(read_text(data / "settings.json"));
  if (!settings || !(*settings)["activeId"].is_string()) return std::nullopt;
  const fs::path folder = data / "pets" / (*settings)["activeId"].get<std::string>();
  auto pet = quimbly::json::parse(read_text(folder / "pet.json"));
  if (!pet || !(*pet)["spritesheetPath"].is_string()) return std::nullopt;
  auto sheet = quimbly::image::decode(read_text(folder / (*pet)["spritesheetPath"].get<std::string>()));
  if (!sheet) return std::nullopt;
  return std::move(*sheet);
}

// How far `shot` is from `cell` (scaled to the shot's size, shown over black): the mean difference per
// colour sample, 0..255.
inline double distance(const quimbly::image::Picture& shot, const quimbly::image::Picture& cell) {
  double sum = 0;
  for (std::uint32_t y = 0; y < shot.height; ++y) {
    for (std::uint32_t px = 0; px < shot.width; ++px) {
      const std::uint8_t* want = cell.pixel(px, y);
      const std::uint8_t* got = shot.pixel(px, y);
      for (int c = 0; c < 3; ++c) sum += std::abs(want[c] * want[3] / 255.0 - got[c]);
    }
  }
  return sum / (3.0 * shot.width * shot.height);
}

// Waits (polling every 5 ms, at most `limit`) until a window on `x` shows the first idle frame of
// `sheet` (its first cell, 192 × 208, scaled to the window): the pet's own pixels, not the window's
// first opaque frame, which is black. Returns the window, or 0.
inline ::Window wait_pet_shown(::Display* x, const quimbly::image::Picture& sheet, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  const auto first = quimbly::image::crop(sheet, 0, 0, 192, 208);
  quimbly::image::Picture cell;
  while (Clock::now() < end) {
    if (::Window window = viewable_window(x); window != 0) {
      auto shot = capture(x, window);
      if (shot.width != cell.width || shot.height != cell.height) cell = quimbly::image::resize(first, shot.width, shot.height);
      if (shot.width > 0 && distance(shot, cell) < 8.0) return window;
    }
    ::usleep(5'000);
  }
  return 0;
}

// The first run of `program` on `home`, headless: it installs the sample pet and writes the settings.
// Returns once both are there (at most 10 s).
inline void seed(const fs::path& program, const Home& home) {
  pid_t pid = spawn({program.string(), "--headless"}, home.environment());
  for (int i = 0; i < 1000 && !active_sheet(home.path); ++i) ::usleep(10'000);
  stop(pid);
}

// The processes whose parent is `pid` (WebKit's helpers are the program's children).
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    pid_t candidate = std::atoi(entry->d_name);
    if (candidate <= 0) continue;
    std::string stat = read_text(fs::path("/proc") / entry->d_name / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == pid) found.push_back(candidate);
  }
  ::closedir(proc);
  return found;
}

// Resident memory of `pid` in MiB.
inline double resident_mib(pid_t pid) {
  std::istringstream status(read_text(fs::path("/proc") / std::to_string(pid) / "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// User and system CPU time of `pid` so far, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The program and its helpers together, in clock ticks (10 ms): too coarse for a process at rest.
inline double family_cpu_seconds(pid_t pid) {
  double total = cpu_seconds(pid);
  for (pid_t child : children_of(pid)) total += cpu_seconds(child);
  return total;
}

// The nanoseconds each thread of `pid` and (with `descendants`) of all its descendants has run so far,
// by thread id, from the scheduler's own count (/proc/<pid>/task/<tid>/schedstat).
inline void add_thread_run_ns(pid_t pid, std::map<pid_t, std::uint64_t>& into, bool descendants = true) {
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(tasks, error)) {
    std::istringstream stat(read_text(entry.path() / "schedstat"));
    std::uint64_t ns = 0;
    if (stat >> ns) into[std::atoi(entry.path().filename().c_str())] = ns;
  }
  if (!descendants) return;
  for (pid_t child : children_of(pid)) add_thread_run_ns(child, into);
}

// The CPU time a process and (with `descendants`) its descendants use from the moment this is made,
// counted in nanoseconds per thread. Call `sample` now and then (once a second does): a thread that ends
// keeps what it had run at the last sample, and one that starts counts from zero.
class FamilyCpu {
 public:
  explicit FamilyCpu(pid_t root, bool descendants = true) : root_(root), descendants_(descendants) {
    add_thread_run_ns(root_, start_, descendants_);
    last_ = start_;
  }

  void sample() {
    std::map<pid_t, std::uint64_t> now;
    add_thread_run_ns(root_, now, descendants_);
    for (const auto& [tid, ns] : now) last_[tid] = ns;
  }

  double seconds() const {
    std::uint64_t total = 0;
    for (const auto& [tid, ns] : last_) {
      auto start = start_.find(tid);
      const std::uint64_t from = start == start_.end() ? 0 : start->second;
      if (ns > from) total += ns - from;
    }
    return static_cast<double>(total) / 1e9;
  }

 private:
  pid_t root_;
  bool descendants_;
  std::map<pid_t, std::uint64_t> start_;
  std::map<pid_t, std::uint64_t> last_;
};

}  // namespace bench_desktop
