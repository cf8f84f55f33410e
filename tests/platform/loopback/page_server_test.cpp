// The pages' loopback bridge over real HTTP.
#include "platform/loopback/page_server.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace quimbly::platform {
namespace {

// A host that answers "echo" with its arguments, fails "boom", knows no other name, and records what
// ran and which page events arrived.
struct Host {
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<PageEvent> events;

  PageServer::Hooks hooks() {
    return {
        [this](Invocation call) {
          ++calls;
          if (call.command == "echo") {
            json::Record value;
            value["args"] = call.args;
            value["window"] = call.window;
            call.answer.succeed(value);
          } else if (call.command == "boom") {
            call.answer.fail("it broke");
          } else {
            call.answer.fail("Command " + call.command + " not found");
          }
        },
        [this](PageEvent event) {
          std::lock_guard guard(mutex);
          events.push_back(std::move(event));
        },
    };
  }
};

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PageServer::start(host.hooks());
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
  EXPECT_EQ(client->Get("/index.html", {{"Host", "evil.example"}})->status, 403);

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
  auto index = client->Get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(client->Get("/assets/bridge.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(client->Get("/assets/../index.html")->status, 404);
  EXPECT_EQ(client->Get("/assets/missing.js")->status, 404);
  EXPECT_EQ(server->page_url("pet", "index.html?pet"),
            "http://127.0.0.1:" + std::to_string(server->port()) + "/index.html?pet#window=pet&secret=" + server->secret());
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
  std::thread thread;
  std::atomic<bool> done{false};

  Listener(PageServer& server, const std::string& label, int count) {
    thread = std::thread([this, &server, label, count] {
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
      done = true;
    });
  }
  ~Listener() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(PageServerTest, EventsReachTheirWindowAndNotOthers) {
  Listener pet(*server, "pet", 2);
  Listener bubble(*server, "bubble", 1);
  while (server->stream_count("pet") < 1 || server->stream_count("bubble") < 1) std::this_thread::yield();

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

}  // namespace
}  // namespace quimbly::platform
