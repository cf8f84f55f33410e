// The clipboard history's capture in the running program, on an X server of the benchmark's own
// (Xvfb), with `xclip` as the other program that copies.
//
// BM_CaptureIdleRecording: the CPU time that `quimbly` and its helper processes (WebKit's) use together
//   over 60 s at rest, from 3 s after its clipboard threads run, with recording on (the preferences
//   stored in `clipboard.sqlite3` before the start): counter cpu_percent, the share of one core. The
//   program's clipboard work is counted apart: clipboard_cpu_percent, the threads named "clip-capture"
//   and "copy-twice" together (both woken only by the clipboard's change notices, so at rest they
//   should cost nothing), and capture_cpu_percent, the capture thread alone (each thread's run time as
//   the scheduler keeps it in /proc/<pid>/task/<tid>/schedstat, exact to the nanosecond; the ticks of
//   `stat` where that is missing, which count whole 10 ms ticks and so miss a thread that wakes for
//   microseconds). Both threads start once the first window has drawn; the benchmark waits for them (at
//   most 60 s). At the end, a copy is made and must reach the database: the measure is void if
//   recording was not on.
// BM_CaptureIdleOff: the same program with recording off (no database): the capture thread sleeps until
//   its hourly maintenance.
//   Target: clipboard_cpu_percent at most 0.018 (% of one core, what the capture thread alone cost
//   when it looked at the clipboard every half second) with recording on; cpu_percent of the two within
//   their noise.
// BM_CopyToRow/text, BM_CopyToRow/image: the time from a copy by xclip (its taking the clipboard, seen
//   by polling the selection's owner every millisecond) to the copy's row in `clipboard.sqlite3` (the
//   database polled read-only every 5 ms, at most 10 s), for a text and for a small PNG, each copy
//   different and made at a random moment. Counters: mean_ms, max_ms, and ms_over_delay: the mean less
//   the capture's delay (the text held 1,120 ms, a picture 200 ms, counted from the change notice);
//   max_over_delay: the same for the slowest copy.
//   Target: ms_over_delay and max_over_delay a few milliseconds (reading and storing the copy, and the
//   5 ms of the database's polling): no wait for a look at the clipboard comes before the delay.
#include <X11/Xatom.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "clipboard/store.h"
#include "x_session.h"

namespace {

using namespace bench_desktop;
namespace clipboard = quimbly::clipboard;

constexpr auto kIdleWindow = std::chrono::seconds(60);
constexpr auto kRowBound = std::chrono::seconds(10);
// Twelve copies, about half a minute.
constexpr int kCopies = 12;
// The longest the program's clipboard threads may take to start after its first window shows.
constexpr auto kThreadsBound = std::chrono::seconds(60);
constexpr double kTextDelayMs = 1120;
constexpr double kImageDelayMs = 200;

fs::path program_path() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "quimbly"; }

fs::path data_dir(const Home& home) { return home.path / ".local" / "share" / "app.quimbly.desktop"; }
fs::path database(const Home& home) { return data_dir(home) / "clipboard.sqlite3"; }

// The program's environment on `display` with `home`; the data folder named, not inherited.
std::map<std::string, std::string> program_environment(const std::string& display, const Home& home) {
  auto environment = webkit_environment(display);
  environment.merge(home.environment());
  environment["XDG_DATA_HOME"] = (home.path / ".local" / "share").string();
  return environment;
}

// Recording on for the program started next on `home`, as the user's switch stores it.
bool turn_recording_on(const Home& home) {
  fs::create_directories(data_dir(home));
  auto db = clipboard::store::open(database(home));
  if (!db) return false;
  clipboard::Preferences preferences;
  preferences.enabled = true;
  return static_cast<bool>(clipboard::store::configure(*db, preferences));
}

// The thread of `pid` named `name`; 0 when there is none.
pid_t thread_named(pid_t pid, std::string_view name) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    std::string comm = read_text(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return 0;
}

