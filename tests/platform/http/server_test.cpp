// The HTTP core over real loopback HTTP, with the limits a second server would give it (smaller than the
// page server's everywhere), curl as the peer where a client plays it and raw connections where none
// does. The page server's tests (tests/platform/loopback) cover the same core under its own limits.
#include "platform/http/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iterator>
#include <set>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testing/descriptors.h"
#include "testing/http_peer.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::Peer;

constexpr std::size_t kBigBytes = std::size_t{32} << 20;  // more than the sockets between us hold
constexpr std::size_t kSmallLimit = 1000;                 // the body "/echo-small" takes
constexpr std::uint64_t kUploadLimit = std::uint64_t{1} << 30;  // the body "/upload" streams
constexpr std::size_t kPipedBytes = std::size_t{4} << 20;  // what "/piped" makes

// Bytes that tell where in a body they are: a piece of a body in the wrong place shows.
std::string pattern(std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// A file in memory that a body is poured into, and what it holds.
files::Descriptor memory_file() { return files::Descriptor(::memfd_create("poured", MFD_CLOEXEC)); }
std::string contents(int fd) {
  std::string out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  if (::pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) return "unreadable";
  return out;
}

// Reads up to `bytes` of `body` on a thread of its own, within the wait bound (appending them to `out`
// when given): how many came before the body ended, or the error it failed with.
Result<std::size_t> read_bytes(BodyStream& body, std::size_t bytes, std::string* out = nullptr) {
  return testing::get(std::async(std::launch::async, [&body, bytes, out]() -> Result<std::size_t> {
    std::vector<char> buffer(64 << 10);
    std::size_t got = 0;
    while (got < bytes) {
      auto n = body.read(std::span(buffer.data(), std::min(buffer.size(), bytes - got)));
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (out != nullptr) out->append(buffer.data(), *n);
      got += *n;
    }
    return got;
  }));
}

// Routes: "/hello"; "/echo" and "/echo-small" answer with the body they read (up to the default cap, and
// up to kSmallLimit); "/big" answers kBigBytes; "/wait" protects its connection and waits for the test
// to answer; "/long" is a long wait the test answers (429 past the caps), whose end without an answer
// the test hears (`gone_count`); "/upload" streams its body (up to kUploadLimit) to a thread that reads it in small pieces
// (borrowed in place with "?lend=1", poured into a file with "?pour=1")
// and answers "<bytes> <letters that were not 'a'>" or "failed: <why>" ("/upload-long": the same, for as
// long as the body keeps coming, cut once a request's deadline passes without a byte); "/echo-own" and
// "/upload-own" are "/echo-small" and "/upload" answering the body's refusals themselves, 200 "own
// <status>"; "/upload-kept" streams its body as "/upload-long" does and keeps the Upload for the test,
// which reads and answers it itself; "/stream?group=<g>" protects its connection and opens an
// event stream (503 past the budget); "/throw" throws; "/silent" answers nothing; "/file?more=<n>" pours
// the test's big file declaring n bytes more than it holds; "/piped?whole=<0|1>" pours kPipedBytes from
// a pipe a thread fills, then says whether it finished; "/endless" pours from a pipe a thread fills until
// nobody reads; anything else is 404.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    Limits given = limits;
    given.splice_streamed_bodies = splice;
    auto started = Server::start({.name = "test"}, [this](Exchange& exchange) { route(exchange); }, given, clock);
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }

  void route(Exchange& exchange) {
    const std::string_view path = exchange.path();
    auto echo = [](Exchange& read, std::string body) { read.respond(200, std::move(body), kPlainText); };
    if (path == "/hello") return exchange.respond(200, "hello", kPlainText);
    if (path == "/echo") return exchange.read_body(limits.max_body_bytes, echo);
    if (path == "/echo-small") return exchange.read_body(kSmallLimit, echo);
    auto own = [](Exchange& refused, int status) { refused.respond(200, fmt::format("own {}", status), kPlainText); };
    if (path == "/echo-own") return exchange.read_body(kSmallLimit, echo, own);
    if (path == "/big") return exchange.respond(200, std::string(kBigBytes, 'b'), "application/octet-stream");
    if (path == "/wait") {
      exchange.protect();
      std::lock_guard guard(mutex);
      held.push_back(exchange.await());
      return;
    }
    if (path == "/long") {
      exchange.protect();
      auto reply = exchange.await_long([this] { ++gone; });
      if (!reply) return exchange.refuse(429, "too many waits");
      std::lock_guard guard(mutex);
      held.push_back(*reply);
      return;
    }
    if (path == "/upload" || path == "/upload-long" || path == "/upload-own") {
      auto upload = path == "/upload"        ? exchange.stream_body(kUploadLimit)
                    : path == "/upload-long" ? exchange.stream_body(kUploadLimit, false, limits.request_deadline)
                                             : exchange.stream_body(kUploadLimit, false, {}, own);
      if (!upload) return;
      const bool lent = query_value(exchange.query(), "lend") == "1";
      const bool poured = query_value(exchange.query(), "pour") == "1";
      std::lock_guard guard(mutex);
      readers.emplace_back([this, lent, poured, upload = std::move(*upload)] {
        std::uint64_t bytes = 0;
        std::uint64_t odd = 0;
        std::array<char, 3000> buffer{};
        std::string outcome;
        files::Descriptor sink = poured ? memory_file() : files::Descriptor();
        for (;;) {
          Result<std::span<const char>> piece = std::span<const char>{};
          if (poured) {
            // What the pour wrote is read back from the file.
            if (auto n = upload.body->pour(sink.get(), buffer.size()); !n) {
              piece = fail(n.error());
            } else if (::pread(sink.get(), buffer.data(), *n, static_cast<off_t>(bytes)) != static_cast<ssize_t>(*n)) {
              piece = fail("unreadable");
            } else {
              piece = std::span<const char>(buffer.data(), *n);
            }
          } else if (lent) {
            piece = upload.body->lend(buffer.size());
          } else if (auto n = upload.body->read(buffer); n) {
            piece = std::span<const char>(buffer.data(), *n);
          } else {
            piece = fail(n.error());
          }
          if (!piece) {
            outcome = "failed: " + piece.error();
            break;
          }
          if (piece->empty()) {
            outcome = fmt::format("{} {}", bytes, odd);
            break;
          }
          bytes += piece->size();
          streamed += piece->size();
          odd += static_cast<std::uint64_t>(std::count_if(piece->begin(), piece->end(), [](char c) { return c != 'a'; }));
        }
        {
          std::lock_guard guard(mutex);
          outcomes.push_back(outcome);
        }
        upload.reply.send([outcome](Exchange& answered) { answered.respond(200, outcome, kPlainText); });
      });
      return;
    }
    if (path == "/upload-kept") {
      auto upload = exchange.stream_body(kUploadLimit, false, limits.request_deadline);
      if (!upload) return;
      std::lock_guard guard(mutex);
      kept.push_back(std::move(*upload));
      return;
    }
    if (path == "/stream") {
      exchange.protect();
      if (!exchange.open_stream(query_value(exchange.query(), "group"))) exchange.refuse(503, "too many streams");
      return;
    }
    if (path == "/file") {
      const int fd = ::open(big_file.c_str(), O_RDONLY | O_CLOEXEC);
      const auto more = std::stoull("0" + query_value(exchange.query(), "more"));
      return exchange.respond_poured(200, "application/octet-stream", {{"X-Kind", "file"}},
                                     {.source = files::Descriptor(fd), .length = kBigBytes + more});
    }
    if (path == "/piped" || path == "/endless") {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return exchange.refuse(500, "no pipe");
      const bool endless = path == "/endless";
      const bool whole = query_value(exchange.query(), "whole") == "1";
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard guard(mutex);
      writers.push_back(std::async(std::launch::async, [this, fd = ends[1], endless, done] {
        files::PipeGuard pipe_guard;
        const std::string piece = pattern(kPipedBytes / 64);
        std::size_t sent = 0;
        while (endless || sent < kPipedBytes) {
          if (!files::write_all(fd, piece)) break;
          sent += piece.size();
          endless_written.store(sent);
        }
        done->store(true);
        ::close(fd);
      }));
      return exchange.respond_poured(200, "application/octet-stream", {},
                                     {.source = files::Descriptor(ends[0]), .complete = [done, whole] {
                                        return done->load() && whole;
                                      }});
    }
    if (path == "/throw") throw std::runtime_error("secret detail of /home/someone/.config");
    if (path == "/silent") return;
    exchange.refuse(404, "not found");
  }

  void TearDown() override {
    server.reset();
    for (auto& reader : readers) reader.join();
    for (auto& writer : writers) testing::wait(writer);
  }

  std::size_t readers_count() {
    std::lock_guard guard(mutex);
    return readers.size();
  }

  std::vector<std::string> upload_outcomes() {
    std::lock_guard guard(mutex);
    return outcomes;
  }

  // The Upload "/upload-kept" kept, once there is one more than `before`.
  Upload take_kept(std::size_t before = 0) {
    testing::eventually([&] {
      std::lock_guard guard(mutex);
      return kept.size() > before;
    });
    std::lock_guard guard(mutex);
    return std::exchange(kept[before], Upload{});
  }

  // Returns once the server's thread has handled what was handed to it before the call (the core's
  // thread takes its work in order, and a new connection comes after it).
  void settle() {
    Peer barrier(server->port());
    barrier.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(barrier.response().first, 200);
  }

  std::size_t held_count() {
    std::lock_guard guard(mutex);
    return held.size();
  }

  void answer(std::size_t index, std::string text) {
    std::lock_guard guard(mutex);
    held.at(index).send([text](Exchange& exchange) { exchange.respond(200, text, kPlainText); });
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", server->port(), path); }

  // Runs curl with `args` (at most 30 seconds); what it writes with -w.
  std::string curl(std::vector<std::string> args) {
    const auto written = dir.path() / "curl.out";
    const int out = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "30", "-H", "Expect:"});
    const pid_t pid = testing::spawn_child({.argv = args, .environment = {"PATH=/usr/bin:/bin"}, .out_fd = out});
    ::close(out);
    EXPECT_EQ(testing::wait_child(pid, 60s), 0);
    return testing::read_file(written);
  }

  // A file in the test's folder holding `bytes` letters.
  std::string body_file(std::size_t bytes) {
    const auto path = dir.path() / fmt::format("body-{}", bytes);
    testing::write_file(path, std::string(bytes, 'a'));
    return path.string();
  }

  // Runs curl with `args`; its exit code.
  int curl_code(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "30"});
    const pid_t pid = testing::spawn_child({.argv = args, .environment = {"PATH=/usr/bin:/bin"}});
    const int status = testing::wait_child(pid, 60s);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A second server's limits: smaller than the page server's everywhere.
  const Limits limits{
      .max_header_bytes = 4096,
      .max_body_bytes = 64 << 10,
      .request_deadline = 5s,
      .answer_deadline = 30s,
      .max_connections = 8,
      .max_long_waits = 4,
      .max_long_waits_per_peer = 2,
      .max_streams = 3,
      .max_streams_per_group = 2,
      .max_stream_backlog_bytes = 64 << 10,
      .stream_keep_alive = 2s,
  };
  bool splice = true;  // a streamed body's window in a pipe of the system's (`Limits::splice_streamed_bodies`)
  testing::TempDir dir;
  clock::TestClock clock;
  std::mutex mutex;
  std::vector<Reply> held;  // guarded by `mutex`
  std::vector<Upload> kept;  // of "/upload-kept", guarded by `mutex`
  std::vector<std::thread> readers;      // of "/upload", guarded by `mutex`
  std::vector<std::string> outcomes;     // what they saw, guarded by `mutex`
  std::vector<std::future<void>> writers;  // guarded by `mutex`
  std::atomic<std::size_t> endless_written{0};
  std::atomic<int> gone{0};  // long waits that ended without their answer
  std::atomic<std::uint64_t> streamed{0};  // bytes the upload readers took, all together
  const std::filesystem::path big_file = [this] {
    const auto path = dir.path() / "big";
    testing::write_file(path, pattern(kBigBytes));
    return path;
  }();
  std::unique_ptr<Server> server;
};

