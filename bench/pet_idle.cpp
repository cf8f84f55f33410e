// The pet idling on the screen, on an X server of the benchmark's own (Xvfb).
//
// BM_PetIdle: the CPU time that `quimbly` and WebKit's helper processes use together over 30 s while the
// pet window shows the active pet and nothing else happens, once the window has drawn and 3 s have
// passed. Counter: cpu_percent, the share of one core.
// BM_PetStill: the floor, the same with the pet paused in the settings ("paused": true), so the page
// shows one still frame.
// The target for a desktop pet that is on all day: under 1% of one core in total.
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>

#include "x_session.h"

namespace {

using namespace bench_desktop;

constexpr auto kWindow = std::chrono::seconds(30);

void idle(benchmark::State& state, bool paused) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "quimbly";
  for (auto _ : state) {
    XServer server;
    if (server.display.empty()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    Home home;
    // A first run seeds the sample pet; a paused one starts from settings written beforehand.
    if (paused) {
      const fs::path data = home.path / ".local" / "share" / "app.quimbly.desktop";
      pid_t seed = spawn({program.string(), "--headless"}, home.environment());
      for (int i = 0; i < 1000 && !fs::exists(data / "settings.json"); ++i) ::usleep(10'000);
      stop(seed);
      std::string settings = read_text(data / "settings.json");
      auto at = settings.find("\"paused\": false");
      if (at != std::string::npos) settings.replace(at, 15, "\"paused\": true");
      std::ofstream(data / "settings.json") << settings;
    }
    auto environment = webkit_environment(server.display);
    environment.merge(home.environment());
    ::Display* x = XOpenDisplay(server.display.c_str());
    pid_t pid = spawn({program.string()}, environment);
    ::Window window = wait_painted(x, std::chrono::seconds(60));
    XCloseDisplay(x);
    if (window == 0) {
      stop(pid);
      state.SkipWithError("no window was painted");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double before = family_cpu_seconds(pid);
    const auto start = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const double used = family_cpu_seconds(pid) - before;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(used);
    state.counters["cpu_percent"] = 100.0 * used / wall;
    stop(pid);
  }
}

void BM_PetIdle(benchmark::State& state) { idle(state, false); }
BENCHMARK(BM_PetIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PetStill(benchmark::State& state) { idle(state, true); }
BENCHMARK(BM_PetStill)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
