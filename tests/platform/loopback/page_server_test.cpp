// The pages' loopback bridge over real HTTP.
#include "platform/loopback/page_server.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/clock.h"
#include "platform/pages.h"
#include "testing/http_peer.h"
#include "testing/wait.h"

namespace quimbly::platform::loopback {
namespace {

using namespace std::chrono_literals;
using testing::Peer;

// A host that answers "echo" with its arguments, fails "boom", keeps the answer of "hang" and "hang_late"
// for the test to give, answers "take" with the length of its text "x", throws on "throw", knows no
// other name, and records what ran and which page events arrived. A page event named "throw" throws
// too. Its windows are "pet", "bubble", "later" and "w0" to "w39". A call of "take" may carry
// kTakeBytes, and "hang_late" may answer late.
constexpr std::size_t kTakeBytes = std::size_t{8} << 20;

struct Host {
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<PageEvent> events;
  std::vector<Answer> held;
  std::set<std::string, std::less<>> windows = [] {
    std::set<std::string, std::less<>> labels{"pet", "bubble", "later"};
    for (int i = 0; i < 40; ++i) labels.insert(fmt::format("w{}", i));
    return labels;
  }();

  PageServer::Hooks hooks() {
    return {
        [this](Invocation call) {
          ++calls;
          if (call.command == "hang" || call.command == "hang_late") {
            std::lock_guard guard(mutex);
            held.push_back(std::move(call.answer));
          } else if (call.command == "throw") {
            throw std::runtime_error("secret detail of /home/someone/.config");
          } else if (call.command == "echo") {
            json::Record value;
            value["args"] = call.args;
            value["window"] = call.window;
            call.answer.succeed(value);
          } else if (call.command == "boom") {
            call.answer.fail("it broke");
          } else if (call.command == "take") {
            call.answer.succeed(json::Record(call.args.value("x", std::string()).size()));
          } else {
            call.answer.fail("Command " + call.command + " not found");
          }
        },
        [this](PageEvent event) {
          if (event.event == "throw") throw std::runtime_error("secret detail of /home/someone/.config");
          std::lock_guard guard(mutex);
          events.push_back(std::move(event));
        },
        [this](std::string_view label) { return windows.contains(label); },
        [this](std::string name, FileAnswer answer) {
          {
            std::lock_guard guard(mutex);
            files_asked.push_back(name);
          }
          if (name == "pet-sheet") return answer(PageFile{std::string("RIFF\0webp", 9), "image/webp"});
          answer(fail("no page file {}", name));
        },
        [](std::string_view command) {
          if (command == "take") return CallBounds{.max_body_bytes = kTakeBytes};
          if (command == "hang_late") return CallBounds{.answers_late = true};
          return CallBounds{};
        },
    };
  }

  std::vector<std::string> files_asked;  // guarded by `mutex`
};

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PageServer::start(host.hooks(), limits, clock);
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
  }

  httplib::Headers headers(std::string window = "pet") const {
    return {{"X-Quimbly-Secret", server->secret()}, {"X-Quimbly-Window", window}};
  }

  httplib::Result invoke(const std::string& body, const httplib::Headers& h) {
    return client->Post("/ipc/invoke", h, body, "application/json");
  }

  std::size_t held_count() {
    std::lock_guard guard(host.mutex);
    return host.held.size();
  }