// The streamed bodies' tests run with the window in a pipe of the system's and in the core's own memory
// (what the core falls back to when the system grants no pipe).
class HttpStreamedBodyTest : public HttpServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    splice = GetParam();
    start();
  }
};
INSTANTIATE_TEST_SUITE_P(Windows, HttpStreamedBodyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "InAPipe" : "InMemory"; });

// Requests follow one another on one connection while both sides keep it; not after an HTTP/1.0
// request, a failure, or a refusal that left a body unread.
TEST_F(HttpServerTest, KeepsAConnectionForTheNextRequestWhileItCan) {
  const std::string each = "%{http_code} %{num_connects}\\n";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string written;  // status and new connections of each transfer
  };
  const Case cases[] = {
      {"two requests", {url("/hello"), url("/hello")}, "200 1\n200 0\n"},
      {"bodies of both framings",
       {"--data-binary", "@" + body_file(5000), url("/echo"), "--next", "-o", "/dev/null", "-H", "Expect:", "-H",
        "Transfer-Encoding: chunked", "--data-binary", "@" + body_file(5000), "-w", each, url("/echo")},
       "200 1\n200 0\n"},
      {"HTTP/1.0", {"-0", url("/hello"), url("/hello")}, "200 1\n200 1\n"},
      {"a failure", {url("/throw"), url("/hello")}, "500 1\n200 1\n"},
      {"a refusal with its body unread",
       {"--data-binary", "@" + body_file(5000), url("/nowhere"), "--next", "-o", "/dev/null", "-w", each, url("/hello")},
       "404 1\n200 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-o", "/dev/null", "-o", "/dev/null", "-w", each};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(curl(args), c.written);
  }
}

