// Start-up of the desktop shell, on X servers of the benchmark's own (Xvfb).
//
// The program's start is timed from starting `quimbly` to the pet's own pixels on the screen: the window
// shows the sample pet's first idle frame (not merely its first opaque frame, which is black). Counters
// read at that moment: the resident memory of the program's own process (rss_program_mib) and that of
// WebKit's helper processes together (rss_helpers_mib).
// Its floor, the bare window: this program re-run as a bare GTK + WebKitGTK window of the pet window's
// size (160 × 173, transparent) that loads one static page drawing a block, timed to the block's own
// colour on the screen.
// BM_PetPaintedAgainstBare: both, on fresh homes, in alternating rounds; BM_PetPaintedAgainstBareWarm:
// the same on a home each side has started in once before the timing. Compare the medians (the
// counter "ratio"): the target is within 1.2 times the floor, fresh and warm. A single start varies by
// a third or more with what the machine does meanwhile, which is why both sides are timed in the same
// rounds and their medians compared.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <utility>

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

// One side of the comparison: what is started, and how its picture is found on the screen.
struct Side {
  std::vector<std::string> argv;
  std::function<::Window(::Display*)> shown;
  bool memory = false;
  std::optional<Home> warm;  // the home started in once before the timing (`warm` starts only)
  std::vector<double> seconds;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Times the program and the bare window against each other, round by round: each round starts both,
// one after the other, the program first in every other round, so that what the machine does meanwhile
// (other work, a changing clock speed) falls on both sides alike. Each start is on a new X server and,
// fresh, on a new home. The iteration's time is the program's; the counters give each side's median
// and spread (milliseconds) and the ratio of the medians.
void compare(benchmark::State& state, Side& pet, Side& bare, Start kind) {
  for (Side* side : {&pet, &bare}) {
    if (kind != Start::warm) continue;
    side->warm.emplace();
    if (start_once(state, side->argv, *side->warm, false, side->shown) < 0) {
      state.SkipWithError("no window was painted");
      return;
    }
  }
  bool pet_first = true;
  for (auto _ : state) {
    for (Side* side : pet_first ? std::array{&pet, &bare} : std::array{&bare, &pet}) {
      std::optional<Home> fresh;
      if (!side->warm) fresh.emplace();
      const double seconds = start_once(state, side->argv, side->warm ? *side->warm : *fresh, side->memory, side->shown);
      if (seconds < 0) {
        state.SkipWithError("no window was painted");
        return;
      }
      side->seconds.push_back(seconds);
    }
    pet_first = !pet_first;
    state.SetIterationTime(pet.seconds.back());
  }
  for (const auto& [name, side] : {std::pair{"pet", &pet}, std::pair{"bare", &bare}}) {
    state.counters[std::string(name) + "_median_ms"] = 1000 * median(side->seconds);
    state.counters[std::string(name) + "_min_ms"] = 1000 * *std::min_element(side->seconds.begin(), side->seconds.end());
    state.counters[std::string(name) + "_max_ms"] = 1000 * *std::max_element(side->seconds.begin(), side->seconds.end());
  }
  state.counters["ratio"] = median(pet.seconds) / median(bare.seconds);
}

void pet_against_bare(benchmark::State& state, Start kind) {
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
  Side pet{.argv = {program_path().string()},
           .shown = [&](::Display* x) { return wait_pet_shown(x, *sheet, std::chrono::seconds(60)); },
           .memory = true};
  Side bare{.argv = {self_path().string(), "--floor-window"},
            .shown = [](::Display* x) { return wait_block_shown(x, std::chrono::seconds(60)); }};
  compare(state, pet, bare, kind);
}

void BM_PetPaintedAgainstBare(benchmark::State& state) { pet_against_bare(state, Start::fresh); }
BENCHMARK(BM_PetPaintedAgainstBare)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_PetPaintedAgainstBareWarm(benchmark::State& state) { pet_against_bare(state, Start::warm); }
BENCHMARK(BM_PetPaintedAgainstBareWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--floor-window") == 0) return floor_window(kStaticPage, "about:blank");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