  clock::TestClock clock;
  const PageServer::Limits limits;
  Host host;
  std::unique_ptr<PageServer> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(PageServerTest, CarriesACommandAndItsAnswer) {
  auto reply = invoke(R"({"command": "echo", "args": {"size": 160}})", headers("quimbly"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(*json::parse(reply->body), (json::Value{{"ok", {{"args", {{"size", 160}}}, {"window", "quimbly"}}}}));
  EXPECT_TRUE(reply->get_header_value("Access-Control-Allow-Origin").empty());

  auto failure = invoke(R"({"command": "boom", "args": {}})", headers());
  EXPECT_EQ(*json::parse(failure->body), (json::Value{{"error", "it broke"}}));

  auto unknown = invoke(R"({"command": "nope"})", headers());
  EXPECT_EQ(*json::parse(unknown->body), (json::Value{{"error", "Command nope not found"}}));
}

// A page file goes to a page that holds the secret, byte for byte with its type; no other is asked for.
TEST_F(PageServerTest, ServesPageFilesToPagesHoldingTheSecret) {
  const std::string secret = "secret=" + server->secret();
  struct Case {
    std::string target;
    int status;
    std::string body;
    bool asked;
  };
  for (const Case& c : {Case{"/files/pet-sheet?version=1&" + secret, 200, std::string("RIFF\0webp", 9), true},
                        Case{"/files/pet-sheet", 403, "", false},
                        Case{"/files/pet-sheet?secret=wrong", 403, "", false},
                        Case{"/files/other?" + secret, 404, "", true}}) {
    SCOPED_TRACE(c.target);
    auto reply = client->Get(c.target);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->body, c.body);
      EXPECT_EQ(reply->get_header_value("Content-Type"), "image/webp");
      EXPECT_EQ(reply->get_header_value("Content-Security-Policy"), kPageSecurityPolicy);
    }
  }
  std::lock_guard guard(host.mutex);
  EXPECT_EQ(host.files_asked, (std::vector<std::string>{"pet-sheet", "other"}));
}

TEST_F(PageServerTest, RefusesCallsWithoutTheSecretBeforeAnythingRuns) {
  httplib::Headers missing = {{"X-Quimbly-Window", "pet"}};
  httplib::Headers wrong = {{"X-Quimbly-Secret", std::string(server->secret().size(), 'x')}, {"X-Quimbly-Window", "pet"}};
  httplib::Headers prefix = {{"X-Quimbly-Secret", server->secret().substr(0, 8)}, {"X-Quimbly-Window", "pet"}};
  for (const auto& h : {missing, wrong, prefix}) {
    EXPECT_EQ(invoke(R"({"command": "echo"})", h)->status, 403);
    EXPECT_EQ(client->Post("/ipc/emit", h, R"({"event": "x"})", "application/json")->status, 403);
  }
  EXPECT_EQ(client->Get("/ipc/events?window=pet&secret=wrong")->status, 403);
  EXPECT_EQ(host.calls.load(), 0);
  EXPECT_TRUE(host.events.empty());
}

TEST_F(PageServerTest, RefusesForeignHostsOversizedBodiesAndMalformedJson) {
  auto h = headers();
  h.emplace("Host", "evil.example:" + std::to_string(server->port()));
  EXPECT_EQ(invoke(R"({"command": "echo"})", h)->status, 403);
  EXPECT_EQ(client->Get("/pet.html", {{"Host", "evil.example"}})->status, 403);

  std::string big = R"({"command": "echo", "args": {"x": ")" + std::string(1 << 20, 'a') + "\"}}";
  EXPECT_EQ(invoke(big, headers())->status, 413);

  for (const char* body : {"{", "[]", R"({"args": {}})", R"({"command": 5})", R"({"command": "echo", "args": [1]})"}) {
    EXPECT_EQ(invoke(body, headers())->status, 400) << body;
  }
  EXPECT_EQ(invoke(R"({"command": "echo"})", {{"X-Quimbly-Secret", server->secret()}})->status, 400);
  EXPECT_EQ(host.calls.load(), 0);
}

TEST_F(PageServerTest, RefusesBodiesTheReaderCannotHoldWithoutRunningAnything) {
  const std::string deep = std::string(400000, '[') + std::string(400000, ']');
  const std::string calls[] = {
      R"({"command": "echo", "args": {"a": )" + deep + "}}",
      R"({"command": "echo", "args": {"size": 1e400}})",
      R"({"command": "echo", "args": {"size": -1e400}})",
      R"({"command": "echo", "args": {"size": 1)" + std::string(400, '0') + "}}",
  };
  for (const auto& body : calls) {
    auto reply = invoke(body, headers());
    ASSERT_TRUE(reply) << body.substr(0, 40);
    EXPECT_EQ(reply->status, 400) << body.substr(0, 40);
  }
  auto emitted = client->Post("/ipc/emit", headers(), R"({"event": "x", "payload": )" + deep + "}", "application/json");
  ASSERT_TRUE(emitted);
  EXPECT_EQ(emitted->status, 400);
  EXPECT_EQ(host.calls.load(), 0);
  EXPECT_TRUE(host.events.empty());
}