// Each limit as this server was given it, at its edge and past it; a route's own body cap below the
// default holds too.
TEST_F(HttpServerTest, RefusesWhatPassesTheLimitsItIsGiven) {
  const std::size_t cap = limits.max_body_bytes;
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::size_t echoed = 0;  // letters the answer repeats
  };
  const std::string chunked = "Transfer-Encoding: chunked";
  const Case cases[] = {
      {"a header block within the cap", {"-H", "X-Filler: " + std::string(3500, 'a'), url("/hello")}, 200},
      {"a header block past the cap", {"-H", "X-Filler: " + std::string(4100, 'a'), url("/hello")}, 431},
      {"a body at the cap", {"--data-binary", "@" + body_file(cap), url("/echo")}, 200, cap},
      {"a body past the cap", {"--data-binary", "@" + body_file(cap + 1), url("/echo")}, 413},
      {"a chunked body at the cap", {"-H", chunked, "--data-binary", "@" + body_file(cap), url("/echo")}, 200, cap},
      {"a chunked body past the cap", {"-H", chunked, "--data-binary", "@" + body_file(cap + 1), url("/echo")}, 413},
      {"a body at the route's cap", {"--data-binary", "@" + body_file(kSmallLimit), url("/echo-small")}, 200,
       kSmallLimit},
      {"a body past the route's cap", {"--data-binary", "@" + body_file(kSmallLimit + 1), url("/echo-small")}, 413},
      {"a chunked body past the route's cap",
       {"-H", chunked, "--data-binary", "@" + body_file(kSmallLimit + 1), url("/echo-small")},
       413},
      {"a refused request with a body", {"--data-binary", "@" + body_file(cap / 2), url("/nowhere")}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = dir.path() / "answer";
    std::vector<std::string> args = {"-o", answer.string(), "-w", "%{http_code}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(curl(args), std::to_string(c.status));
    if (c.echoed > 0) {
      EXPECT_EQ(testing::read_file(answer), std::string(c.echoed, 'a'));
    }
  }

  // What no client sends.
  struct Raw {
    std::string what;
    std::string request;
    int status;
  };
  const Raw raw[] = {
      {"no HTTP at all", "NONSENSE\r\n\r\n", 400},
      {"a malformed length", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: many\r\n\r\n", 400},
      {"a header block that never ends",
       "GET /hello HTTP/1.1\r\nHost: a\r\n" + std::string(8000, 'x') + ": y\r\n", 431},
      {"a chunk that is no chunk", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const Raw& r : raw) {
    SCOPED_TRACE(r.what);
    Peer peer(server->port());
    peer.send(r.request);
    EXPECT_EQ(peer.response().first, r.status);
  }
}

// A streamed body comes whole and in order to its reader, whatever its size (an empty one, one past
// what the sockets hold at once, one far past the server's buffered cap); the connection then carries
// the next request. A chunked body, or one declared past the route's cap, is refused before it is read.
TEST_P(HttpStreamedBodyTest, AStreamedBodyReachesItsReaderWholeAndInOrder) {
  const std::string each = "%{http_code} %{num_connects}\\n";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string written;
  };
  const Case cases[] = {
      {"an empty body", {"-X", "PUT", url("/upload")}, "200 1\n"},
      {"a large body, then another request",
       {"-T", body_file(kBigBytes), url("/upload"), "--next", "-o", "/dev/null", "-w", each, url("/hello")},
       "200 1\n200 0\n"},
      {"a large body poured into a file", {"-T", body_file(kBigBytes), url("/upload?pour=1")}, "200 1\n"},
      {"a chunked body", {"-T", body_file(10), "-H", "Transfer-Encoding: chunked", url("/upload")}, "411 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-o", "/dev/null", "-w", each};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(curl(args), c.written);
  }
  EXPECT_EQ(upload_outcomes(),
            (std::vector<std::string>{"0 0", fmt::format("{} 0", kBigBytes), fmt::format("{} 0", kBigBytes)}));

  Peer too_long(server->port());
  too_long.send(fmt::format("PUT /upload HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", kUploadLimit + 1));
  EXPECT_EQ(too_long.response().first, 413);
  EXPECT_EQ(upload_outcomes().size(), 3u);
}

// A body several windows long, taken in pieces of odd sizes once the window is full (so that, in a ring,
// the next bytes go in at its beginning) and while the peer sends on, reaches its reader whole and in
// order, whether the reader copies the bytes out, borrows them, has them poured into a file, or mixes
// these. A piece lent stays as it was while the core fills the rest of the window around it.
TEST_P(HttpStreamedBodyTest, AStreamedBodyComesInOrderThroughEveryTurnOfItsWindow) {
  enum class Way { copy, lend, both, pour };
  const struct {
    std::string what;
    Way way;
  } ways[] = {{"copied out", Way::copy},
              {"lent", Way::lend},
              {"lent and copied out in turn", Way::both},
              {"lent, then poured into a file", Way::pour}};
  const std::string body = pattern(3 * kStreamWindow + 12345);
  const std::string request =
      fmt::format("PUT /upload-kept HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", body.size()) + body;
  std::size_t uploads = 0;
  for (const auto& w : ways) {
    SCOPED_TRACE(w.what);
    Peer sender(server->port());
    auto sent = std::async(std::launch::async, [&] { return sender.send(request); });
    Upload upload = take_kept(uploads++);
    testing::eventually([&] { return upload.body->available() == kStreamWindow; });
    const std::string got = testing::get(std::async(std::launch::async, [&] {
      constexpr std::array<std::size_t, 4> kSizes = {1, 4099, 70001, 300007};
      std::string out;
      std::vector<char> buffer(kSizes.back());
      if (w.way != Way::copy) {
        // The window's beginning, then the next piece, which gives the first back: the core reads on
        // into the room it made, and fills all of the window but the piece still lent.
        constexpr std::size_t kFirst = 600000;
        constexpr std::size_t kSecond = 300000;
        auto first = upload.body->lend(kFirst);
        EXPECT_EQ(first.value_or(std::span<const char>{}).size(), kFirst);
        if (first) out.append(first->data(), first->size());
        auto second = upload.body->lend(kSecond);
        EXPECT_EQ(second.value_or(std::span<const char>{}).size(), kSecond);
        if (second) {
          testing::eventually([&] { return upload.body->available() + second->size() == kStreamWindow; });
          EXPECT_TRUE(std::string_view(second->data(), second->size()) == std::string_view(body).substr(kFirst, kSecond))
              << "a lent piece was written over";
          out.append(second->data(), second->size());
        }
      }
      for (std::size_t turn = 0;; ++turn) {
        const std::size_t most = kSizes[turn % kSizes.size()];
        if (w.way == Way::pour) {
          files::Descriptor file = memory_file();
          for (std::size_t piece = turn;; ++piece) {
            auto n = upload.body->pour(file.get(), kSizes[piece % kSizes.size()]);
            if (!n || *n == 0) break;
          }
          out += contents(file.get());
          break;
        }
        if (w.way == Way::copy || (w.way == Way::both && turn % 2 == 1)) {
          auto n = upload.body->read(std::span(buffer.data(), most));
          if (!n || *n == 0) break;
          out.append(buffer.data(), *n);
          continue;
        }
        auto piece = upload.body->lend(most);
        if (!piece || piece->empty()) break;
        out.append(piece->data(), piece->size());
      }
      return out;
    }));
    EXPECT_EQ(testing::get(std::move(sent)), request.size());
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the body came out of order";
  }
}

// A body that stops before its declared length fails for its reader, which still answers: at once when
// the peer says it sends nothing more, at the request's deadline when it just stops (then its
// connection closes).
TEST_P(HttpStreamedBodyTest, AStreamedBodyShorterThanItsLengthFailsForItsReader) {
  const std::string head = "PUT /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n";
  for (const std::string_view way : {"", "?lend=1", "?pour=1"}) {
    SCOPED_TRACE(way);
    Peer ended(server->port());
    ended.send(fmt::format("PUT /upload{} HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n", way) +
               std::string(5000, 'a'));
    ended.end_sending();
    EXPECT_EQ(ended.response(), std::pair(200, std::string("failed: short")));
  }

  Peer stalled(server->port());
  stalled.send(head + std::string(70000, 'a'));
  testing::eventually([&] { return held_count() == 0 && readers_count() == 4; });
  clock.advance(limits.request_deadline + 1ms);
  EXPECT_TRUE(stalled.closed_by_server());
  testing::eventually([&] { return upload_outcomes().size() == 4; });
  EXPECT_EQ(upload_outcomes()[3], "failed: deadline");
}

// A body that may stall for a while takes as long as it keeps coming, many requests' deadlines; one
// whose sender stops is cut once that while passes with no byte, however short it was.
TEST_P(HttpStreamedBodyTest, AStreamedBodyThatKeepsComingTakesAsLongAsItNeeds) {
  const auto stall = limits.request_deadline;
  constexpr std::size_t kPieces = 12;
  constexpr std::size_t kPiece = 5000;
  const std::string head = fmt::format("PUT /upload-long HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", kPieces * kPiece);
  Peer slow(server->port());
  slow.send(head);
  testing::eventually([&] { return readers_count() == 1; });
  for (std::size_t i = 1; i <= kPieces; ++i) {
    // Each piece comes just short of the stall bound after the one before.
    clock.advance(stall - 1ms);
    slow.send(std::string(kPiece, 'a'));
    testing::eventually([&] { return streamed.load() == i * kPiece; });
  }
  EXPECT_EQ(slow.response(), std::pair(200, fmt::format("{} 0", kPieces * kPiece)));

  Peer stopped(server->port());
  stopped.send(head + std::string(kPiece, 'a'));
  testing::eventually([&] { return streamed.load() == (kPieces + 1) * kPiece; });
  clock.advance(stall + 1ms);
  EXPECT_TRUE(stopped.closed_by_server());
  testing::eventually([&] { return upload_outcomes().size() == 2; });
  EXPECT_EQ(upload_outcomes()[1], "failed: deadline");
}

// While the core does not read a body (its window is full and the reader is away, on a worker's queue
// say), the sender's silence is not counted: however long the reader takes, the body is not cut. The
// silence counts again from when the core reads on, and then cuts a sender that stops.
TEST_P(HttpStreamedBodyTest, ASilenceCountsOnlyWhileTheCoreReads) {
  const auto stall = limits.request_deadline;
  constexpr std::size_t kRest = 100'000;
  Peer sender(server->port());
  sender.send(fmt::format("PUT /upload-kept HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", kStreamWindow + 3 * kRest) +
              std::string(kStreamWindow, 'a'));
  Upload upload = take_kept();
  // The window is full: the core waits for its reader.
  testing::eventually([&] { return upload.body->available() == kStreamWindow; });
  clock.advance(stall * 4);
  EXPECT_EQ(read_bytes(*upload.body, kStreamWindow), kStreamWindow);
  // Reading on, the core takes what comes; short of the bound after the last piece nothing is cut.
  for (int piece = 0; piece < 2; ++piece) {
    sender.send(std::string(kRest, 'a'));
    EXPECT_EQ(read_bytes(*upload.body, kRest), kRest);
    clock.advance(stall - 1ms);
  }
  // A sender silent for the bound while the core reads is cut off.
  clock.advance(2ms);
  EXPECT_EQ(read_bytes(*upload.body, kRest), Result<std::size_t>(fail(BodyStream::kDeadline)));
  EXPECT_TRUE(sender.closed_by_server());
}

// A body its reader lets go unread is read no further, and its request waits for its answer as one whose
// body is in: the answer closes the connection (the rest of the body is unread), and no answer is a 504.
TEST_P(HttpStreamedBodyTest, ABodyItsReaderLetsGoStillGetsAnAnswer) {
  const std::string head = "PUT /upload-kept HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n";
  Peer answered(server->port());
  answered.send(head + std::string(5000, 'a'));
  Upload upload = take_kept();
  upload.body.reset();
  settle();
  // Time past the silence bound, short of the answer's: the request is still there for its answer.
  clock.advance(limits.request_deadline + 1ms);
  upload.reply.send([](Exchange& exchange) { exchange.respond(200, "answered", kPlainText); });
  EXPECT_EQ(answered.response(), std::pair(200, std::string("answered")));
  EXPECT_TRUE(answered.closed_by_server());

  Peer forgotten(server->port());
  forgotten.send(head + std::string(5000, 'a'));
  take_kept(1);  // body and Reply both let go
  settle();
  clock.advance(limits.answer_deadline + 1ms);
  EXPECT_EQ(forgotten.response().first, 504);
}

// A pour whose write fails says why, in the system's words, and loses only the bytes it was given: the
// rest of the body still comes whole and in order.
TEST_P(HttpStreamedBodyTest, APourWhoseWriteFailsSaysWhyAndLosesOnlyItsBytes) {
  const std::string body = pattern(200'000);
  Peer sender(server->port());
  sender.send(fmt::format("PUT /upload-kept HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", body.size()) + body);
  Upload upload = take_kept();
  testing::eventually([&] { return upload.body->available() == body.size(); });
  files::Descriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.is_open());
  EXPECT_EQ(upload.body->pour(full.get(), 1000), Result<std::size_t>(fail(files::os_error(ENOSPC))));
  files::Descriptor file = memory_file();
  for (;;) {
    auto n = upload.body->pour(file.get(), 70001);
    ASSERT_TRUE(n.has_value()) << n.error();
    if (*n == 0) break;
  }
  EXPECT_TRUE(contents(file.get()) == body.substr(1000)) << "the rest of the body came out of order";
}

// A body that comes in many small segments while its reader is away fills the window before its bytes
// do (a pipe counts its room in segments): the core waits for the reader as for a full window, and the
// body still comes whole and in order.
TEST_P(HttpStreamedBodyTest, ABodyInManySmallSegmentsComesWhole) {
  constexpr std::size_t kSegments = 2000;
  constexpr std::size_t kSegment = 100;
  const std::string body = pattern(kSegments * kSegment);
  Peer sender(server->port());
  sender.send(fmt::format("PUT /upload-kept HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", body.size()));
  Upload upload = take_kept();
  auto sent = std::async(std::launch::async, [&] {
    std::size_t out = 0;
    for (std::size_t i = 0; i < kSegments; ++i) out += sender.send(std::string_view(body).substr(i * kSegment, kSegment));
    return out;
  });
  // The reader comes once many segments are in (a pipe for this body has room for 64).
  testing::eventually([&] { return upload.body->available() >= 40 * kSegment; });
  std::string got;
  EXPECT_EQ(read_bytes(*upload.body, body.size(), &got), body.size());
  EXPECT_EQ(testing::get(std::move(sent)), body.size());
  EXPECT_TRUE(got == body) << "the body came out of order";
}

// A route may answer the core's refusals of a body itself: a body over its limit (declared, or found
// while it is read), a malformed one, one streamed without a declared length. Its answer is the one
// sent, and the connection closes after it, the body unread.
TEST_F(HttpServerTest, ARouteMayAnswerARefusedBodyItself) {
  const std::string chunked = "Transfer-Encoding: chunked";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string written;  // each answer, its status and its new connections
  };
  const std::string each = " %{http_code} %{num_connects}\\n";
  const Case cases[] = {
      {"a body within the limit", {"--data-binary", "@" + body_file(kSmallLimit), url("/echo-own")},
       std::string(kSmallLimit, 'a') + " 200 1\n"},
      {"a declared body past the limit", {"--data-binary", "@" + body_file(kSmallLimit + 1), url("/echo-own")},
       "own 413 200 1\n"},
      {"a chunked body past the limit",
       {"-H", chunked, "--data-binary", "@" + body_file(kSmallLimit + 1), url("/echo-own")}, "own 413 200 1\n"},
      {"a streamed body of no declared length", {"-T", body_file(10), "-H", chunked, url("/upload-own")},
       "own 411 200 1\n"},
      {"then another request, on a connection of its own",
       {"--data-binary", "@" + body_file(kSmallLimit + 1), url("/echo-own"), "--next", "-w", each, url("/hello")},
       "own 413 200 1\nhello 200 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-w", each};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(curl(args), c.written);
  }

  struct Raw {
    std::string what;
    std::string request;
    std::pair<int, std::string> answer;
  };
  const Raw raw[] = {
      {"a gigabyte declared and never sent",
       "POST /echo-own HTTP/1.1\r\nHost: a\r\nContent-Length: 1073741824\r\n\r\n", {200, "own 413"}},
      {"a gigabyte declared to stream, and never sent",
       fmt::format("PUT /upload-own HTTP/1.1\r\nHost: a\r\nContent-Length: {}\r\n\r\n", kUploadLimit + 1), {200, "own 413"}},
      {"a chunk that is no chunk",
       "POST /echo-own HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", {200, "own 400"}},
  };
  for (const Raw& r : raw) {
    SCOPED_TRACE(r.what);
    Peer peer(server->port());
    peer.send(r.request);
    EXPECT_EQ(peer.response(), r.answer);
    EXPECT_TRUE(peer.closed_by_server());
  }
  EXPECT_EQ(upload_outcomes(), std::vector<std::string>{});
}

// When every connection is protected, a new one waits for none of them: it is closed unanswered. Once a
// protected request is answered its connection waits idle, and a newcomer takes its place.
TEST_F(HttpServerTest, AFullServerMakesRoomOnlyFromConnectionsNotProtected) {
  std::vector<std::unique_ptr<Peer>> waiters;
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    waiters.push_back(std::make_unique<Peer>(server->port()));
    waiters.back()->send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
    testing::eventually([&] { return held_count() == i + 1; });
  }
  Peer turned_away(server->port());
  turned_away.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(turned_away.closed_by_server());
  EXPECT_EQ(turned_away.response().first, 0);

  answer(0, "done");
  EXPECT_EQ(waiters[0]->response(), std::pair(200, std::string("done")));
  EXPECT_EQ(curl({"-w", "%{http_code}", url("/hello")}), "hello200");
  EXPECT_TRUE(waiters[0]->closed_by_server());

  // The others are still waiting, and are answered.
  answer(3, "three");
  EXPECT_EQ(waiters[3]->response(), std::pair(200, std::string("three")));
  // An answer given once the server is gone goes nowhere.
  server.reset();
  answer(5, "too late");
  EXPECT_TRUE(waiters[5]->closed_by_server());
}

