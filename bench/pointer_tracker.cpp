// The pointer tracker's CPU time on an X server of the benchmark's own (Xvfb), against its floor.
//
// Each benchmark runs the tracker's poll loop for 60 s, with the X11 session's pointer and the
// in-process shell holding a shown pet window, its event loop running on a main thread of its own (what
// the tracker sends reaches the pages' side as in the program: what the tracker's thread does counts,
// the main thread's share does not), and its floor: a loop that sleeps the very intervals the tracker chose, in order,
// and makes one bare XQueryPointer after each on a connection of its own. Each runs on a thread of its
// own for the whole run, and they take turns in 3-second stretches, so that both meet the same changes
// in the machine's load; each counts its own thread's CPU time within its stretches
// (CLOCK_THREAD_CPUTIME_ID, nanoseconds). The tracker's stretches also count the X11 session's event
// thread, which hears the pointer's raw events for the tracker at rest: what it spends meanwhile is
// spent on tracking the pointer too.
// BM_PointerStill: the pointer rests away from the pet and the page has said it is not near (the
//   tracker's slow polls, as where the desktop does not tell when the pointer moves; where it does, the
//   program's tracker rests between its 5-second idle looks instead, which bench/pet_idle counts).
// BM_PointerMoving: XTest moves the pointer round the pet every 8 ms and the page has said it is near
//   (fast polls, a "pet-cursor" sent at each).
// BM_PollWork and BM_QueryPointer: the same two costs without the sleeps, which on a loaded machine
//   dominate (and blur) the 60-second figures: one tracker poll with a pointer that moves near the pet
//   every time (a "pet-cursor" each), handed in as read; one bare XQueryPointer round trip to Xvfb.
// Counters: tracker_us and floor_us (CPU microseconds; tracker_us is thread_us, the tracker's thread,
// plus events_us, the event thread's), ratio (tracker ÷ floor), median_ratio (the middle one of the
// stretches' ratios), polls, and core_percent (the tracker's share of one core).
// Targets: ratio within 1.2; at rest core_percent under 0.2.
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "x_session.h"

#include "base/clock.h"
#include "file_transfer/lab.h"
#include "file_transfer/tracker.h"
#include "platform/sim/services.h"
#include "platform/x11/session.h"