TEST_F(PageServerTest, ServesThePackedPagesToAnyoneOnTheMachine) {
  // Each kind of window's page, the root being the Quimbly window's.
  for (const char* page : {"/", "/quimbly.html", "/pet.html", "/plain.html"}) {
    auto served = client->Get(page);
    ASSERT_TRUE(served) << page;
    EXPECT_EQ(served->status, 200) << page;
    EXPECT_EQ(served->get_header_value("Content-Type"), "text/html; charset=utf-8") << page;
    // Held to the same policy as the desktop's web views: nothing but the program's own files.
    EXPECT_EQ(served->get_header_value("Content-Security-Policy"), kPageSecurityPolicy) << page;
  }
  EXPECT_EQ(client->Get("/assets/bridge.js")->get_header_value("Content-Security-Policy"), kPageSecurityPolicy);
  EXPECT_EQ(client->Get("/")->body, client->Get("/quimbly.html")->body);
  EXPECT_EQ(client->Get("/assets/bridge.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(client->Get("/assets/../quimbly.html")->status, 404);
  EXPECT_EQ(client->Get("/missing.html")->status, 404);
  EXPECT_EQ(client->Get("/.html")->status, 404);
  EXPECT_EQ(client->Get("/assets/missing.js")->status, 404);
  // The pages' texts, and nothing else of the packed files through that door.
  auto english = client->Get("/locales/en.json");
  ASSERT_TRUE(english);
  EXPECT_EQ(english->status, 200);
  EXPECT_EQ(english->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ((*json::parse(english->body))["app.name"], "Quimbly");
  EXPECT_EQ(client->Get("/locales/registry.json")->status, 200);
  EXPECT_EQ(client->Get("/locales/../../frontend/quimbly.html")->status, 404);
  EXPECT_EQ(client->Get("/locales/")->status, 404);
  // The model services' catalogue, and no other packed file of the program.
  auto services = client->Get("/companion/services.json");
  ASSERT_TRUE(services);
  EXPECT_EQ(services->status, 200);
  EXPECT_TRUE((*json::parse(services->body)).contains("deepseek"));
  EXPECT_EQ(client->Get("/companion/settings.json")->status, 404);
  EXPECT_EQ(client->Get("/resources/companion/services.json")->status, 404);
  EXPECT_EQ(server->page_url("pet", "pet.html"),
            "http://127.0.0.1:" + std::to_string(server->port()) + "/pet.html#window=pet&secret=" + server->secret());
}

TEST_F(PageServerTest, PageEventsReachTheCoreWithTheSendingWindow) {
  auto reply = client->Post("/ipc/emit", headers("bubble"), R"({"event": "bubble-ready", "payload": {"a": 1}})",
                            "application/json");
  EXPECT_EQ(reply->status, 204);
  std::lock_guard guard(host.mutex);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].label, "bubble");
  EXPECT_EQ(host.events[0].event, "bubble-ready");
  EXPECT_EQ(host.events[0].payload, (json::Value{{"a", 1}}));
}

// Reads one window's event stream on a thread until `count` events arrived.
struct Listener {
  std::mutex mutex;
  std::string received;
  testing::Thread thread;

  Listener(PageServer& server, const std::string& label, int count) {
    thread = testing::Thread([this, &server, label, count] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(std::chrono::seconds(30));
      int seen = 0;
      client.Get(("/ipc/events?window=" + label + "&secret=" + server.secret()).c_str(),
                 [&](const char* data, std::size_t length) {
                   std::lock_guard guard(mutex);
                   received.append(data, length);
                   seen = 0;
                   for (std::size_t at = 0; (at = received.find("event: ", at)) != std::string::npos; ++at) ++seen;
                   return seen < count;
                 });
    });
  }
};

TEST_F(PageServerTest, EventsReachTheirWindowAndNotOthers) {
  Listener pet(*server, "pet", 2);
  Listener bubble(*server, "bubble", 1);
  testing::eventually([&] { return server->stream_count("pet") >= 1 && server->stream_count("bubble") >= 1; });

  json::Record only_pet;
  only_pet["n"] = 1;
  server->deliver("pet", "just-pet", only_pet);
  json::Record everyone;
  everyone["n"] = 2;
  server->deliver(std::nullopt, "library-changed", everyone);

  pet.thread.join();
  bubble.thread.join();
  EXPECT_NE(pet.received.find("event: just-pet\ndata: {\"n\":1}\n\n"), std::string::npos) << pet.received;
  EXPECT_NE(pet.received.find("event: library-changed\ndata: {\"n\":2}\n\n"), std::string::npos);
  EXPECT_EQ(bubble.received.find("just-pet"), std::string::npos) << bubble.received;
  EXPECT_NE(bubble.received.find("event: library-changed"), std::string::npos);
}