// A peer that asks for a large answer and does not read it is closed once the request's deadline passes.
TEST_F(HttpServerTest, AReaderTooSlowForItsAnswerIsCutOffAtTheDeadline) {
  Peer peer(server->port());
  peer.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  // The answer is being written: its head is in.
  peer.read_until([](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; });
  clock.advance(limits.request_deadline + 1ms);
  EXPECT_TRUE(peer.closed_by_server());
  EXPECT_LT(peer.read_until([](const std::string&) { return true; }).size(), kBigBytes);
}

// An idle stream hears a keep-alive line; one that stops reading is closed once its backlog passes the
// bound; the streams' budget and each group's cap are this server's.
TEST_F(HttpServerTest, StreamsKeepAliveAndAreBoundedByThisServersLimits) {
  auto open = [&](std::string_view group) {
    auto peer = std::make_unique<Peer>(server->port());
    peer->send(fmt::format("GET /stream?group={} HTTP/1.1\r\nHost: a\r\n\r\n", group));
    return peer;
  };
  auto heard = [](Peer& peer, std::string_view text) {
    return peer.read_until([&](const std::string& in) { return in.find(text) != std::string::npos; })
               .find(text) != std::string::npos;
  };

  auto quiet = open("a");
  ASSERT_TRUE(heard(*quiet, "retry: 1000\n\n"));
  // The stream's first lines may reach the peer before the server has set the keep-alive's deadline after
  // writing them, so time moves on until the line comes (each step shorter than the write's deadline).
  bool kept_alive = false;
  for (int step = 0; step < 5 && !kept_alive; ++step) {
    clock.advance(limits.stream_keep_alive);
    kept_alive = quiet->read_until([](const std::string& in) { return in.find(": keep-alive\n\n") != std::string::npos; },
                                   std::chrono::seconds(2))
                     .find(": keep-alive\n\n") != std::string::npos;
  }
  EXPECT_TRUE(kept_alive);

  // It stops reading: far more than the sockets between us hold is sent to it.
  const std::string event = "event: fill\ndata: " + std::string(16 << 10, 'e') + "\n\n";
  for (int i = 0; i < 2048; ++i) server->push("a", event);
  testing::eventually([&] { return server->stream_count("a") == 0; });
  EXPECT_TRUE(quiet->closed_by_server());

  auto b1 = open("b");
  auto b2 = open("b");
  auto c1 = open("c");
  for (auto* peer : {b1.get(), b2.get(), c1.get()}) ASSERT_TRUE(heard(*peer, "retry: 1000\n\n"));
  EXPECT_EQ(server->stream_count(std::nullopt), limits.max_streams);
  auto d1 = open("d");
  EXPECT_EQ(d1->response(), std::pair(503, std::string("too many streams")));
  auto b3 = open("b");
  ASSERT_TRUE(heard(*b3, "retry: 1000\n\n"));
  EXPECT_TRUE(b1->closed_by_server());
  server->push("b", "event: hi\ndata: 1\n\n");
  EXPECT_TRUE(heard(*b3, "event: hi\ndata: 1\n\n"));
  EXPECT_TRUE(heard(*b2, "event: hi\ndata: 1\n\n"));
  EXPECT_EQ(server->stream_count("b"), limits.max_streams_per_group);
}

