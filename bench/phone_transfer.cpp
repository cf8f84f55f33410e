// Files between the phone and this computer over loopback, 1 GiB each, against the bare copy the system
// can do in the same run: what the link's server costs on top of moving the bytes.
//
//  - Download: GET desk/<id> of a sent 1 GiB file through the link's server, against a bare server that
//    hands the same file to its socket with sendfile (file-to-socket). Target: within 1.2× of the bare
//    copy's time. The archive of the same file (GET desk/all.zip, written into a pipe by its own thread
//    and sent chunked) is measured beside it.
//  - Upload: PUT file/<offer>/<index> of 1 GiB into the receive folder after an accepted offer, against a
//    bare server that reads its socket into a file (socket-to-file). Each stored file is removed after
//    its copy, untimed, so that the disk holds at most one copy at a time and neither copy pays for
//    writing out the other's gigabyte (the link writes its record of the arrival to disk for good).
//
// The client reads (or writes) with 1 MiB calls and asks for "Connection: close", so each body ends with
// its connection. The order of the two servers is swapped every iteration, so that the load of a busy
// machine falls on both alike. The file stays in the page cache between runs: this measures the link,
// not the disk.
// Run: build/bench/bench_phone_transfer --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// (the median "link/bare time"; "link/bare CPU" is the CPU time of the whole process during each, which
// a busy machine sways less than the time).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/json.h"
#include "base/json_reader.h"
#include "phone/incoming.h"
#include "phone/link.h"
#include "phone/outgoing.h"
#include "phone/settings.h"
#include "platform/linux/system_clock.h"
#include "phone_link_program.h"

