// Round trips of "ping" through the brain link (client → stand-in brain → client, through whatever
// threads the link puts between them), against lines echoed by `cat` through a bare pipe. Each
// iteration times one ping and then one echo, so both see the same moment of a busy machine; the ratio
// of their sums is what the link costs over the pipe. The brain's own work on a ping (parsing and
// writing one short JSON line) is part of the link's side.
//
// 20000 round trips take well under a second either way, enough to even out scheduling noise without
// making `make bench` slow.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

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

// `cat` in a child process: a line written to it comes back unchanged, the bare pipe round trip.
struct Echo {
  explicit Echo(platform::linux_::ChildProcess process)
      : cat(std::move(process)), reader(cat.take_output(), brain::kMaxLineBytes) {}

  // Error: the spawner's text.
  static Result<std::unique_ptr<Echo>> start() {
    auto cat = platform::linux_::ChildProcess::spawn("/bin/cat", {});
    if (!cat) return fail(cat.error());
    return std::make_unique<Echo>(std::move(*cat));
  }

  // The ping line there and back; false when `cat` stopped echoing.
  bool round_trip() { return cat.write(kPingLine) && reader.next(line) == files::LineReader::Outcome::kLine; }

  platform::linux_::ChildProcess cat;
  files::LineReader reader;
  std::string line;
};

void BM_PingThroughSupervisor(benchmark::State& state) {
  auto supervisor = brain::Supervisor::with_host(stand_in(), {}, json::Value::object(), {}, nullptr, nullptr,
                                                 platform::linux_::system_clock());
  auto brain = supervisor.client();
  if (auto first = brain.call("ping", json::Value::object()); !first) {  // waits for the start
    state.SkipWithError(("the stand-in brain did not answer: " + first.error()).c_str());
    return;
  }
  auto echo = Echo::start();
  if (!echo) {
    state.SkipWithError(echo.error().c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration link{};
  Clock::duration bare{};
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto pong = brain.call("ping", json::Value::object());
    const auto pinged = Clock::now();
    const bool echoed = (*echo)->round_trip();
    const auto end = Clock::now();
    if (!pong || !echoed) {
      state.SkipWithError(!pong ? "the brain stopped answering" : "cat stopped echoing");
      return;
    }
    link += pinged - begin;
    bare += end - pinged;
  }
  const double link_s = std::chrono::duration<double>(link).count();
  const double bare_s = std::chrono::duration<double>(bare).count();
  state.counters["pings_per_s"] = state.iterations() / link_s;
  state.counters["bare_echoes_per_s"] = state.iterations() / bare_s;
  state.counters["link_cost_ratio"] = link_s / bare_s;  // link time per call over bare pipe time per line
}
BENCHMARK(BM_PingThroughSupervisor)->Iterations(kRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EchoThroughBarePipe(benchmark::State& state) {
  auto echo = Echo::start();
  if (!echo) {
    state.SkipWithError(echo.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!(*echo)->round_trip()) {
      state.SkipWithError("cat stopped echoing");
      return;
    }
  }
}
BENCHMARK(BM_EchoThroughBarePipe)->Iterations(kRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