// A failing route answers a fixed text, never what went wrong; so does one that forgets to answer.
TEST_F(HttpServerTest, ARouteThatFailsOrAnswersNothingGetsAFixedText) {
  for (const char* path : {"/throw", "/silent"}) {
    SCOPED_TRACE(path);
    const auto answer = dir.path() / "answer";
    EXPECT_EQ(curl({"-o", answer.string(), "-w", "%{http_code}", url(path)}), "500");
    EXPECT_EQ(testing::read_file(answer), "internal error");
  }
}

// A body's framing is taken only when it is plain: a Transfer-Encoding that is not exactly "chunked", or
// one beside a length, is refused at once and the connection closed, without waiting for a body whose
// end the peer and the server could see in different places. With curl, and raw where curl tidies up.
TEST_F(HttpServerTest, ABodyOfUncertainFramingIsRefusedAtOnce) {
  const std::string body = body_file(10);
  struct Case {
    std::string coding;
    std::string status;
  };
  const Case cases[] = {
      {"chunked", "200"},           {"identity", "400"},          {"gzip", "400"},
      {"chunked, identity", "400"}, {"identity, chunked", "400"}, {"xchunked", "400"}, {"chunked;q=1", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Transfer-Encoding: " + c.coding, "--data-binary",
                    "@" + body, url("/echo")}),
              c.status);
  }

  struct Raw {
    std::string what;
    std::string head;
    int status;
  };
  const Raw raw[] = {
      {"identity", "Transfer-Encoding: identity\r\n", 400},
      {"gzip", "Transfer-Encoding: gzip\r\n", 400},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"chunked alone", "Transfer-Encoding: chunked\r\n", 200},
  };
  for (const Raw& r : raw) {
    SCOPED_TRACE(r.what);
    Peer peer(server->port());
    // The body's first chunk comes; the rest never does. Time does not move: an answer must not wait.
    peer.send("POST /echo HTTP/1.1\r\nHost: a\r\n" + r.head + "\r\n5\r\nhello\r\n" +
              (r.status == 200 ? "0\r\n\r\n" : ""));
    EXPECT_EQ(peer.response().first, r.status);
    if (r.status == 400) {
      EXPECT_TRUE(peer.closed_by_server());
    }
  }
}

