// The pet at rest on the screen, on an X server of the benchmark's own (Xvfb), against its floors.
//
// Each benchmark measures the CPU time that the program and all its descendants (WebKit's helpers, the
// brain) use together over 30 s, from 3 s after the window first shows its own picture, counted in
// nanoseconds per thread by the scheduler (clock ticks of 10 ms are too coarse for a window at rest).
// Counters: cpu_percent, the share of one core; xserver_cpu_percent, the X server's own share over the
// same time (each benchmark has an X server of its own, so what it draws for the window shows there).
// A floor's web process reads its memory use every 30 s (about 10 ms each time), once in every window;
// the program's checks every 5 minutes.
// BM_PetIdle: `quimbly` showing the sample pet idling (its first idle frame on the screen starts it).
// BM_FloorAnimated: its floor, this executable re-run as a bare transparent WebKit window of the pet's
//   size whose page draws the same sheet's idle frames at the same cadence, one timeout per frame.
// BM_PetPaused: `quimbly` with the pet paused in the settings ("paused": true): one still frame.
// BM_FloorStatic: its floor, a bare WebKit window showing a static page.
// Targets: each pet within 1.2 times its floor.
#include <cstring>
#include <functional>
#include <thread>


#include <benchmark/benchmark.h>

#include "floor_window.h"
#include "x_session.h"

namespace {

using namespace bench_desktop;

constexpr auto kWindow = std::chrono::seconds(30);

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }
fs::path program_path() { return self_path().parent_path().parent_path() / "src" / "quimbly"; }

// The pet page's idle loop as the atlas contract gives it: row 0, its durations times the idle
// multiplier (6), drawn as the pet page draws (clear, then one cell, once per frame change).
constexpr char kAnimatedPage[] = R"(<!doctype html><html><body style='margin:0;overflow:hidden;background:transparent'>
<canvas width=192 height=208 style='display:block;width:100%;height:100%'></canvas><script>
const durations = [280, 110, 110, 140, 140, 320].map((ms) => ms * 6);
const context = document.querySelector("canvas").getContext("2d");
const sheet = new Image();
let frame = 0;
function draw() {
  context.clearRect(0, 0, 192, 208);
  context.drawImage(sheet, frame * 192, 0, 192, 208, 0, 0, 192, 208);
  setTimeout(() => { frame = (frame + 1) % durations.length; draw(); }, durations[frame]);
}
sheet.onload = draw;
sheet.src = "SHEET";
</script></body></html>)";

// A home with the sample pet installed, paused or not.
void seed_home(const Home& home, bool paused) {
  seed(program_path(), home);
  if (!paused) return;
  const fs::path settings_file = home.path / ".local" / "share" / "app.quimbly.desktop" / "settings.json";
  std::string settings = read_text(settings_file);
  auto at = settings.find("\"paused\": false");
  if (at != std::string::npos) settings.replace(at, 15, "\"paused\": true");
  std::ofstream(settings_file) << settings;
}

// Starts `argv` on a fresh X server with `home`; once `shown` finds its window showing its picture,
// waits 3 s and measures.
void measure(benchmark::State& state, const std::vector<std::string>& argv, const Home& home,
             const std::function<::Window(::Display*)>& shown) {
  for (auto _ : state) {
    XServer server;
    if (server.display.empty()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    auto environment = webkit_environment(server.display);
    environment.merge(home.environment());
    ::Display* x = XOpenDisplay(server.display.c_str());
    pid_t pid = spawn(argv, environment);
    ::Window window = shown(x);
    XCloseDisplay(x);
    if (window == 0) {
      stop(pid);
      state.SkipWithError("the window never showed its picture");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    FamilyCpu family(pid);
    FamilyCpu display(server.pid);
    const auto start = Clock::now();
    for (auto next = start + std::chrono::seconds(1); next <= start + kWindow; next += std::chrono::seconds(1)) {
      std::this_thread::sleep_until(next);
      family.sample();
      display.sample();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(family.seconds());
    state.counters["cpu_percent"] = 100.0 * family.seconds() / wall;
    state.counters["xserver_cpu_percent"] = 100.0 * display.seconds() / wall;
    stop(pid);
  }
}

// `home` seeded with the sample pet, and its sheet; none (the benchmark skipped) when it was not
// installed.
std::optional<quimbly::image::Picture> seeded_sheet(benchmark::State& state, const Home& home, bool paused) {
  seed_home(home, paused);
  auto sheet = active_sheet(home.path);
  if (!sheet) state.SkipWithError("the sample pet was not installed");
  return sheet;
}

void pet(benchmark::State& state, bool paused) {
  Home home;
  auto sheet = seeded_sheet(state, home, paused);
  if (!sheet) return;
  measure(state, {program_path().string()}, home,
          [&](::Display* x) { return wait_pet_shown(x, *sheet, std::chrono::seconds(60)); });
}

void BM_PetIdle(benchmark::State& state) { pet(state, false); }
BENCHMARK(BM_PetIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FloorAnimated(benchmark::State& state) {
  Home home;
  auto sheet = seeded_sheet(state, home, false);
  if (!sheet) return;
  // The sheet's file, for the floor's page to load.
  const fs::path data = home.path / ".local" / "share" / "app.quimbly.desktop";
  auto settings = quimbly::json::parse(read_text(data / "settings.json"));
  const fs::path folder = data / "pets" / (*settings)["activeId"].get<std::string>();
  const std::string file = (folder / (*quimbly::json::parse(read_text(folder / "pet.json")))["spritesheetPath"].get<std::string>()).string();
  measure(state, {self_path().string(), "--floor-animated", file}, home,
          [&](::Display* x) { return wait_pet_shown(x, *sheet, std::chrono::seconds(60)); });
}
BENCHMARK(BM_FloorAnimated)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PetPaused(benchmark::State& state) { pet(state, true); }
BENCHMARK(BM_PetPaused)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FloorStatic(benchmark::State& state) {
  Home home;
  measure(state, {self_path().string(), "--floor-static"}, home,
          [](::Display* x) { return wait_painted(x, std::chrono::seconds(60)); });
}
BENCHMARK(BM_FloorStatic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--floor-static") == 0) return floor_window(kStaticPage, "about:blank");
  if (argc > 2 && std::strcmp(argv[1], "--floor-animated") == 0) {
    std::string page = kAnimatedPage;
    page.replace(page.find("SHEET"), 5, "file://" + std::string(argv[2]));
    return floor_window(page.c_str(), "file:///");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
