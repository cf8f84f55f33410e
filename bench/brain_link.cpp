// Round trips of "ping" through the brain link (client → supervisor thread → stand-in brain → reader
// thread → supervisor thread → client), against the same number of lines echoed by `cat` through a
// bare pipe in the same run. The difference is what the link itself costs per call: the channel hops
// between threads, JSON writing and parsing, and the id bookkeeping.
//
// 20000 round trips take well under a second either way, enough to even out scheduling noise on a
// two-core machine without making `make bench` slow.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/json.h"
#include "base/line_reader.h"
#include "brain/supervisor.h"
#include "platform/linux/child_process.h"
#include "platform/linux/system_clock.h"

namespace {

using namespace quimbly;

constexpr int kRoundTrips = 20000;

// The stand-in brain of this build: bench/bench_brain_link → companion-brain in the build folder.
std::filesystem::path stand_in() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "companion-brain";
}

const std::string kPingLine = R"({"id":1,"jsonrpc":"2.0","method":"ping","params":{}})" "\n";

// Seconds for `count` lines written to `cat` and read back one at a time.
double echo_seconds(int count, benchmark::State& state) {
  auto cat = platform::linux_::ChildProcess::spawn("/bin/cat", {});
  if (!cat) {
    state.SkipWithError(cat.error().c_str());
    return 0;
  }
  files::LineReader reader(cat->take_output(), brain::kMaxLineBytes);
  std::string line;
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!cat->write(kPingLine) || reader.next(line) != files::LineReader::Outcome::kLine) {
      state.SkipWithError("cat stopped echoing");
      return 0;
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void BM_PingThroughSupervisor(benchmark::State& state) {
  auto supervisor = brain::Supervisor::with_host(stand_in(), {}, json::Value::object(), {}, nullptr, nullptr,
                                                   platform::linux_::system_clock());
  auto brain = supervisor.client();
  if (auto first = brain.call("ping", json::Value::object()); !first) {  // waits for the start
    state.SkipWithError(("the stand-in brain did not answer: " + first.error()).c_str());
    return;
  }
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto pong = brain.call("ping", json::Value::object());
    benchmark::DoNotOptimize(pong);
  }
  double link = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  double bare = echo_seconds(static_cast<int>(state.iterations()), state);
  state.counters["pings_per_s"] = state.iterations() / link;
  state.counters["bare_echoes_per_s"] = state.iterations() / bare;
  state.counters["link_cost_ratio"] = link / bare;  // link time per call over bare pipe time per line
}
BENCHMARK(BM_PingThroughSupervisor)->Iterations(kRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EchoThroughBarePipe(benchmark::State& state) {
  auto cat = platform::linux_::ChildProcess::spawn("/bin/cat", {});
  if (!cat) {
    state.SkipWithError(cat.error().c_str());
    return;
  }
  files::LineReader reader(cat->take_output(), brain::kMaxLineBytes);
  std::string line;
  for (auto _ : state) {
    cat->write(kPingLine);
    reader.next(line);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EchoThroughBarePipe)->Iterations(kRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