// The CPU time the thread `tid` of `pid` has used, in seconds: its run time from schedstat, else the
// ticks of its stat.
double thread_cpu_seconds(pid_t pid, pid_t tid) {
  const fs::path task = fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(tid);
  std::istringstream schedstat(read_text(task / "schedstat"));
  double run_ns = 0;
  if (schedstat >> run_ns) return run_ns / 1e9;
  std::string stat = read_text(task / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The application in front, as a window manager would name it: a window of this process with a class
// and a pid, made the active window. Without one the bare server has no application in front, and a
// copy has no source to be recorded under.
struct FrontWindow {
  ::Display* x = nullptr;
  ::Window window = 0;
  explicit FrontWindow(::Display* display) : x(display) {
    window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 100, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>("editor"), const_cast<char*>("BenchEditor")};
    XSetClassHint(x, window, &hint);
    long pid = ::getpid();
    XChangeProperty(x, window, XInternAtom(x, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&window), 1);
    XSync(x, False);
  }
  ~FrontWindow() {
    XDestroyWindow(x, window);
    XSync(x, False);
  }
};

// The program started on a fresh X server with `home`, once its first window shows and its clipboard
// threads run (they start after the first frame); stopped when it goes.
struct Program {
  XServer server;
  ::Display* x = nullptr;
  std::optional<FrontWindow> front;
  pid_t pid = -1;
  pid_t capture_thread = 0;
  pid_t copy_twice_thread = 0;
  std::string failure;

  explicit Program(const Home& home) {
    if (server.display.empty()) {
      failure = "Xvfb did not start";
      return;
    }
    x = XOpenDisplay(server.display.c_str());
    if (x == nullptr) {
      failure = "the X server did not answer";
      return;
    }
    front.emplace(x);
    pid = spawn({program_path().string()}, program_environment(server.display, home));
    if (pid <= 0) {
      failure = "quimbly did not start";
      return;
    }
    if (wait_painted(x, std::chrono::seconds(60)) == 0) {
      failure = "no window showed";
      return;
    }
    const auto end = Clock::now() + kThreadsBound;
    while (Clock::now() < end && (capture_thread == 0 || copy_twice_thread == 0)) {
      if (capture_thread == 0) capture_thread = thread_named(pid, "clip-capture");
      if (copy_twice_thread == 0) copy_twice_thread = thread_named(pid, "copy-twice");
      if (capture_thread == 0 || copy_twice_thread == 0) ::usleep(20'000);
    }
    if (capture_thread == 0) failure = "no thread named clip-capture";
    else if (copy_twice_thread == 0) failure = "no thread named copy-twice";
  }

  // The CPU time of the program's clipboard threads together, in seconds.
  double clipboard_cpu_seconds() const {
    return thread_cpu_seconds(pid, capture_thread) + thread_cpu_seconds(pid, copy_twice_thread);
  }
  ~Program() {
    stop(pid);
    front.reset();
    if (x != nullptr) XCloseDisplay(x);
  }
};

// xclip owning the clipboard with the file's bytes (as `type`; empty: text) until it is stopped.
struct Copier {
  pid_t pid = -1;
  Copier(const std::string& display, const fs::path& file, const std::string& type) {
    std::vector<std::string> argv = {"xclip", "-quiet", "-selection", "clipboard"};
    if (!type.empty()) argv.insert(argv.end(), {"-t", type});
    argv.insert(argv.end(), {"-i", file.string()});
    pid = spawn(argv, {{"DISPLAY", display}});
  }
  ~Copier() { stop(pid); }
};

// Waits (polling every millisecond, at most 5 s) until the clipboard has an owner; when it got one.
std::optional<Clock::time_point> wait_owned(::Display* x) {
  const Atom clipboard_atom = XInternAtom(x, "CLIPBOARD", False);
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end) {
    if (XGetSelectionOwner(x, clipboard_atom) != 0) return Clock::now();
    ::usleep(1'000);
  }
  return std::nullopt;
}

// The clips in the database; -1 when it cannot be read yet.
std::int64_t clip_count(SQLite::Database& db) {
  try {
    SQLite::Statement count(db, "SELECT count(*) FROM clips");
    return count.executeStep() ? count.getColumn(0).getInt64() : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

// Polls the database every 5 ms (at most kRowBound) until it holds more than `before` clips; when.
std::optional<Clock::time_point> wait_row(SQLite::Database& db, std::int64_t before) {
  const auto end = Clock::now() + kRowBound;
  while (Clock::now() < end) {
    if (clip_count(db) > before) return Clock::now();
    ::usleep(5'000);
  }
  return std::nullopt;
}

// A small PNG (64 × 48) that differs for each `n`, so that no copy merges with an earlier one.
std::string small_png(int n) {
  auto picture = quimbly::image::Picture::blank(64, 48);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    for (std::uint32_t px = 0; px < picture.width; ++px) {
      std::uint8_t* out = picture.pixel(px, y);
      out[0] = static_cast<std::uint8_t>(px * 4 + n);
      out[1] = static_cast<std::uint8_t>(y * 5);
      out[2] = static_cast<std::uint8_t>(n * 37);
      out[3] = 255;
    }
  }
  auto png = quimbly::image::encode_png(picture);
  return png ? *png : std::string();
}

// Copies once with xclip and returns how long until its row is there; none (the state skipped) when it
// never is.
std::optional<double> copy_to_row(benchmark::State& state, Program& program, SQLite::Database& db, const fs::path& file,
                                  const std::string& type) {
  const std::int64_t before = clip_count(db);
  Copier copier(program.server.display, file, type);
  const auto owned = wait_owned(program.x);
  if (!owned) {
    state.SkipWithError("xclip did not take the clipboard");
    return std::nullopt;
  }
  const auto stored = wait_row(db, before);
  if (!stored) {
    state.SkipWithError("the copy never reached the database");
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(*stored - *owned).count();
}

void idle(benchmark::State& state, bool recording) {
  for (auto _ : state) {
    Home home;
    if (recording && !turn_recording_on(home)) {
      state.SkipWithError("the preferences could not be stored");
      return;
    }
    Program program(home);
    if (!program.failure.empty()) {
      state.SkipWithError(program.failure.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double family_before = family_cpu_seconds(program.pid);
    const double thread_before = thread_cpu_seconds(program.pid, program.capture_thread);
    const double clipboard_before = program.clipboard_cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const double family = family_cpu_seconds(program.pid) - family_before;
    const double thread = thread_cpu_seconds(program.pid, program.capture_thread) - thread_before;
    const double clipboard_work = program.clipboard_cpu_seconds() - clipboard_before;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(family);
    state.counters["cpu_percent"] = 100.0 * family / wall;
    state.counters["capture_cpu_percent"] = 100.0 * thread / wall;
    state.counters["clipboard_cpu_percent"] = 100.0 * clipboard_work / wall;

    // Recording was really on: a copy now is stored.
    if (recording) {
      SQLite::Database db(database(home).string(), SQLite::OPEN_READONLY);
      const fs::path file = home.path / "check.txt";
      std::ofstream(file) << "recording is on";
      if (!copy_to_row(state, program, db, file, "")) return;
    }
  }
}

void BM_CaptureIdleRecording(benchmark::State& state) { idle(state, true); }
BENCHMARK(BM_CaptureIdleRecording)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CaptureIdleOff(benchmark::State& state) { idle(state, false); }
BENCHMARK(BM_CaptureIdleOff)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CopyToRow(benchmark::State& state, bool image) {
  const double allowed = image ? kImageDelayMs : kTextDelayMs;
  std::vector<double> times;
  for (auto _ : state) {
    Home home;
    if (!turn_recording_on(home)) {
      state.SkipWithError("the preferences could not be stored");
      return;
    }
    Program program(home);
    if (!program.failure.empty()) {
      state.SkipWithError(program.failure.c_str());
      return;
    }
    SQLite::Database db(database(home).string(), SQLite::OPEN_READONLY);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> phase(0, 499);
    for (int n = 0; n < kCopies; ++n) {
      // Past the retries that the previous copier's end caused, then a random moment.
      std::this_thread::sleep_for(std::chrono::milliseconds(700 + phase(random)));
      const fs::path file = home.path / ("copy-" + std::to_string(n));
      if (image) {
        std::ofstream(file, std::ios::binary) << small_png(n);
      } else {
        std::ofstream(file) << "Copied for the benchmark, number " << n << " of " << kCopies << ".";
      }
      auto took = copy_to_row(state, program, db, file, image ? "image/png" : "");
      if (!took) return;
      times.push_back(*took);
    }
    double sum = 0;
    for (double t : times) sum += t;
    state.SetIterationTime(sum / 1000.0);
  }
  if (times.empty()) return;
  double sum = 0;
  for (double t : times) sum += t;
  const double mean = sum / static_cast<double>(times.size());
  const double max = *std::max_element(times.begin(), times.end());
  state.counters["copies"] = static_cast<double>(times.size());
  state.counters["mean_ms"] = mean;
  state.counters["max_ms"] = max;
  state.counters["ms_over_delay"] = mean - allowed;
  state.counters["max_over_delay"] = max - allowed;
}
BENCHMARK_CAPTURE(BM_CopyToRow, text, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_CopyToRow, image, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