// A waiting request whose peer closes its end frees its place at once: a full server of protected
// waits takes a new connection as soon as one of them is given up. Long waits are capped per peer and in
// all, below the connections' cap; a long wait given up ends its route's wait ("gone"), and one answered
// does not. What a waiting peer sends meanwhile (its next request) is kept for after the answer.
TEST_F(HttpServerTest, AGivenUpWaitFreesItsPlaceAndLongWaitsKeepToTheirCaps) {
  std::vector<std::unique_ptr<Peer>> waiters;
  for (std::size_t i = 0; i < limits.max_connections; ++i) {
    waiters.push_back(std::make_unique<Peer>(server->port()));
    waiters.back()->send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
    testing::eventually([&] { return held_count() == i + 1; });
  }
  for (int given_up : {2, 5}) {
    waiters[given_up].reset();
    // The place is free without time moving: a new peer is answered.
    testing::eventually([&] { return curl({"-w", "%{http_code}", url("/hello")}) == "hello200"; });
  }
  answer(0, "still there");
  EXPECT_EQ(waiters[0]->response(), std::pair(200, std::string("still there")));
  waiters.clear();
  testing::eventually([&] { return curl({"-w", "%{http_code}", url("/hello")}) == "hello200"; });

  // Long waits: two per peer, four in all; each refusal is answered at once.
  struct Case {
    const char* source;
    int refused;  // 429 when refused, 0 when it waits
  };
  const Case cases[] = {{"127.0.0.11", 0}, {"127.0.0.11", 0}, {"127.0.0.11", 429}, {"127.0.0.12", 0},
                        {"127.0.0.13", 0}, {"127.0.0.14", 429}};
  std::vector<std::unique_ptr<Peer>> longs;
  std::size_t waiting = held_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    longs.push_back(std::make_unique<Peer>(server->port(), c.source));
    longs.back()->send("GET /long HTTP/1.1\r\nHost: a\r\n\r\n");
    if (c.refused != 0) {
      EXPECT_EQ(longs.back()->response(), std::pair(429, std::string("too many waits")));
    } else {
      testing::eventually([&] { return held_count() == waiting + 1; });
      waiting = held_count();
    }
  }
  // One given up: it is gone for the route, and its peer may wait again.
  longs[0].reset();
  testing::eventually([&] { return gone.load() == 1; });
  Peer again(server->port(), "127.0.0.11");
  again.send("GET /long HTTP/1.1\r\nHost: a\r\n\r\n");
  testing::eventually([&] { return held_count() == waiting + 1; });
  // One answered is no loss; its next request, sent while it waited, is answered after it.
  longs[3]->send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
  answer(held_count() - 3, "answered");  // 127.0.0.12's
  EXPECT_EQ(longs[3]->response(), std::pair(200, std::string("answered")));
  EXPECT_EQ(longs[3]->response(), std::pair(200, std::string("hello")));
  // A wait past the answer's deadline ends with its 504, and is gone for the route.
  clock.advance(limits.answer_deadline + 1ms);
  EXPECT_EQ(again.response().first, 504);
  testing::eventually([&] { return gone.load() == 4; });  // again, 127.0.0.11's second, 127.0.0.13's
}

