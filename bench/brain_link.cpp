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
#include "bare_pipe.h"
#include "brain/supervisor.h"
#include "platform/linux/system_clock.h"

namespace {

using namespace quimbly;

constexpr int kRoundTrips = 20000;

const std::string kPingLine = R"({"id":1,"jsonrpc":"2.0","method":"ping","params":{}})" "\n";

using bench_brain::Echo;
using bench_brain::stand_in;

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
    const bool echoed = (*echo)->round_trip(kPingLine);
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
    if (!(*echo)->round_trip(kPingLine)) {
      state.SkipWithError("cat stopped echoing");
      return;
    }
  }
}
BENCHMARK(BM_EchoThroughBarePipe)->Iterations(kRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
