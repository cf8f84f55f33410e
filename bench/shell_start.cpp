// Start-up of the desktop shell, on an X server of the benchmark's own (Xvfb).
//
// BM_ProgramToPetPainted: wall time from starting `quimbly` on a fresh home to the pet's own pixels on the
// screen: the window shows the sample pet's first idle frame (not merely its first opaque frame, which
// is black). Counters, read at that moment: the resident memory of the program's own process
// (rss_program_mib) and that of WebKit's helper processes together (rss_helpers_mib).
// BM_BareWebViewPainted: the floor, the same for this program re-run as a bare GTK + WebKitGTK window of
// the pet window's size (160 × 173, transparent) that loads one static page drawing a block, timed to
// the block's own colour on the screen.
// Compare the two means: the target is within 1.2 times the floor.
#include <cstring>
#include <functional>

#include <benchmark/benchmark.h>

#include "floor_window.h"
#include "x_session.h"

namespace {

using namespace bench_desktop;

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

fs::path program_path() { return self_path().parent_path().parent_path() / "src" / "quimbly"; }

// The floor page's block on the screen: its colour, #e67e22.
::Window wait_block_shown(::Display* x, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (::Window window = viewable_window(x); window != 0) {
      auto shot = capture(x, window);
      for (std::uint32_t y = 0; y < shot.height; y += 4) {
        for (std::uint32_t px = 0; px < shot.width; px += 4) {
          const std::uint8_t* p = shot.pixel(px, y);
          if (p[0] == 0xe6 && p[1] == 0x7e && p[2] == 0x22) return window;
        }
      }
    }
    ::usleep(5'000);
  }
  return 0;
}

// Starts `argv` on a fresh X server and home, times it until `shown` finds the window showing what it
// should.
void measure(benchmark::State& state, const std::vector<std::string>& argv, bool memory,
             const std::function<::Window(::Display*)>& shown) {
  for (auto _ : state) {
    XServer server;
    if (server.display.empty()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    Home home;
    auto environment = webkit_environment(server.display);
    environment.merge(home.environment());
    ::Display* x = XOpenDisplay(server.display.c_str());
    const auto start = Clock::now();
    pid_t pid = spawn(argv, environment);
    ::Window window = shown(x);
    const auto end = Clock::now();
    if (window == 0) {
      stop(pid);
      XCloseDisplay(x);
      state.SkipWithError("no window was painted");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (memory) {
      double helpers = 0;
      for (pid_t child : children_of(pid)) helpers += resident_mib(child);
      state.counters["rss_program_mib"] = resident_mib(pid);
      state.counters["rss_helpers_mib"] = helpers;
    }
    stop(pid);
    XCloseDisplay(x);
  }
}

void BM_ProgramToPetPainted(benchmark::State& state) {
  // The sample pet's sheet, from a first run of its own, decoded before any timing.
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
  measure(state, {program_path().string()}, true,
          [&](::Display* x) { return wait_pet_shown(x, *sheet, std::chrono::seconds(60)); });
}
BENCHMARK(BM_ProgramToPetPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareWebViewPainted(benchmark::State& state) {
  measure(state, {self_path().string(), "--floor-window"}, false,
          [](::Display* x) { return wait_block_shown(x, std::chrono::seconds(60)); });
}
BENCHMARK(BM_BareWebViewPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--floor-window") == 0) return floor_window(kStaticPage, "about:blank");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
