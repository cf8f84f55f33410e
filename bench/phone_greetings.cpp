// A flood of greetings from one phone, on an X server of the benchmark's own (Xvfb): what it costs the
// program and its pages.
//
// BM_GreetingFlood: the program starts on a fresh home with the sample pet, and once the pet shows, the
// phone link is started over the program's loopback bridge ("phone_start", as the pet menu calls it).
// Three seconds later a phone on 127.0.0.1 sends greetings ("hello", as its page does) on 8 kept-alive
// connections, paced at 5,000 a second, for 10 s. Counters: program_cpu_percent, the program's own
// threads' share of one core over those 10 s; web_cpu_percent, its web processes' together (each page
// hears what a greeting tells the windows); greetings_per_second, those answered. CPU time is counted in
// nanoseconds per thread by the scheduler. "--program=<path>" measures another build's program (an
// earlier one, say); by default this build's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>

#include "x_session.h"

namespace {

using namespace bench_desktop;

constexpr auto kFlood = std::chrono::seconds(10);
constexpr int kConnections = 8;
constexpr int kPerSecond = 5'000;

fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "quimbly";

int connect_to(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval bound{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

bool send_all(int socket, const std::string& bytes) {
  return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads one answer with a Content-Length off `socket` (bytes past it kept in `rest`): its status, or 0.
int read_answer(int socket, std::string& rest) {
  for (;;) {
    const auto head_end = rest.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      std::string head = rest.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
      if (rest.size() >= head_end + 4 + length) {
        const int status = rest.size() > 12 ? std::atoi(rest.c_str() + 9) : 0;
        rest.erase(0, head_end + 4 + length);
        return status;
      }
    }
    char buffer[4096];
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) return 0;
    rest.append(buffer, static_cast<std::size_t>(n));
  }
}

// Calls `command` over the bridge `runtime`/app.quimbly.desktop/bridge.json names, as window `label`.
bool invoke(const fs::path& runtime, std::string_view label, std::string_view command) {
  auto bridge = quimbly::json::parse(read_text(runtime / "app.quimbly.desktop" / "bridge.json"));
  if (!bridge || !bridge->is_object()) return false;
  const std::string body = quimbly::json::compact(quimbly::json::Value{{"command", command}, {"args", quimbly::json::Value::object()}});
  std::string request = "POST /ipc/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  request += "X-Quimbly-Secret: " + bridge->value("secret", std::string()) + "\r\nX-Quimbly-Window: " + std::string(label) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int socket = connect_to(bridge->value("port", 0));
  if (socket < 0) return false;
  std::string rest;
  const bool answered = send_all(socket, request) && read_answer(socket, rest) == 200;
  ::close(socket);
  return answered;
}

// The link's page prefix ("/t/<code>/") and port, once the link answers; none after 10 s.
std::optional<std::pair<int, std::string>> link_of(const fs::path& data) {
  for (int tries = 0; tries < 1000; ++tries) {
    auto settings = quimbly::json::parse(read_text(data / "brain" / "shared-v1" / "phone.json"));
    const std::string code = settings && settings->is_object() ? settings->value("code", std::string()) : "";
    for (int port = 53318; !code.empty() && port <= 53327; ++port) {
      const int socket = connect_to(port);
      if (socket < 0) continue;
      const std::string prefix = "/t/" + code + "/";
      std::string rest;
      const bool found = send_all(socket, "GET " + prefix + "app.css HTTP/1.1\r\nHost: phone\r\n\r\n") && read_answer(socket, rest) == 200;
      ::close(socket);
      if (found) return std::make_pair(port, prefix);
    }
    ::usleep(10'000);
  }
  return std::nullopt;
}

void BM_GreetingFlood(benchmark::State& state) {
  for (auto _ : state) {
    Home home;
    seed(program, home);
    auto sheet = active_sheet(home.path);
    if (!sheet) {
      state.SkipWithError("the sample pet was not installed");
      return;
    }
    XServer server;
    if (server.display.empty()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    auto environment = webkit_environment(server.display);
    environment.merge(home.environment());
    ::Display* x = XOpenDisplay(server.display.c_str());
    const pid_t pid = spawn({program.string()}, environment);
    const ::Window window = wait_pet_shown(x, *sheet, std::chrono::seconds(60));
    XCloseDisplay(x);
    const fs::path data = home.path / ".local" / "share" / "app.quimbly.desktop";
    auto link = window != 0 && invoke(home.path / "run", "pet", "phone_start") ? link_of(data) : std::nullopt;
    if (!link) {
      stop(pid);
      state.SkipWithError(window == 0 ? "the pet never showed" : "the phone link did not start");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const std::string body = R"({"device":{"id":"flood-phone","name":"Flood"}})";
    const std::string request = "POST " + link->second + "hello HTTP/1.1\r\nHost: phone\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::atomic<long> answered{0};
    FamilyCpu own(pid, /*descendants=*/false);
    FamilyCpu family(pid);
    const auto start = Clock::now();
    const auto end = start + kFlood;
    std::vector<std::thread> senders;
    for (int i = 0; i < kConnections; ++i) {
      senders.emplace_back([&, i] {
        int socket = connect_to(link->first);
        std::string rest;
        const auto every = std::chrono::nanoseconds(1'000'000'000LL * kConnections / kPerSecond);
        for (auto next = start + every * i / kConnections; next < end && socket >= 0; next += every) {
          std::this_thread::sleep_until(next);
          if (!send_all(socket, request) || read_answer(socket, rest) != 200) {
            ::close(socket);
            socket = connect_to(link->first);
            rest.clear();
            continue;
          }
          answered.fetch_add(1);
        }
        if (socket >= 0) ::close(socket);
      });
    }
    for (auto next = start + std::chrono::seconds(1); next <= end; next += std::chrono::seconds(1)) {
      std::this_thread::sleep_until(next);
      own.sample();
      family.sample();
    }
    for (auto& sender : senders) sender.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(wall);
    state.counters["program_cpu_percent"] = 100.0 * own.seconds() / wall;
    state.counters["web_cpu_percent"] = 100.0 * (family.seconds() - own.seconds()) / wall;
    state.counters["greetings_per_second"] = static_cast<double>(answered.load()) / wall;
    stop(pid);
  }
}
BENCHMARK(BM_GreetingFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--program=", 10) == 0) program = argv[i] + 10;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
