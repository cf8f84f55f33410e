// Round trips of a brain request through the host API (stand-in brain → supervisor → host::Host::call
// with its lease lookup and dispatch → back to the brain), against the same stand-in brain answered by a
// bare core: the benchmark itself reading the brain's request lines from the pipe and writing the reply
// line back, copying the request's id into a reply of the same bytes as the host's, with no JSON read and
// no thread in between. Both sides thus pay the stand-in's own work (reading our reply, finding its
// request, building and writing the next one), the same bytes and the same kind of pipe; what differs is
// only what stands on our side of the pipe.
//
// The brain times its own requests ("stand_in.host" with "repeat"): a batch's time runs from its first
// request to its last reply, so nothing of the call that starts the batch counts. Each iteration runs one
// batch through the supervisor and one through the bare core, in alternating order, so both see the same
// moments of a busy machine; the figures are the medians of the batches, per request. `cat` echoing the
// request line through a bare pipe is timed too ("pipe_us"): the pipe alone, without the stand-in.
// "ratio_p10" and "ratio_p90" show how far single pairs of batches stray. On a busy machine, running it
// under `taskset -c <one CPU>` puts the brain, the link's reader and the bare core on that CPU alike and
// narrows that spread.
//
// The request is "host.cancelApproval" for a leased token with no approval waiting: it passes every
// check of a leased request and does next to no work of its own. "host.time", which the link answers
// without the host API, shows what the link's own threads cost on the same trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "bare_pipe.h"
#include "brain/supervisor.h"
#include "external/host_methods.h"
#include "host/host.h"
#include "platform/linux/system_clock.h"

namespace {

using namespace quimbly;

constexpr int kBatch = 1000;  // requests per batch, timed by the brain
constexpr int kBatches = 40;  // per side

const std::string kLine = R"({"id":1,"jsonrpc":"2.0","method":"host.cancelApproval","params":{"token":"bench"}})" "\n";

using bench_brain::Echo;
using bench_brain::stand_in;

// The stand-in brain with the benchmark as its core, doing the least a core can: a request line's id is
// taken as the text between `{"id":` and the next comma (the brain writes its keys in ascending order),
// and the reply is the fixed text around it, written in one write.
class BareCore {
 public:
  explicit BareCore(platform::linux_::ChildProcess brain)
      : brain_(std::move(brain)), reader_(brain_.take_output(), brain::kMaxLineBytes) {}

  // Error: the spawner's text, or what the brain answered instead of being ready.
  static Result<std::unique_ptr<BareCore>> start() {
    auto brain = platform::linux_::ChildProcess::spawn(stand_in(), {});
    if (!brain) return fail(brain.error());
    auto core = std::make_unique<BareCore>(std::move(*brain));
    if (!core->brain_.write(R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{}})" "\n") ||
        core->reader_.next(core->line_) != files::LineReader::Outcome::kLine) {
      return fail("the stand-in brain did not start");
    }
    return core;
  }

  // Has the brain send `repeat` requests of `method` and answers each with `result` (JSON text); the
  // brain's own time for the batch. Error: the brain stopped or answered something else.
  Result<std::chrono::nanoseconds> batch(const std::string& method, int repeat, std::string_view result) {
    const json::Value relay = {{"method", method}, {"params", {{"token", "bench"}}}, {"repeat", repeat}};
    if (!brain_.write(R"({"id":"bare","jsonrpc":"2.0","method":"stand_in.host","params":)" + json::compact(relay) + "}\n")) {
      return fail("the brain stopped reading");
    }
    constexpr std::string_view kIdStart = R"({"id":)";
    constexpr std::string_view kOurs = R"({"id":"bare")";
    while (reader_.next(line_) == files::LineReader::Outcome::kLine) {
      if (line_.starts_with(kOurs)) {
        auto answer = json::parse(line_);
        if (!answer || !answer->contains("result")) return fail("the brain answered " + line_);
        return std::chrono::nanoseconds((*answer)["result"]["elapsedNs"].get<std::int64_t>());
      }
      const std::size_t comma = line_.find(',');
      if (!line_.starts_with(kIdStart) || comma == std::string::npos) return fail("the brain sent " + line_);
      reply_.assign(kIdStart);
      reply_.append(line_, kIdStart.size(), comma - kIdStart.size());
      reply_ += R"(,"jsonrpc":"2.0","result":)";
      reply_ += result;
      reply_ += "}\n";
      if (!brain_.write(reply_)) return fail("the brain stopped reading");
    }
    return fail("the brain ended");
  }

 private:
  platform::linux_::ChildProcess brain_;
  files::LineReader reader_;
  std::string line_;
  std::string reply_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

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
  // The bare core answers with the host's own reply, so that the same bytes travel.
  const std::string result = json::compact((*first)["reply"]["result"]);
  auto bare = BareCore::start();
  if (!bare) {
    state.SkipWithError(bare.error().c_str());
    return;
  }
  if (auto warm = (*bare)->batch(method, kBatch, result); !warm) {
    state.SkipWithError(warm.error().c_str());
    return;
  }
  auto echo = Echo::start();
  if (!echo) {
    state.SkipWithError(echo.error().c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  auto per_request_us = [](std::chrono::nanoseconds batch) { return batch.count() / 1e3 / kBatch; };
  std::vector<double> host_us, floor_us, pipe_us, ratios;
  bool host_first = true;
  for (auto _ : state) {
    Result<json::Value> through_host = fail("not run");
    Result<std::chrono::nanoseconds> through_bare = fail("not run");
    if (host_first) through_host = brain.call("stand_in.host", relay);
    through_bare = (*bare)->batch(method, kBatch, result);
    if (!host_first) through_host = brain.call("stand_in.host", relay);
    host_first = !host_first;
    const auto begin = Clock::now();
    bool echoed = true;
    for (int i = 0; i < kBatch && echoed; ++i) echoed = (*echo)->round_trip(kLine);
    const auto echoes = Clock::now() - begin;
    if (!through_host || !through_bare || !echoed) {
      state.SkipWithError(!through_host ? "the brain stopped answering"
                          : !through_bare ? through_bare.error().c_str()
                                          : "cat stopped echoing");
      return;
    }
    const std::chrono::nanoseconds elapsed((*through_host)["elapsedNs"].get<std::int64_t>());
    host_us.push_back(per_request_us(elapsed));
    floor_us.push_back(per_request_us(*through_bare));
    pipe_us.push_back(per_request_us(std::chrono::duration_cast<std::chrono::nanoseconds>(echoes)));
    ratios.push_back(host_us.back() / floor_us.back());
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  const double host_median = median(host_us);
  const double floor_median = median(floor_us);
  state.counters["host_us"] = host_median;    // per request through the supervisor and the host
  state.counters["floor_us"] = floor_median;  // per request answered by the bare core
  state.counters["pipe_us"] = median(pipe_us);  // per line echoed by `cat`
  state.counters["own_us"] = host_median - floor_median;
  state.counters["ratio"] = host_median / floor_median;
  // How much the ratio of one iteration's two batches varies: its lowest and highest tenth.
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_p10"] = ratios[ratios.size() / 10];
  state.counters["ratio_p90"] = ratios[ratios.size() * 9 / 10];
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK_CAPTURE(BM_HostRequestThroughSupervisor, host_api, "host.cancelApproval")
    ->Iterations(kBatches)->Unit(benchmark::kMillisecond)->UseManualTime();
// The same trip answered by the link itself, without the host API: what the link's threads cost alone.
BENCHMARK_CAPTURE(BM_HostRequestThroughSupervisor, link_only, "host.time")
    ->Iterations(kBatches)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