// ---- Peers that are no browser ----------------------------------------------------------------------

std::string invoke_request(std::string_view secret, std::string_view body) {
  return fmt::format(
      "POST /ipc/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quimbly-Secret: {}\r\nX-Quimbly-Window: pet\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      secret, body.size(), body);
}

// The header block of a call of `command` whose body is `framing` ("Content-Length: n" or
// "Transfer-Encoding: chunked"), the command named in X-Quimbly-Command when `named`.
std::string invoke_head(std::string_view secret, std::string_view command, bool named, std::string_view framing) {
  return fmt::format(
      "POST /ipc/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quimbly-Secret: {}\r\nX-Quimbly-Window: pet\r\n{}"
      "Content-Type: application/json\r\n{}\r\n\r\n",
      secret, named ? fmt::format("X-Quimbly-Command: {}\r\n", command) : "", framing);
}

// The body of a call of `command` whose argument "x" is a text of `bytes` letters.
std::string call_of(std::string_view command, std::size_t bytes) {
  return fmt::format(R"({{"command": "{}", "args": {{"x": "{}"}}}})", command, std::string(bytes, 'a'));
}

std::string stream_request(std::string_view label, std::string_view secret) {
  return fmt::format("GET /ipc/events?window={}&secret={} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", label, secret);
}

TEST_F(PageServerTest, APageIsAnsweredWhileOthersHoldConnectionsAndStreams) {
  // 200 connections that send one byte of a request and then nothing, and 60 event streams over 20
  // windows: more than the server keeps open.
  std::vector<std::unique_ptr<Peer>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<Peer>(server->port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_EQ(slow.back()->send("G"), 1u);
  }
  std::vector<std::unique_ptr<Peer>> streams;
  for (int i = 0; i < 60; ++i) {
    streams.push_back(std::make_unique<Peer>(server->port()));
    std::string request = stream_request(fmt::format("w{}", i % 20), server->secret());
    ASSERT_EQ(streams.back()->send(request), request.size());
  }
  testing::eventually([&] { return server->stream_count(std::nullopt) == 60; }, 30s);

  client->set_connection_timeout(30s);
  client->set_read_timeout(30s);
  auto reply = invoke(R"({"command": "echo", "args": {"n": 1}})", headers());
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(*json::parse(reply->body), (json::Value{{"ok", {{"args", {{"n", 1}}}, {"window", "pet"}}}}));

  // Room was made by closing the slow connections that had waited longest; no stream was closed.
  EXPECT_TRUE(slow.front()->closed_by_server());
  EXPECT_EQ(server->stream_count(std::nullopt), 60u);

  // A request has one deadline, however it trickles in: every slow one is closed once it passes, and
  // the streams stay.
  clock.advance(limits.request_deadline + 1ms);
  for (auto& peer : slow) EXPECT_TRUE(peer->closed_by_server());
  EXPECT_EQ(server->stream_count(std::nullopt), 60u);
}

// However many streams others open, under labels of no window or of the program's own, a page and a
// call are still answered.
TEST_F(PageServerTest, StreamsNeverTakeTheRoomOfCallsAndPages) {
  struct Case {
    std::string_view prefix;  // of forty labels: the prefix followed by 0 to 39
    bool windows;             // whether they are the program's windows
  };
  client->set_connection_timeout(30s);
  client->set_read_timeout(30s);
  std::vector<std::unique_ptr<Peer>> streams;
  for (const Case& c : {Case{"made-up-", false}, Case{"w", true}}) {
    // Eight streams under each label, one after another, so that the server's answers come in order:
    // more than the server keeps open.
    std::string wrong;
    for (int i = 0; i < 40 * 8; ++i) {
      const std::string label = fmt::format("{}{}", c.prefix, i / 8);
      const int expected = !c.windows ? 404 : static_cast<std::size_t>(i) < limits.max_streams ? 200 : 503;
      streams.push_back(std::make_unique<Peer>(server->port()));
      streams.back()->send(stream_request(label, server->secret()));
      const int status = streams.back()->response().first;
      if (status != expected && wrong.empty()) {
        wrong = fmt::format("stream {} of {}: {}, not {}", i, label, status, expected);
      }
    }
    EXPECT_EQ(wrong, "") << c.prefix;
    EXPECT_EQ(server->stream_count(std::nullopt), c.windows ? limits.max_streams : 0u) << c.prefix;

    auto reply = invoke(R"({"command": "echo", "args": {"n": 1}})", headers());
    ASSERT_TRUE(reply) << c.prefix << ": " << httplib::to_string(reply.error());
    EXPECT_EQ(reply->status, 200) << c.prefix;
    auto page = client->Get("/quimbly.html");
    ASSERT_TRUE(page) << c.prefix << ": " << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200) << c.prefix;
  }

  // With every stream allowed open, a window at its most streams still gives up its oldest for a new one.
  Peer& oldest_of_w0 = *streams[40 * 8];
  Peer newest(server->port());
  newest.send(stream_request("w0", server->secret()));
  EXPECT_EQ(newest.response().first, 200);
  EXPECT_TRUE(oldest_of_w0.closed_by_server());
}