// A waiting peer that sends more than a header block's worth meanwhile is still watched: its close frees
// its place and ends its wait at once; one that stays gets its answer, and then its connection ends (what
// it sent past what is kept is gone); one that sends more than a body's worth is cut off at once.
TEST_F(HttpServerTest, AWaitingPeerThatSendsMuchIsStillWatched) {
  const std::string wait = "GET /long HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string more(limits.max_header_bytes + 5000, 'x');
  auto waiting = [&](const char* source) {
    auto peer = std::make_unique<Peer>(server->port(), source);
    const std::size_t before = held_count();
    peer->send(wait);
    testing::eventually([&] { return held_count() == before + 1; });
    return peer;
  };
  auto leaving = waiting("127.0.0.21");
  auto staying = waiting("127.0.0.21");
  const std::size_t staying_at = held_count() - 1;
  leaving->send(more);
  leaving.reset();
  // Time does not move: the close is seen, and the address may wait again (two per peer).
  testing::eventually([&] { return gone.load() == 1; });
  auto again = waiting("127.0.0.21");

  staying->send(more);
  answer(staying_at, "answered");
  EXPECT_EQ(staying->response(), std::pair(200, std::string("answered")));
  EXPECT_TRUE(staying->closed_by_server());

  auto flooding = waiting("127.0.0.22");
  flooding->send(std::string(limits.max_header_bytes + limits.max_body_bytes + 5000, 'x'));
  EXPECT_TRUE(flooding->closed_by_server());
  testing::eventually([&] { return gone.load() == 2; });
}

// A server may word the core's own refusals for peers that read its answers in a form of their own:
// each with the core's status, the connection closed after it where the request cannot be followed.
TEST_F(HttpServerTest, TheCoresOwnRefusalsTakeTheServersWording) {
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"a coding other than chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400, "bad request"},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400, "bad request"},
      {"a length that is no number", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", 400, "bad request"},
      {"an unreadable request line", "GET  /hello  HTTP/1.1\r\nHost: a\r\n\r\n", 400, "bad request"},
      {"HTTP/2.0", "GET /hello HTTP/2.0\r\nHost: a\r\n\r\n", 400, "bad request"},
      {"a chunked body of HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400,
       "bad request"},
      {"a header block past the cap", "GET /hello HTTP/1.1\r\nHost: a\r\nX-Filler: " + std::string(5000, 'a') + "\r\n\r\n", 431,
       "header too large"},
      {"a body past the cap", "POST /echo-small HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n", 413, "body too large"},
      {"a failing route", "GET /throw HTTP/1.1\r\nHost: a\r\n\r\n", 500, "internal error"},
  };
  auto ask = [&](const Case& c) {
    Peer peer(server->port());
    peer.send(c.request);
    const auto answer = peer.response();
    EXPECT_TRUE(peer.closed_by_server());
    return answer;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c), std::pair(c.status, c.text));
  }

  server.reset();
  http::Setup worded{.name = "worded"};
  worded.refusal = [](int status, std::string_view text) {
    return Refusal{fmt::format(R"({{"error":"{}","status":{}}})", text, status), "application/json"};
  };
  auto started = Server::start(worded, [this](Exchange& exchange) { route(exchange); }, limits, clock);
  ASSERT_TRUE(started.has_value()) << started.error();
  server = std::move(*started);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ask(c), std::pair(c.status, fmt::format(R"({{"error":"{}","status":{}}})", c.text, c.status)));
  }
  // A route's own answers keep their own wording.
  EXPECT_EQ(curl({"-w", " %{http_code} %{content_type}", url("/nowhere")}), "not found 404 text/plain; charset=utf-8");
}

