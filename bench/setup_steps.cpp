// The set-up the pet's first frame waits for, on the in-process desktop: the program's own start
// (`app_runtime::run`) on a temporary home, timed from the call to the moment the steps before the first
// frame have run (`on_ready`), after which the loop is told to end. As on the screen, the rest waits
// for the pet's page to say it is drawn, which no page does here, or for the clock.
//
// BM_SetupFreshHome: a home never started in before, so the first run seeds the library with the
// sample pet and writes the first settings.
// BM_SetupWarmHome: the same home every time, started in once before the timing begins.
//
// The clock is a test clock standing still, so the rest of the set-up is never run by its wait; the
// companion finds no brain program and no keychain. Work the steps hand to the App's pool is not part of
// the figure, which is what a page waiting for its first answer sees.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "app/app_runtime.h"
#include "platform/sim/services.h"

namespace quimbly {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path make_root() {
  std::string pattern = (fs::temp_directory_path() / "quimbly-bench-setup-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// One start of the program on `home`: seconds from the call to the end of the setup hook, or a
// negative figure when the program did not get there.
double start_once(const fs::path& home) {
  platform::sim::Desktop desktop{platform::Folders{home / "data", home / "cache", std::nullopt, home / "bin"}};
  clock::TestClock clock;
  std::ostringstream err;
  Clock::time_point ready{};
  const Clock::time_point start = Clock::now();
  app_runtime::Options options{{"quimbly"}, desktop.services(), clock, err, {}, [&](app::App&, app::Program&) {
                                 ready = Clock::now();
                                 desktop.shell.exit(0);
                               }};
  // As on the screen: what the pet's first frame waits for.
  options.wait_for_first_frame = true;
  int status = app_runtime::run(options);
  if (status != 0 || ready == Clock::time_point{}) {
    std::cerr << "the program did not start: " << err.str() << "\n";
    return -1;
  }
  return std::chrono::duration<double>(ready - start).count();
}

// Times starts of the program, each on the home `home_of` gives for the run's number; `warm` starts
// once on home 0 before the timing.
void time_starts(benchmark::State& state, bool warm, const std::function<fs::path(const fs::path&, std::size_t)>& home_of) {
  const fs::path root = make_root();
  if (warm && start_once(home_of(root, 0)) < 0) state.SkipWithError("the first start failed");
  std::size_t run = 0;
  for (auto _ : state) {
    double seconds = start_once(home_of(root, run++));
    if (seconds < 0) {
      state.SkipWithError("the program did not start");
      break;
    }
    state.SetIterationTime(seconds);
  }
  std::error_code error;
  fs::remove_all(root, error);
}

void BM_SetupFreshHome(benchmark::State& state) {
  time_starts(state, false, [](const fs::path& root, std::size_t run) { return root / std::to_string(run); });
}
BENCHMARK(BM_SetupFreshHome)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_SetupWarmHome(benchmark::State& state) {
  time_starts(state, true, [](const fs::path& root, std::size_t) { return root; });
}
BENCHMARK(BM_SetupWarmHome)->UseManualTime()->Iterations(20)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quimbly