TEST_F(PageServerTest, ARequestsDeadlineIsNotRenewedByEachByte) {
  Peer peer(server->port());
  // Connections are taken in the order they came: once a later one's stream is open, the server waits
  // for `peer`'s request, and its deadline runs from a time before the clock moves.
  Peer later(server->port());
  later.send(stream_request("later", server->secret()));
  testing::eventually([&] { return server->stream_count("later") == 1; });

  peer.send("GET /index");
  clock.advance(limits.request_deadline / 2);
  peer.send(".html HTTP/1.1\r\n");
  clock.advance(limits.request_deadline / 2 + 1ms);
  EXPECT_TRUE(peer.closed_by_server());
}

TEST_F(PageServerTest, RefusesRequestsWithoutTheSecretBeforeReadingTheirBody) {
  // Only the header block is sent: a refusal proves no body was waited for.
  const std::string no_secret = "Host: 127.0.0.1\r\nX-Quimbly-Window: pet\r\n";
  for (const std::string& head : {
           "POST /ipc/invoke HTTP/1.1\r\n" + no_secret + "Content-Length: 104857600\r\n\r\n",
           "POST /ipc/invoke HTTP/1.1\r\n" + no_secret + "Transfer-Encoding: chunked\r\n\r\n",
           "POST /ipc/emit HTTP/1.1\r\n" + no_secret + "X-Quimbly-Secret: wrong\r\nContent-Length: 104857600\r\n\r\n",
       }) {
    Peer peer(server->port());
    ASSERT_EQ(peer.send(head), head.size());
    EXPECT_EQ(peer.response().first, 403) << head;
  }
  EXPECT_EQ(host.calls.load(), 0);
}

TEST_F(PageServerTest, RefusesAChunkedBodyOverTheLimitWithoutHoldingIt) {
  Peer peer(server->port());
  std::string head = fmt::format(
      "POST /ipc/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quimbly-Secret: {}\r\nX-Quimbly-Window: pet\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
      server->secret());
  ASSERT_EQ(peer.send(head), head.size());
  // 64 KiB chunks, up to 256 MiB in all: the server must stop reading long before.
  const std::string piece = fmt::format("{:x}\r\n{}\r\n", 1 << 16, std::string(1 << 16, 'a'));
  std::size_t sent = 0;
  while (sent < (std::size_t{256} << 20)) {
    std::size_t n = peer.send(piece);
    sent += n;
    if (n < piece.size()) break;
  }
  EXPECT_EQ(peer.response().first, 413);
  EXPECT_LT(sent, std::size_t{64} << 20);
  EXPECT_EQ(host.calls.load(), 0);
}