namespace {

using namespace bench_desktop;
namespace ft = quimbly::file_transfer;

// The focus timer off and the refits left out, as on a desktop where nothing else goes on.
struct Quiet final : ft::tracker::FocusTimer, ft::tracker::Refit {
  bool running() const override { return false; }
  void refit() override {}
};

constexpr auto kWindow = std::chrono::seconds(60);
constexpr int kStretches = 20;
// The pet anchor on the 1280 × 800 screen and its size; the pointer moves round its middle.
constexpr double kAnchorX = 900;
constexpr double kAnchorY = 400;
constexpr std::uint32_t kPetSize = 160;

std::int64_t thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The CPU time of thread `tid` of this process (the kernel's per-thread CPU clock, as
// pthread_getcpuclockid makes it); 0 without a thread.
std::int64_t thread_cpu_ns(pid_t tid) {
  if (tid <= 0) return 0;
  timespec now{};
  const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  if (::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The thread of this process named `name`; 0 when there is none.
pid_t thread_named(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  pid_t found = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::FILE* comm = std::fopen(("/proc/self/task/" + std::string(entry->d_name) + "/comm").c_str(), "r");
    if (comm == nullptr) continue;
    char text[32] = {};
    const bool read = std::fgets(text, sizeof text, comm) != nullptr;
    std::fclose(comm);
    if (read && std::string(text) == name + "\n") found = static_cast<pid_t>(std::atoi(entry->d_name));
  }
  ::closedir(tasks);
  return found;
}

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

struct Run {
  std::int64_t cpu_ns = 0;     // all that is counted
  std::int64_t events_ns = 0;  // of which the X event thread's
  std::int64_t polls = 0;
};

// One stretch of the tracker as its thread runs it: sleep the interval, read the pointer, poll; until
// `end`. The intervals it slept are added to `slept`, for the floor. The X event thread `events` counts
// over the same stretch.
void run_tracker(ft::tracker::Tracker& tracker, const quimbly::platform::PointerSource& pointer, pid_t events,
                 Clock::time_point end, std::int64_t& interval, std::vector<std::int64_t>& slept, Run& run) {
  const std::int64_t start = thread_cpu_ns();
  const std::int64_t events_start = thread_cpu_ns(events);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    slept.push_back(interval);
    interval = tracker.poll(pointer.pointer(), steady_ms());
    ++run.polls;
  }
  const std::int64_t events_ns = thread_cpu_ns(events) - events_start;
  run.cpu_ns += thread_cpu_ns() - start + events_ns;
  run.events_ns += events_ns;
}

// The floor for that stretch: the same sleeps in the same order, one bare pointer query after each.
void run_floor(::Display* x, const std::vector<std::int64_t>& slept, Run& run) {
  const std::int64_t start = thread_cpu_ns();
  for (std::int64_t interval : slept) {
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned int mask = 0;
    XQueryPointer(x, DefaultRootWindow(x), &root, &child, &root_x, &root_y, &window_x, &window_y, &mask);
    ++run.polls;
  }
  run.cpu_ns += thread_cpu_ns() - start;
}

// Moves the pointer round the pet's middle every 8 ms until `stop`, through XTest on a connection of
// its own.
void move_round(const std::string& display, const std::atomic<bool>& stop) {
  ::Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return;
  const double cx = kAnchorX + kPetSize / 2.0;
  const double cy = kAnchorY + kPetSize * 208.0 / 192.0 / 2.0;
  for (int step = 0; !stop.load(); ++step) {
    const double angle = step * 0.05;
    XTestFakeMotionEvent(x, -1, static_cast<int>(cx + 120 * std::cos(angle)), static_cast<int>(cy + 120 * std::sin(angle)),
                         CurrentTime);
    XFlush(x);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  XCloseDisplay(x);
}

void measure(benchmark::State& state, bool moving) {
  for (auto _ : state) {
    XServer server;
    if (server.display.empty()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    auto session = quimbly::platform::x11::X11Session::open(server.display);
    if (!session) {
      state.SkipWithError(session.error().c_str());
      return;
    }
    quimbly::platform::sim::Desktop desktop(
        quimbly::platform::Folders{"/nonexistent/data", "/nonexistent/cache", std::nullopt, std::nullopt});
    quimbly::platform::WindowConfig pet;
    pet.label = "pet";
    pet.size = {kPetSize, kPetSize * 208.0 / 192.0};
    pet.transparent = true;
    if (!desktop.shell.create_window(pet) || !desktop.shell.show("pet")) {
      state.SkipWithError("the pet window could not be made");
      return;
    }
    auto lab = std::make_shared<ft::state::Lab>("/nonexistent/file-transfer", "/nonexistent/staged",
                                                quimbly::json::Value::object(), ft::layout::Rect{0.25, 0.1, 0.5, 0.9}, kPetSize);
    lab->set_pet_position({kAnchorX, kAnchorY});
    // What the pet page says: near while the pointer moves round the pet, not near while it rests away.
    lab->cursor_near.store(moving);

    ::Display* x = XOpenDisplay(server.display.c_str());
    XTestFakeMotionEvent(x, -1, 100, 100, CurrentTime);
    XFlush(x);
    XCloseDisplay(x);
    std::atomic<bool> stop{false};
    std::thread mover;
    if (moving) mover = std::thread(move_round, server.display, std::cref(stop));

    // The shell's main thread, which takes what the tracker sends, as the program's does.
    std::thread main_loop([&] {
      (void)desktop.shell.run(quimbly::platform::Context{.identifier = "app.quimbly.desktop"}, [] { return quimbly::ok(); });
    });
    Quiet quiet;
    ft::tracker::Tracker tracker(desktop.shell, quiet, quiet, lab,
                                 session->get()->pointer.pointer(), steady_ms());
    // Stretches of the tracker and of its floor take turns, so that both meet the same changes in the
    // machine's load.
    ::Display* bare = XOpenDisplay(server.display.c_str());
    const pid_t events = thread_named("x11 events");
    if (events == 0) {
      state.SkipWithError("the X11 session's event thread was not found");
      return;
    }
    std::int64_t interval = ft::tracker::kFastMs;
    // Two threads for the whole run, as the program's tracker has one: they hand the turn to each
    // other after every stretch, and count only their own stretches.
    Run run;
    Run floor;
    std::vector<double> ratios;
    std::vector<std::int64_t> slept;
    Run tracked;
    std::mutex mutex;
    std::condition_variable turned;
    int turn = 0;  // stretches done by both: even, the tracker's turn; odd, the floor's
    auto wait_turn = [&](int parity) {
      std::unique_lock lock(mutex);
      turned.wait(lock, [&] { return turn % 2 == parity || turn >= 2 * kStretches; });
      return turn < 2 * kStretches;
    };
    auto pass_turn = [&] {
      {
        std::lock_guard lock(mutex);
        ++turn;
      }
      turned.notify_all();
    };
    std::thread tracking([&] {
      while (wait_turn(0)) {
        slept.clear();
        tracked = {};
        run_tracker(tracker, session->get()->pointer, events, Clock::now() + kWindow / kStretches, interval, slept,
                    tracked);
        pass_turn();
      }
    });
    std::thread bare_loop([&] {
      while (wait_turn(1)) {
        Run bared;
        run_floor(bare, slept, bared);
        if (tracked.polls > 0 && bared.cpu_ns > 0) ratios.push_back(static_cast<double>(tracked.cpu_ns) / bared.cpu_ns);
        run.cpu_ns += tracked.cpu_ns;
        run.events_ns += tracked.events_ns;
        run.polls += tracked.polls;
        floor.cpu_ns += bared.cpu_ns;
        floor.polls += bared.polls;
        pass_turn();
      }
    });
    tracking.join();
    bare_loop.join();
    std::sort(ratios.begin(), ratios.end());
    XCloseDisplay(bare);
    stop.store(true);
    if (mover.joinable()) mover.join();
    desktop.shell.exit(0);
    main_loop.join();

    const double wall_us = std::chrono::duration<double, std::micro>(kWindow).count();
    state.SetIterationTime(run.cpu_ns / 1e9);
    state.counters["tracker_us"] = run.cpu_ns / 1e3;
    state.counters["thread_us"] = (run.cpu_ns - run.events_ns) / 1e3;
    state.counters["events_us"] = run.events_ns / 1e3;
    state.counters["floor_us"] = floor.cpu_ns / 1e3;
    state.counters["ratio"] = floor.cpu_ns > 0 ? static_cast<double>(run.cpu_ns) / floor.cpu_ns : 0;
    // The stretch in the middle: a stretch that met a burst of load elsewhere on the machine counts no
    // more than any other.
    state.counters["median_ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["polls"] = static_cast<double>(run.polls);
    state.counters["core_percent"] = 100.0 * (run.cpu_ns / 1e3) / wall_us;
  }
}

// The pet's window and holding area as `measure` sets them up, for the polls without sleeps.
struct Scene {
  quimbly::platform::sim::Desktop desktop{
      quimbly::platform::Folders{"/nonexistent/data", "/nonexistent/cache", std::nullopt, std::nullopt}};
  std::shared_ptr<ft::state::Lab> lab;
  bool ready = false;
  Scene() {
    quimbly::platform::WindowConfig pet;
    pet.label = "pet";
    pet.size = {kPetSize, kPetSize * 208.0 / 192.0};
    pet.transparent = true;
    ready = desktop.shell.create_window(pet) && desktop.shell.show("pet");
    lab = std::make_shared<ft::state::Lab>("/nonexistent/file-transfer", "/nonexistent/staged", quimbly::json::Value::object(),
                                           ft::layout::Rect{0.25, 0.1, 0.5, 0.9}, kPetSize);
    lab->set_pet_position({kAnchorX, kAnchorY});
    lab->cursor_near.store(true);
  }
};

void BM_PollWork(benchmark::State& state) {
  Scene scene;
  if (!scene.ready) {
    state.SkipWithError("the pet window could not be made");
    return;
  }
  Quiet quiet;
  ft::tracker::Tracker tracker(scene.desktop.shell, quiet, quiet, scene.lab,
                               {kAnchorX, kAnchorY, false, 0}, 0);
  std::int64_t now = 0;
  double step = 0;
  for (auto _ : state) {
    now += ft::tracker::kFastMs;
    step += 1;
    benchmark::DoNotOptimize(tracker.poll({kAnchorX + 40 + std::fmod(step, 80), kAnchorY + 60, false, 0}, now));
  }
}
BENCHMARK(BM_PollWork)->Iterations(2000);

void BM_QueryPointer(benchmark::State& state) {
  XServer server;
  ::Display* x = server.display.empty() ? nullptr : XOpenDisplay(server.display.c_str());
  if (x == nullptr) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  for (auto _ : state) {
    ::Window root = 0, child = 0;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned int mask = 0;
    benchmark::DoNotOptimize(
        XQueryPointer(x, DefaultRootWindow(x), &root, &child, &root_x, &root_y, &window_x, &window_y, &mask));
  }
  XCloseDisplay(x);
}
BENCHMARK(BM_QueryPointer)->Iterations(20000);

void BM_PointerStill(benchmark::State& state) { measure(state, false); }
BENCHMARK(BM_PointerStill)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PointerMoving(benchmark::State& state) { measure(state, true); }
BENCHMARK(BM_PointerMoving)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
