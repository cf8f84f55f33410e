// Start-up of the desktop shell, on an X server of the benchmark's own (Xvfb).
//
// BM_ProgramToPetPainted: wall time from starting `quimbly` on a fresh home to the pet's own pixels on the
// screen: the window shows the sample pet's first idle frame (not merely its first opaque frame, which
// is black). Counters, read at that moment: the resident memory of the program's own process
// (rss_program_mib) and that of WebKit's helper processes together (rss_helpers_mib).
// BM_BareWebViewPainted: the floor, the same for this program re-run as a bare GTK + WebKitGTK window of
// the pet window's size (160 × 173, transparent) that loads one static page drawing a block, timed to
// the block's own colour on the screen.
// BM_ProgramToPetPaintedWarm and BM_BareWebViewPaintedWarm: the same two on a home each has started in
// once before the timing.
// Compare each pair's means: the targets are within 1.2 times the floor from a fresh home, 1.1 warm.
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

// What a start finds in the home: `fresh`, a home never started in; `warm`, a home the same program has
// started in and shown its window from once before the timing (its settings, pet and WebKit's caches
// are there).
enum class Start { fresh, warm };

// One start of `argv` on a new X server with `home`: seconds until `shown` finds the window showing
// what it should, or a negative figure when it never did. With `memory`, the resident memory at that
// moment goes into the counters.
double start_once(benchmark::State& state, const std::vector<std::string>& argv, const Home& home, bool memory,
                  const std::function<::Window(::Display*)>& shown) {
  XServer server;
  if (server.display.empty()) return -1;
  auto environment = webkit_environment(server.display);
  environment.merge(home.environment());
  ::Display* x = XOpenDisplay(server.display.c_str());
  const auto start = Clock::now();
  pid_t pid = spawn(argv, environment);
  ::Window window = shown(x);
  const auto end = Clock::now();
  if (window != 0 && memory) {
    double helpers = 0;
    for (pid_t child : children_of(pid)) helpers += resident_mib(child);
    state.counters["rss_program_mib"] = resident_mib(pid);
    state.counters["rss_helpers_mib"] = helpers;
  }
  stop(pid);
  XCloseDisplay(x);
  return window == 0 ? -1 : std::chrono::duration<double>(end - start).count();
}

// Times starts of `argv` until `shown` finds the window showing what it should: each on a new home
// (`fresh`), or all on one home started in once before the timing (`warm`).
void measure(benchmark::State& state, const std::vector<std::string>& argv, Start kind, bool memory,
             const std::function<::Window(::Display*)>& shown) {
  std::optional<Home> warm;
  if (kind == Start::warm) {
    warm.emplace();
    if (start_once(state, argv, *warm, false, shown) < 0) {
      state.SkipWithError("no window was painted");
      return;
    }
  }
  for (auto _ : state) {
    std::optional<Home> fresh;
    if (!warm) fresh.emplace();
    double seconds = start_once(state, argv, warm ? *warm : *fresh, memory, shown);
    if (seconds < 0) {
      state.SkipWithError("no window was painted");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void program_to_pet(benchmark::State& state, Start kind) {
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
  measure(state, {program_path().string()}, kind, true,
          [&](::Display* x) { return wait_pet_shown(x, *sheet, std::chrono::seconds(60)); });
}

void bare_web_view(benchmark::State& state, Start kind) {
  measure(state, {self_path().string(), "--floor-window"}, kind, false,
          [](::Display* x) { return wait_block_shown(x, std::chrono::seconds(60)); });
}

void BM_ProgramToPetPainted(benchmark::State& state) { program_to_pet(state, Start::fresh); }
BENCHMARK(BM_ProgramToPetPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareWebViewPainted(benchmark::State& state) { bare_web_view(state, Start::fresh); }
BENCHMARK(BM_BareWebViewPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ProgramToPetPaintedWarm(benchmark::State& state) { program_to_pet(state, Start::warm); }
BENCHMARK(BM_ProgramToPetPaintedWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareWebViewPaintedWarm(benchmark::State& state) { bare_web_view(state, Start::warm); }
BENCHMARK(BM_BareWebViewPaintedWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--floor-window") == 0) return floor_window(kStaticPage, "about:blank");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