// A command may take a larger body than the default, when the header names it: its size is then known
// before any of it is read, and the body must name the same command.
TEST_F(PageServerTest, ABodyIsBoundedByTheCommandItsHeaderNames) {
  constexpr std::size_t kFiveMiB = std::size_t{5} << 20;
  struct Case {
    std::string what;
    std::string command;  // named in the body
    std::string header;   // named in X-Quimbly-Command ("": none)
    std::size_t bytes;    // of the argument "x"
    int status;
  };
  const Case cases[] = {
      {"a command that takes it", "take", "take", kFiveMiB, 200},
      {"a command that does not", "echo", "echo", kFiveMiB, 413},
      {"a command that takes it, not named in the header", "take", "", kFiveMiB, 413},
      {"past the command's own limit", "take", "take", kTakeBytes, 413},
      {"a header naming another command than the body", "echo", "take", kFiveMiB, 400},
  };
  for (const bool chunked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.what, chunked ? ", chunked" : ""));
      const int calls_before = host.calls.load();
      const std::string body = call_of(c.command, c.bytes);
      Peer peer(server->port());
      const std::string framing =
          chunked ? std::string("Transfer-Encoding: chunked") : fmt::format("Content-Length: {}", body.size());
      const std::string head = invoke_head(server->secret(), c.header.empty() ? c.command : c.header,
                                           !c.header.empty(), framing);
      ASSERT_EQ(peer.send(head), head.size());
      if (c.status == 413 && !chunked) {
        // Refused on its header alone: not a byte of the body is waited for.
        EXPECT_EQ(peer.response().first, 413);
        continue;
      }
      if (chunked) {
        // Sent until the server answers: a body too long is refused as soon as it is known to be.
        for (std::size_t at = 0; at < body.size(); at += 1 << 16) {
          const std::string piece = body.substr(at, 1 << 16);
          const std::string framed = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
          if (peer.send(framed) < framed.size()) break;
        }
        peer.send("0\r\n\r\n");
      } else {
        peer.send(body);
      }
      auto [status, answer] = peer.response();
      EXPECT_EQ(status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(*json::parse(answer), (json::Value{{"ok", c.bytes}}));
      }
      EXPECT_EQ(host.calls.load(), calls_before + (c.status == 200 ? 1 : 0));
    }
  }
}

// A large body has the same one deadline as any request: a peer that sends it slowly is closed.
TEST_F(PageServerTest, ALargeBodySentSlowlyIsCutAtTheRequestsDeadline) {
  Peer peer(server->port());
  // Connections are taken in the order they came: once a later one's stream is open, `peer`'s deadline
  // runs from a time before the clock moves.
  Peer later(server->port());
  later.send(stream_request("later", server->secret()));
  testing::eventually([&] { return server->stream_count("later") == 1; });
  const std::string body = call_of("take", std::size_t{5} << 20);
  peer.send(invoke_head(server->secret(), "take", true, fmt::format("Content-Length: {}", body.size())));
  peer.send(std::string_view(body).substr(0, 1 << 20));
  clock.advance(limits.request_deadline / 2);
  peer.send(std::string_view(body).substr(1 << 20, 1 << 20));
  clock.advance(limits.request_deadline / 2 + 1ms);
  EXPECT_TRUE(peer.closed_by_server());
  EXPECT_EQ(host.calls.load(), 0);
}

TEST_F(PageServerTest, CapsTheWholeHeaderBlock) {
  // Many short header fields: each is small, together they are not.
  struct Case {
    std::size_t filler_bytes;
    int status;
  };
  for (const Case& c : {Case{8 << 10, 200}, Case{15 << 10, 200}, Case{17 << 10, 431}, Case{1 << 20, 431}}) {
    std::string request = "GET /quimbly.html HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; request.size() < c.filler_bytes; ++i) request += fmt::format("X-{}: a\r\n", i);
    request += "\r\n";
    Peer peer(server->port());
    peer.send(request);
    EXPECT_EQ(peer.response().first, c.status) << c.filler_bytes;
  }
}

TEST_F(PageServerTest, ACallWithoutAnAnswerInTimeAnswers504AndItsLateAnswerGoesNowhere) {
  Peer peer(server->port());
  peer.send(invoke_request(server->secret(), R"({"command": "hang"})"));
  testing::eventually([&] { return held_count() == 1; });
  clock.advance(limits.answer_deadline);
  auto [status, body] = peer.response();
  EXPECT_EQ(status, 504);
  EXPECT_EQ(body, "no answer in time");

  // The next call on the same connection gets its own answer, not the first call's late one.
  peer.send(invoke_request(server->secret(), R"({"command": "hang"})"));
  testing::eventually([&] { return held_count() == 2; });
  json::Record late;
  late["n"] = 1;
  json::Record own;
  own["n"] = 2;
  {
    std::lock_guard guard(host.mutex);
    host.held[0].succeed(late);
    host.held[1].succeed(own);
  }
  auto second = peer.response();
  EXPECT_EQ(second.first, 200);
  EXPECT_EQ(*json::parse(second.second), (json::Value{{"ok", {{"n", 2}}}}));
}