namespace {

namespace fs = std::filesystem;
using namespace quimbly;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;
constexpr std::size_t kCall = 1 << 20;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` to `port` and reads the answer to its end (the connection's close): the bytes after
// the head; none when the status is not 200 or the connection fails.
std::optional<std::uint64_t> fetch(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<char> buffer(kCall);
  std::string head;
  std::uint64_t body = 0;
  bool in_body = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (in_body) {
      body += static_cast<std::uint64_t>(n);
      continue;
    }
    head.append(buffer.data(), static_cast<std::size_t>(n));
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    in_body = true;
    body = head.size() - end - 4;
    if (!head.starts_with("HTTP/1.1 200")) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return body;
}

// A bare server on 127.0.0.1 for one connection at a time: `serve` with the accepted socket.
class Bare {
 public:
  template <class Serve>
  explicit Bare(Serve serve) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, serve] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        serve(client);
        ::close(client);
      }
    });
  }
  ~Bare() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Reads the request head off `client`: whatever comes first (the bench's requests fit one read).
void read_head(int client) {
  char head[4096];
  (void)::recv(client, head, sizeof head, 0);
}

// A folder of its own holding the 1 GiB file, removed when done.
struct Scratch {
  fs::path dir = fs::temp_directory_path() / fmt::format("quimbly-bench-transfer-{}", ::getpid());
  fs::path file = dir / "held" / "big.bin";
  Scratch() {
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string piece(kCall, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + (i >> 12));
    for (std::uint64_t written = 0; written < kFileBytes; written += piece.size()) {
      if (::write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
    }
    ::close(fd);
  }
  ~Scratch() { fs::remove_all(dir); }
};

// The CPU time of the whole process so far (every thread: client, servers, workers), in seconds.
double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The time a copy takes, and the CPU time it costs: on a machine others share, the first follows their
// load and the second much less so.
struct Timed {
  Clock::duration total{};
  double cpu = 0;
  bool add(const std::function<bool()>& run) {
    const auto begin = Clock::now();
    const double cpu_begin = process_cpu_seconds();
    const bool ok = run();
    total += Clock::now() - begin;
    cpu += process_cpu_seconds() - cpu_begin;
    return ok;
  }
  double seconds() const { return std::chrono::duration<double>(total).count(); }
};

void BM_DownloadAgainstBareCopy(benchmark::State& state) {
  Scratch scratch;
  bench_phone::Program program(scratch.dir, std::nullopt, {scratch.file.string()});
  {
    auto linked = bench_phone::link(program);
    phone::Phone& link = *linked;
    auto outgoing = std::make_shared<phone::Outgoing>(program.clock(), link.waits(), program, program, program);
    link.set_transfers(std::make_shared<phone::Joined>(std::make_shared<phone::Idle>(program.clock(), link.waits()), outgoing));
    if (!link.start()) return state.SkipWithError("the link did not start");
    if (!outgoing->send({scratch.file.string()})) return state.SkipWithError("the file was not sent");
    const std::string code = phone::read(scratch.dir).code;
    const json::Value desk = outgoing->desk_now();
    const std::string id = desk["items"][0]["id"];
    const std::string single = fmt::format("GET /t/{}/desk/{} HTTP/1.1\r\nHost: phone\r\nConnection: close\r\n\r\n", code, id);
    const std::string archive = fmt::format("GET /t/{}/desk/all.zip HTTP/1.1\r\nHost: phone\r\nConnection: close\r\n\r\n", code);

    Bare bare([&](int client) {
      read_head(client);
      const int file = ::open(scratch.file.c_str(), O_RDONLY | O_CLOEXEC);
      const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", kFileBytes);
      (void)::send(client, head.data(), head.size(), MSG_NOSIGNAL);
      std::uint64_t left = kFileBytes;
      while (left > 0) {
        const ssize_t n = ::sendfile(client, file, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)));
        if (n <= 0) break;
        left -= static_cast<std::uint64_t>(n);
      }
      ::close(file);
    });

    Timed link_time;
    Timed zip_time;
    Timed bare_time;
    std::int64_t turns = 0;
    auto through_link = [&] { return fetch(*link.port(), single) == kFileBytes; };
    auto through_zip = [&] { return fetch(*link.port(), archive).value_or(0) > kFileBytes; };
    auto through_bare = [&] { return fetch(bare.port(), "GET / HTTP/1.1\r\n\r\n") == kFileBytes; };
    for (auto _ : state) {
      const bool link_first = (turns++ % 2) == 0;
      const bool ok = link_first ? link_time.add(through_link) && bare_time.add(through_bare) && zip_time.add(through_zip)
                                 : zip_time.add(through_zip) && bare_time.add(through_bare) && link_time.add(through_link);
      if (!ok) return state.SkipWithError("a download came short");
    }
    const double gib = double(turns);
    state.counters["link GiB/s"] = gib / link_time.seconds();
    state.counters["zip GiB/s"] = gib / zip_time.seconds();
    state.counters["bare GiB/s"] = gib / bare_time.seconds();
    state.counters["link/bare time"] = link_time.seconds() / bare_time.seconds();
    state.counters["zip/bare time"] = zip_time.seconds() / bare_time.seconds();
  }
}

// Sends `file` whole with sendfile after `head`, then reads the answer to the connection's end: whether
// it was 200.
bool put(std::uint16_t port, const std::string& head, const fs::path& file) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  const int source = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::uint64_t left = kFileBytes;
  while (ok && left > 0) {
    const ssize_t n = ::sendfile(fd, source, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)));
    if (n <= 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(source);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && left == 0 && answer.starts_with("HTTP/1.1 200");
}

void BM_UploadAgainstBareCopy(benchmark::State& state) {
  Scratch scratch;
  const fs::path target = scratch.dir / "received.bin";
  const fs::path downloads = scratch.dir / "Downloads";
  fs::create_directories(downloads);
  // The bare request's head is known: the server skips it and writes the rest of what comes.
  const std::string bare_head = "PUT / HTTP/1.1\r\n\r\n";
  Bare bare([&](int client) {
    const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> buffer(kCall);
    std::uint64_t skip = bare_head.size();
    std::uint64_t left = kFileBytes;
    while (left > 0) {
      const ssize_t n = ::recv(client, buffer.data(), std::min<std::uint64_t>(buffer.size(), skip + left), 0);
      if (n <= 0) break;
      const auto skipped = std::min<std::uint64_t>(skip, static_cast<std::uint64_t>(n));
      skip -= skipped;
      const auto body = static_cast<std::size_t>(n) - skipped;
      if (::write(file, buffer.data() + skipped, body) != static_cast<ssize_t>(body)) break;
      left -= body;
    }
    ::close(file);
    const std::string done = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(client, done.data(), done.size(), MSG_NOSIGNAL);
  });

  bench_phone::Program program(scratch.dir, downloads);
  auto linked = bench_phone::link(program);
  phone::Phone& link = *linked;
  auto incoming = std::make_shared<phone::Incoming>(program.clock(), link.waits(), program, program, program, program,
                                                    program, program);
  link.set_transfers(std::make_shared<phone::Joined>(incoming, std::make_shared<phone::Idle>(program.clock(), link.waits())));
  if (!link.start()) return state.SkipWithError("the link did not start");
  const std::string code = phone::read(scratch.dir).code;

  // One accepted offer of a 1 GiB file: the head of its upload.
  auto accepted = [&]() -> std::optional<std::string> {
    auto body = json::read_text<phone::OfferBody>(R"({"device":{"id":"bench","name":"Bench"},"files":[{"name":"big.bin","size":)" +
                                                  std::to_string(kFileBytes) + "}]}");
    if (!body) return std::nullopt;
    auto taken = incoming->offer(*body);
    if (!taken) return std::nullopt;
    const std::string id = (*taken)["id"];
    if (!incoming->answer(id, "accept")) return std::nullopt;
    return fmt::format("PUT /t/{}/file/{}/0 HTTP/1.1\r\nHost: phone\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                       code, id, kFileBytes);
  };
  auto clear_received = [&] {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(downloads, ignored)) {
      if (entry.is_regular_file(ignored)) fs::remove(entry.path(), ignored);
    }
    fs::remove(target, ignored);
  };

  Timed link_time;
  Timed bare_time;
  std::int64_t turns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto head = accepted();
    clear_received();
    state.ResumeTiming();
    if (!head) return state.SkipWithError("the offer was not taken");
    const bool link_first = (turns++ % 2) == 0;
    auto through_link = [&] { return put(*link.port(), *head, scratch.file); };
    auto through_bare = [&] { return put(bare.port(), bare_head, scratch.file); };
    // What a copy wrote goes before the other's turn, untimed.
    auto turn = [&](Timed& timed, const std::function<bool()>& copy) {
      const bool stored = timed.add(copy);
      state.PauseTiming();
      clear_received();
      state.ResumeTiming();
      return stored;
    };
    const bool ok = link_first ? turn(link_time, through_link) && turn(bare_time, through_bare)
                               : turn(bare_time, through_bare) && turn(link_time, through_link);
    if (!ok) return state.SkipWithError("an upload came short");
  }
  clear_received();
  state.counters["link GiB/s"] = double(turns) / link_time.seconds();
  state.counters["bare GiB/s"] = double(turns) / bare_time.seconds();
  state.counters["link/bare time"] = link_time.seconds() / bare_time.seconds();
  state.counters["link/bare CPU"] = link_time.cpu / bare_time.cpu;
}

BENCHMARK(BM_DownloadAgainstBareCopy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_UploadAgainstBareCopy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
