// Round trips of a brain request through the host API (stand-in brain → supervisor → host::Host::call
// with its lease lookup and dispatch → back to the brain), against lines echoed by `cat` through a
// bare pipe. The brain times its own requests ("stand_in.host" with "repeat"), so the figure is what
// one request costs the brain, its own JSON work included, and nothing of the core's call that starts
// the batch. Each iteration times one batch of requests and then as many echoes, so both see the same
// moment of a busy machine; the ratio of their sums is what the host API costs over the pipe.
//
// The request is "host.cancelApproval" for a leased token with no approval waiting: it passes every
// check of a leased request and does next to no work of its own. "host.time", which the link answers
// without the host API, shows what the link's own threads cost on the same trip.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/json.h"
#include "bare_pipe.h"
#include "brain/supervisor.h"
#include "external/host_methods.h"
#include "host/host.h"
#include "platform/linux/system_clock.h"

namespace {

using namespace quimbly;

constexpr int kBatch = 1000;    // requests per iteration, timed by the brain
constexpr int kBatches = 20;

const std::string kLine = R"({"id":1,"jsonrpc":"2.0","method":"host.cancelApproval","params":{"token":"bench"}})" "\n";

using bench_brain::Echo;
using bench_brain::stand_in;

void BM_HostRequestThroughSupervisor(benchmark::State& state, const char* method) {
  std::error_code ignored;
  const auto dir = std::filesystem::temp_directory_path() / "quimbly-bench-host-call";
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir);
  auto host = host::Host::open(dir / "shared-v1", dir / "library");
  if (!host) {
    state.SkipWithError(host.error().c_str());
    return;
  }
  if (auto added = external::add_host_methods((*host)->methods, (*host)->external()); !added) {
    state.SkipWithError(added.error().c_str());
    return;
  }
  auto lease = host::Host::lease(*host, "bench", "pet");
  auto supervisor = brain::Supervisor::with_host(stand_in(), {}, json::Value::object(), {}, nullptr, *host,
                                                 platform::linux_::system_clock());
  auto brain = supervisor.client();
  const json::Value relay = {{"method", method}, {"params", {{"token", "bench"}}}, {"repeat", kBatch}};
  auto first = brain.call("stand_in.host", relay);  // waits for the start
  if (!first || !(*first)["reply"].contains("result")) {
    state.SkipWithError(("the host did not answer: " + (first ? json::compact(*first) : first.error())).c_str());
    return;
  }
  auto echo = Echo::start();
  if (!echo) {
    state.SkipWithError(echo.error().c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds host_time{};
  Clock::duration bare{};
  for (auto _ : state) {
    auto batch = brain.call("stand_in.host", relay);
    const auto begin = Clock::now();
    bool echoed = true;
    for (int i = 0; i < kBatch && echoed; ++i) echoed = (*echo)->round_trip(kLine);
    bare += Clock::now() - begin;
    if (!batch || !echoed) {
      state.SkipWithError(!batch ? "the brain stopped answering" : "cat stopped echoing");
      return;
    }
    const std::chrono::nanoseconds elapsed((*batch)["elapsedNs"].get<std::int64_t>());
    host_time += elapsed;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  const double requests = static_cast<double>(state.iterations()) * kBatch;
  const double host_s = std::chrono::duration<double>(host_time).count();
  const double bare_s = std::chrono::duration<double>(bare).count();
  state.counters["host_us_per_request"] = host_s / requests * 1e6;
  state.counters["bare_us_per_echo"] = bare_s / requests * 1e6;
  state.counters["host_cost_ratio"] = host_s / bare_s;  // per request over per bare pipe line
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK_CAPTURE(BM_HostRequestThroughSupervisor, host_api, "host.cancelApproval")
    ->Iterations(kBatches)->Unit(benchmark::kMillisecond)->UseManualTime();
// The same trip answered by the link itself, without the host API: what the link's threads cost alone.
BENCHMARK_CAPTURE(BM_HostRequestThroughSupervisor, link_only, "host.time")
    ->Iterations(kBatches)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