// A command that may answer late is waited for as long as it takes; the same clock gives an ordinary
// call its 504.
TEST_F(PageServerTest, ACallOfACommandThatAnswersLateIsWaitedForPastTheDeadline) {
  Peer late(server->port());
  Peer ordinary(server->port());
  late.send(invoke_request(server->secret(), R"({"command": "hang_late"})"));
  testing::eventually([&] { return held_count() == 1; });
  ordinary.send(invoke_request(server->secret(), R"({"command": "hang"})"));
  testing::eventually([&] { return held_count() == 2; });

  clock.advance(limits.answer_deadline * 10);
  // The ordinary call's 504 shows the server has seen the clock move.
  EXPECT_EQ(ordinary.response().first, 504);
  json::Record answer;
  answer["text"] = "after twenty minutes";
  {
    std::lock_guard guard(host.mutex);
    host.held[0].succeed(answer);
  }
  auto [status, body] = late.response();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(*json::parse(body), (json::Value{{"ok", {{"text", "after twenty minutes"}}}}));
}

// A call that ends the program (quit_app) is answered and the server destroyed right after: the answer
// still reaches its page. Connections with nothing to write are closed.
TEST_F(PageServerTest, AnAnswerGivenJustBeforeTheEndIsStillWritten) {
  Peer answered(server->port());
  Peer waiting(server->port());
  Peer idle(server->port());
  answered.send(invoke_request(server->secret(), R"({"command": "hang"})"));
  testing::eventually([&] { return held_count() == 1; });
  waiting.send(invoke_request(server->secret(), R"({"command": "hang"})"));
  testing::eventually([&] { return held_count() == 2; });
  {
    std::lock_guard guard(host.mutex);
    host.held[0].succeed(json::Record());
  }
  server.reset();
  auto [status, body] = answered.response();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(*json::parse(body), (json::Value{{"ok", nullptr}}));
  EXPECT_TRUE(waiting.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
}

TEST_F(PageServerTest, AFailureInTheCoreAnswersAFixedText) {
  auto thrown = invoke(R"({"command": "throw"})", headers());
  ASSERT_TRUE(thrown);
  EXPECT_EQ(*json::parse(thrown->body), (json::Value{{"error", "command `throw` ended without an answer"}}));

  auto emitted = client->Post("/ipc/emit", headers(), R"({"event": "throw"})", "application/json");
  ASSERT_TRUE(emitted);
  EXPECT_EQ(emitted->status, 500);
  EXPECT_EQ(emitted->body, "internal error");
}

TEST_F(PageServerTest, ANewStreamOfAWindowPastItsCapClosesTheOldest) {
  std::vector<std::unique_ptr<Peer>> pages;
  for (std::size_t i = 0; i < limits.max_streams_per_window; ++i) {
    pages.push_back(std::make_unique<Peer>(server->port()));
    pages.back()->send(stream_request("pet", server->secret()));
  }
  testing::eventually([&] { return server->stream_count("pet") == limits.max_streams_per_window; });
  Peer newest(server->port());
  newest.send(stream_request("pet", server->secret()));
  EXPECT_TRUE(pages.front()->closed_by_server());

  json::Record payload;
  payload["n"] = 7;
  server->deliver("pet", "hello", payload);
  const std::string expected = "event: hello\ndata: {\"n\":7}\n\n";
  EXPECT_NE(newest.read_until([&](const std::string& in) { return in.find(expected) != std::string::npos; })
                .find(expected),
            std::string::npos);
  // Counted once the newest stream has surely been taken in (it heard the event): the oldest went for it.
  EXPECT_EQ(server->stream_count("pet"), limits.max_streams_per_window);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.exists() ? 1 : 0;
  return n;
}

TEST(PageServerThreads, ServesEveryConnectionOnTwoThreads) {
  const std::size_t before = thread_count();
  Host host;
  clock::TestClock clock;
  auto server = PageServer::start(host.hooks(), {}, clock);
  ASSERT_TRUE(server.has_value()) << server.error();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 30; ++i) {
    peers.push_back(std::make_unique<Peer>((*server)->port()));
    peers.back()->send(i < 10 ? stream_request(fmt::format("w{}", i), (*server)->secret()) : std::string("G"));
  }
  testing::eventually([&] { return (*server)->stream_count(std::nullopt) == 10; });
  EXPECT_EQ(thread_count(), before + 2);
}

}  // namespace
}  // namespace quimbly::platform::loopback
