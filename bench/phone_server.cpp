// The phone link's server answering GET desk (the call a phone's page makes most, every time its long
// poll ends) on a keep-alive connection over loopback, against the HTTP core alone answering one fixed
// route with the same body in the same run: what the access checks, the route table and the transfers'
// answer cost on top of the core. Target: within 1.2× of the core's time per
// request. Run: build/bench/bench_phone_server --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
// (the median "phone/core time"; a busy machine spreads single runs widely).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "phone/link.h"
#include "phone/settings.h"
#include "platform/http/server.h"
#include "platform/linux/system_clock.h"
#include "phone_link_program.h"

namespace {

namespace fs = std::filesystem;
using namespace quimbly;

constexpr std::string_view kDesk = R"({"items":[],"version":0})";

// One keep-alive connection to 127.0.0.1:`port` that sends a request and reads its whole answer.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  // The status of the answer to `request`; 0 when the connection failed.
  int ask(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    std::string in;
    char buffer[4096];
    for (;;) {
      const std::size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        const std::size_t at = in.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
        if (in.size() >= head + 4 + length) return std::stoi(in.substr(9, 3));
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return 0;
      in.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Requests go to both servers in turns of kTurn, the order of the two swapped every turn, so that the
// load of a busy machine falls on both alike; each server's time is the sum of its turns.
constexpr int kTurn = 100;

void BM_PhoneDeskAgainstCore(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const fs::path dir = fs::temp_directory_path() / fmt::format("quimbly-bench-phone-{}", ::getpid());
  bench_phone::Program program(dir);
  {
    auto linked = bench_phone::link(program);
    phone::Phone& link = *linked;
    if (!link.start()) return state.SkipWithError("the link did not start");
    const std::string code = phone::read(dir).code;
    auto core = platform::http::Server::start(
        {.name = "bench"},
        [](platform::http::Exchange& exchange) { exchange.respond(200, std::string(kDesk), phone::kJson); },
        phone::server_limits(), platform::linux_::system_clock());
    if (!core) return state.SkipWithError("the core did not start");
    const std::string request = fmt::format("GET /t/{}/desk HTTP/1.1\r\nHost: phone\r\n\r\n", code);
    Client to_phone(*link.port());
    Client to_core((*core)->port());
    if (!to_phone.connected() || !to_core.connected()) return state.SkipWithError("cannot connect");
    Clock::duration phone_time{};
    Clock::duration core_time{};
    std::int64_t turns = 0;
    auto turn = [&](Client& client, Clock::duration& total) {
      const auto begin = Clock::now();
      for (int i = 0; i < kTurn; ++i) {
        if (client.ask(request) != 200) return false;
      }
      total += Clock::now() - begin;
      return true;
    };
    for (auto _ : state) {
      const bool phone_first = (turns++ % 2) == 0;
      const bool ok = phone_first ? turn(to_phone, phone_time) && turn(to_core, core_time)
                                  : turn(to_core, core_time) && turn(to_phone, phone_time);
      if (!ok) return state.SkipWithError("no 200");
    }
    const double requests = double(turns) * kTurn;
    const double phone_s = std::chrono::duration<double>(phone_time).count();
    const double core_s = std::chrono::duration<double>(core_time).count();
    state.counters["phone req/s"] = requests / phone_s;
    state.counters["core req/s"] = requests / core_s;
    state.counters["phone/core time"] = phone_s / core_s;
  }
  fs::remove_all(dir);
}

BENCHMARK(BM_PhoneDeskAgainstCore)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