// A server listens where it is told, and says so when it cannot.
// A poured body arrives whole with its framing (a file with its length, a pipe in chunks); one that
// cannot be finished (a file shorter than it said, a producer that failed) ends as an error the client
// reports, never as a short body that looks whole.
TEST_F(HttpServerTest, APouredBodyArrivesWholeOrEndsAsAnError) {
  struct Case {
    std::string what;
    std::string path;
    int code;               // curl's exit code: 0, or 18 ("transfer closed with data remaining")
    std::string expected;   // the body, when whole
    std::string framing;    // a line of the head
  };
  const Case cases[] = {
      {"a file", "/file", 0, pattern(kBigBytes), fmt::format("Content-Length: {}", kBigBytes)},
      {"a file that ends before its length", "/file?more=10", 18, "", ""},
      {"a pipe whose producer finished", "/piped?whole=1", 0, pattern(kPipedBytes / 64), "Transfer-Encoding: chunked"},
      {"a pipe whose producer failed", "/piped?whole=0", 18, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto body = dir.path() / "poured";
    const auto head = dir.path() / "head";
    EXPECT_EQ(curl_code({"-D", head.string(), "-o", body.string(), url(c.path)}), c.code);
    if (c.code != 0) continue;
    const std::string got = testing::read_file(body);
    if (c.path == "/file") {
      EXPECT_TRUE(got == c.expected) << got.size() << " bytes";
    } else {
      ASSERT_EQ(got.size(), kPipedBytes);
      for (std::size_t at = 0; at < got.size(); at += c.expected.size()) {
        ASSERT_TRUE(got.compare(at, c.expected.size(), c.expected) == 0) << "at " << at;
      }
    }
    const std::string head_text = testing::read_file(head);
    EXPECT_NE(head_text.find(c.framing), std::string::npos) << head_text;
    EXPECT_NE(head_text.find("X-Content-Type-Options: nosniff"), std::string::npos) << head_text;
  }
  // The next request on a connection after a whole poured body.
  EXPECT_EQ(curl({"-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n", url("/piped?whole=1"),
                  url("/hello")}),
            "200 1\n200 0\n");
  // HTTP/1.0 knows no chunks: a body of undeclared length is refused rather than ended by the close.
  EXPECT_EQ(curl({"-0", "-o", "/dev/null", "-w", "%{http_code}", url("/piped?whole=1")}), "505");
}

// A peer that stops reading holds the producer back: the core takes no more than a piece at a time from
// the pipe, so the producer is stopped by the full pipe rather than the core buffering for it, and once
// the deadline passes the connection closes and the producer hears that nobody reads.
TEST_F(HttpServerTest, APeerThatStopsReadingHoldsThePouredBodyBack) {
  Peer peer(server->port());
  peer.send("GET /endless HTTP/1.1\r\nHost: a\r\n\r\n");
  peer.read_until([](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; });
  std::future<void>* writer = nullptr;
  {
    std::lock_guard guard(mutex);
    ASSERT_EQ(writers.size(), 1u);
    writer = &writers[0];
  }
  // Each move of the clock passes the deadline of the write in progress; while the socket still takes
  // bytes a new one follows, and once it is full the connection closes.
  testing::eventually([&] {
    clock.advance(limits.request_deadline + 1ms);
    return writer->wait_for(0s) == std::future_status::ready;
  });
  // The sockets' buffers and the pipe hold a few MiB between them; the core held no more than a piece.
  EXPECT_LT(endless_written.load(), std::size_t{64} << 20);
  EXPECT_TRUE(peer.closed_by_server());
}

// Whatever the process starts while the server runs (a library's helper that inherits every
// descriptor not marked close-on-exec, as a web view's page process does) holds none of the server's
// sockets: once the server is gone, its port refuses connections at once, the helper still running.
TEST_F(HttpServerTest, AProgramStartedMeanwhileHoldsNoneOfItsSockets) {
  const std::uint16_t port = server->port();
  Peer idle(port);
  Peer waiting(port);
  waiting.send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
  Peer streaming(port);
  streaming.send("GET /stream?group=a HTTP/1.1\r\nHost: a\r\n\r\n");
  testing::eventually([&] { return held_count() == 1 && server->stream_count("a") == 1; });
  // The listener and the accepted connections as the system lists them: every one close-on-exec.
  std::vector<std::string> open_across_exec;
  std::size_t sockets = 0;
  for (const testing::OpenDescriptor& descriptor : testing::open_descriptors(::getpid())) {
    if (!descriptor.target.starts_with("socket:")) continue;
    ++sockets;
    if (!descriptor.close_on_exec) open_across_exec.push_back(std::to_string(descriptor.fd));
  }
  EXPECT_GE(sockets, 7u);  // the listener, three connections and the peers' own ends
  EXPECT_EQ(open_across_exec, std::vector<std::string>{});

  const pid_t helper = testing::spawn_child({.argv = {"/bin/sleep", "600"}});
  ASSERT_GT(helper, 0);
  const std::set<std::uint64_t> ours = testing::socket_inodes(::getpid());
  std::vector<std::uint64_t> shared;
  std::ranges::set_intersection(testing::socket_inodes(helper), ours, std::back_inserter(shared));
  EXPECT_EQ(shared, std::vector<std::uint64_t>{});

  server.reset();
  EXPECT_FALSE(Peer(port).connected()) << "the port still takes connections";
  EXPECT_TRUE(idle.closed_by_server(5s));
  ::kill(helper, SIGKILL);
  (void)testing::wait_child(helper);
}

TEST(HttpServerStart, ListensOnTheAddressItIsGivenOrSaysWhyNot) {
  clock::TestClock clock;
  auto hello = [](Exchange& exchange) { exchange.respond(200, "hello", kPlainText); };
  auto first = Server::start({.name = "first"}, hello, {}, clock);
  ASSERT_TRUE(first.has_value()) << first.error();

  struct Case {
    http::Setup setup;
    std::string error;
  };
  for (const Case& c : {Case{{.name = "phone", .address = "not-an-address"}, "phone server: cannot listen on not-an-address"},
                        Case{{.name = "phone", .port = (*first)->port()}, "phone server: cannot listen on 127.0.0.1"}}) {
    auto refused = Server::start(c.setup, hello, {}, clock);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
  }

  Peer peer((*first)->port());
  peer.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(peer.response(), std::pair(200, std::string("hello")));
}

}  // namespace
}  // namespace quimbly::platform::http
