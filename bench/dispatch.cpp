// The command dispatcher and start-up.
//
// BM_GetSettingsRoundTrip: one synchronous call of "get_settings" from a page through the shell and the
// dispatcher (lookup, state from the registry, a copy of the settings under its lock, the JSON answer)
// back to the page's callback. The settings carry three pets' preferences so that the copy and the JSON
// are of a realistic size.
//
// BM_StartUpToEndOfSetup: the wall time from starting the `quimbly` process on a fresh data directory to
// its exit right after the setup hook (SIGTERM is sent at once and held blocked until the program's own
// handler takes it, which ends the loop as soon as it runs), against the same for a process that only
// starts and exits (this benchmark program re-run with "--exit-at-once", a binary of similar size).
// Counters: setup_ms, bare_ms and their ratio.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

#include <benchmark/benchmark.h>

#include "app/program_table.h"
#include "core/commands.h"
#include "core/state.h"
#include "platform/sim/services.h"

extern char** environ;

namespace quimbly {
namespace {

void BM_GetSettingsRoundTrip(benchmark::State& bench) {
  auto root = std::filesystem::temp_directory_path() / ("quimbly-bench-dispatch-" + std::to_string(getpid()));
  platform::sim::Desktop desktop{platform::Folders{root, root, std::nullopt, std::nullopt}};
  clock::TestClock clock;
  app::Program program;
  app::App app(desktop.services(), clock, 2);
  Settings settings;
  settings.activeId = "pimsy";
  for (const char* pet : {"pimsy", "tofu", "biscuit"}) {
    settings.petHorizontalFlip[pet] = true;
    settings.petActivityPreferences[pet] = {"nap", "walk", "dance"};
  }
  app.manage(std::make_shared<State>(root, settings));
  auto table = program_table::make(app, program);
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(*table)));

  std::size_t answered = 0;
  for (auto _ : bench) {
    desktop.shell.invoke("pet", "get_settings", json::Value::object(), [&](Result<json::Record> outcome) {
      answered += outcome.has_value();
      benchmark::DoNotOptimize(outcome);
    });
  }
  if (answered != static_cast<std::size_t>(bench.iterations())) bench.SkipWithError("a call failed");
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_GetSettingsRoundTrip);

std::filesystem::path self() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Seconds from spawning `argv` (with SIGTERM blocked, and sent at once) to its exit. Negative on failure.
double timed_run(std::vector<std::string> argv, const std::vector<std::string>& env) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &blocked);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

void BM_StartUpToEndOfSetup(benchmark::State& bench) {
  auto program = self().parent_path().parent_path() / "src" / "quimbly";
  if (!std::filesystem::exists(program)) {
    bench.SkipWithError("quimbly not built beside the benchmarks");
    return;
  }
  auto root = std::filesystem::temp_directory_path() / ("quimbly-bench-start-" + std::to_string(getpid()));
  double setup_total = 0, bare_total = 0;
  std::size_t run = 0;
  for (auto _ : bench) {
    auto home = root / std::to_string(run++);  // a fresh data directory every time
    std::filesystem::create_directories(home);
    double setup = timed_run({program.string()}, {"HOME=" + home.string(), "PATH=/usr/bin:/bin"});
    double bare = timed_run({self().string(), "--exit-at-once"}, {"PATH=/usr/bin:/bin"});
    if (setup < 0 || bare < 0) {
      bench.SkipWithError("a process failed");
      break;
    }
    setup_total += setup;
    bare_total += bare;
    bench.SetIterationTime(setup);
  }
  std::filesystem::remove_all(root);
  if (run == 0 || bare_total <= 0) return;
  bench.counters["setup_ms"] = 1000 * setup_total / static_cast<double>(run);
  bench.counters["bare_ms"] = 1000 * bare_total / static_cast<double>(run);
  bench.counters["ratio"] = setup_total / bare_total;
}
// Each iteration starts two processes; 30 keeps the run short while averaging out scheduler noise.
BENCHMARK(BM_StartUpToEndOfSetup)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quimbly

int main(int argc, char** argv) {
  // The process that only starts and exits, for the start-up comparison.
  if (argc > 1 && std::strcmp(argv[1], "--exit-at-once") == 0) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
