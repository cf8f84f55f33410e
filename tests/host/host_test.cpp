// The host API through a real brain link: the stand-in brain makes the requests, the supervisor passes
// them to the host, and the answers come from real SQLite files and a real `external.json` in the
// companion folder.
#include "host/host.h"

#include <pthread.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brain/supervisor.h"
#include "documents/host_methods/methods.h"
#include "documents/search.h"
#include "documents/store.h"
#include "external/host_methods.h"
#include "history/host_methods/methods.h"
#include "history/turn_records.h"
#include "locale/locale.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "usage/host_methods.h"
#include "usage/usage.h"

namespace quimbly {
namespace {

using json::Value;

// One switched-on outside tool server and one configured but switched off.
constexpr const char* kExternal = R"({
  "servers": [{"name": "files", "url": "http://127.0.0.1:9/mcp", "args": []},
              {"name": "notes", "url": "notes-server", "args": ["--read-only"]}],
  "grants": [],
  "enabled": [{"name": "files", "url": "http://127.0.0.1:9/mcp", "args": []}]})";

// A host with every subsystem's rows plugged in as the program plugs them, over a companion folder
// with one answered turn of pet "pimsy", and the stand-in brain linked to it.
class HostApi : public ::testing::Test {
 protected:
  // The usage limits and the memory switch, the features' own, as the program plugs them.
  usage::Allowance allowance;
  // Starts off and is switched on only after the history rows are plugged in. A row that copied
  // the value at set-up would refuse the searches below with 记忆已关闭, so this order also checks that
  // the switch is read at call time.
  std::atomic<bool> memory{false};

  void SetUp() override {
    // Has to be on disk before the host opens, because Host::open reads this file and fails when
    // it is damaged, as the HostOpen test shows.
    testing::write_file(companion / "external.json", kExternal);
    auto opened = host::Host::open(companion, dir / "library");
    ASSERT_TRUE(opened) << opened.error();
    host = std::move(*opened);
    EXPECT_TRUE(usage::add_host_methods(host->methods, companion, allowance.limits(), clock));
    EXPECT_TRUE(history::add_host_methods(host->methods, companion, memory));
    EXPECT_TRUE(external::add_host_methods(host->methods, host->external()));
    EXPECT_TRUE(documents::add_host_methods(host->methods, host->library_dir()));
    memory.store(true);

    // The question holds "weather", the word the history searches look for; the answer stored
    // below is what GoodRequestsReachTheirSubsystems expects to get back.
    auto begun = history::begin_topic_turn(companion, clock, "pimsy", "what is the weather like", clock.now_ms(),
                                           history::TopicChoice::automatic(), nullptr);
    ASSERT_TRUE(begun) << begun.error();
    turn = begun->id;
    // No sources and no steps are stored, so recorded_urls() starts out empty. The refused cases
    // rely on that when they check that nothing was recorded.
    EXPECT_TRUE(history::finish_with_tools(companion, turn, "sunny and warm", std::nullopt, std::nullopt));

    // A chat turn's token, bound to its turn, and another pet's memory review, which has no turn.
    chat.emplace(lease("chat-1", "pimsy"));
    // The binding is what lets "chat-1" reserve searches, ask for servers and record pages.
    // "review-1" is leased without one, so the same requests are refused for it.
    EXPECT_TRUE(host->bind_turn("chat-1", turn));
    review.emplace(lease("review-1", "nimbus"));
    // A turn that has ended.
    lease("ended-1", "pimsy");

    // Started last, so the rows, the tokens and the stored turn are all in place before the brain
    // can make its first request.
    supervisor.emplace(brain::Supervisor::with_host(testing::stand_in_brain(), {}, Value::object(), dir / "logs",
                                                    events.callback(), host, clock));
  }

  // The token lives as long as the returned lease. A caller that drops the result ends the token
  // on the spot, which is how SetUp makes "ended-1". The check is an EXPECT because a function
  // that returns a value cannot use ASSERT.
  host::Lease lease(const char* token, const char* pet) {
    auto leased = host::Host::lease(host, token, pet);
    EXPECT_TRUE(leased) << leased.error();
    return std::move(*leased);
  }

  // The core's reply to the brain's request `method` with `params` (none when absent), made by the
  // stand-in brain over the link: {"result": value} or {"error": {"code", "message"}}.
  Value ask(const Value& method, const std::optional<Value>& params) {
    // `params` is left out of the relayed request altogether when absent, so a request without
    // params stays distinct from one with an empty object.
    Value relay = {{"method", method}};
    if (params) relay["params"] = *params;
    auto client = supervisor->client();
    // The task takes copies of the client and the request, so nothing in it refers to this call's
    // locals.
    auto answer =
        testing::get(std::async(std::launch::async, [client, relay] { return client.call("stand_in.host", relay); }));
    if (!answer) {
      ADD_FAILURE() << "the brain did not relay the request: " << answer.error();
      // A bare null equals neither answered(...) nor refused(...), not even answered(nullptr),
      // which is {"result": null}. A caller that compares the reply therefore fails as well
      // instead of passing by accident.
      return nullptr;
    }
    // Only the JSON-RPC envelope is taken off. What is left is exactly {"result": ...} or
    // {"error": ...}, so replies can be compared whole and an unexpected extra field would fail
    // the test.
    Value reply = (*answer)["reply"];
    reply.erase("id");
    reply.erase("jsonrpc");
    return reply;
  }

  // Refusals share one code, so the text is what tells them apart and the cases compare it in
  // full.
  static Value refused(const char* text) { return {{"error", {{"code", -32004}, {"message", text}}}}; }
  static Value answered(Value result) { return {{"result", std::move(result)}}; }

  // Reads the pages stored for the fixture's turn straight from the history, not through the link.
  // A failed read gives an empty list, but the EXPECT has already failed the test by then.
  std::vector<std::string> recorded_urls() {
    auto urls = history::urls(companion, turn);
    EXPECT_TRUE(urls) << urls.error();
    return urls ? *urls : std::vector<std::string>{};
  }

  // Members are built in this order and destroyed in reverse. The folder must come first because
  // `companion` is made from it, and it must outlive the supervisor, which has its logs beneath
  // it.
  testing::TempDir dir;
  std::filesystem::path companion = dir / "shared-v1";
  clock::TestClock clock;  // 2026-01-01, UTC
  std::shared_ptr<host::Host> host;
  std::int64_t turn = 0;
  // Optional so that a test can end the token in the middle with reset(), as the approval test
  // does while a question is still waiting.
  std::optional<host::Lease> chat;
  std::optional<host::Lease> review;
  // Declared before the supervisor, which holds its callback, so the log is still there for events
  // that arrive while the supervisor stops.
  testing::EventLog events;
  std::optional<brain::Supervisor> supervisor;  // stopped before the leases end
};

// Plays a fixed list of requests through the link and compares the replies in order. It then calls
// the same rows directly on the host, with changed limits and a later day, to show that the counts
// kept by the first part still apply.
TEST(HostMeter, TheBrainsUsageBudgetAndSearchCallsReachTheMeter) {
  testing::TempDir dir;
  clock::TestClock clock;  // 2026-01-01, UTC
  usage::Allowance allowance;
  auto opened = host::Host::open(dir / "shared-v1", dir / "library");
  ASSERT_TRUE(opened) << opened.error();
  auto host = std::optional(std::move(*opened));
  // The usage meter plugs its requests in, as the program does at set-up.
  ASSERT_TRUE(usage::add_host_methods((*host)->methods, dir / "shared-v1", allowance.limits(), clock));
  std::filesystem::create_directories(dir / "shared-v1");
  allowance.tokens.store(1000);
  allowance.searches.store(1);
  // The searches are a chat turn's.
  auto lease = host::Host::lease(*host, "turn-1", "pimsy");
  ASSERT_TRUE(lease) << lease.error();
  // No turn is written to the history in this test. Reserving a search needs only a number bound
  // to the token, not a stored row.
  ASSERT_TRUE((*host)->bind_turn("turn-1", 1));
  const Value token = {{"token", "turn-1"}};

  auto call = [](const char* method, Value params) { return Value{{"host", method}, {"params", std::move(params)}}; };
  // Traced against a limit of 1000 tokens and 1 search: 600 are used, "dreaming" is refused and
  // adds nothing, and the budget is still below. Another 400 make exactly 1000, so the next budget
  // request reports the limit reached with a warning, and the one after it reports it reached
  // without. The first search is granted and the second is not.
  const Value scenario = {{"ask",
                           {call("host.usage", {{"purpose", "chat"}, {"tokens", 600}, {"cost", 0.5}}),
                            call("host.usage", {{"purpose", "dreaming"}, {"tokens", 1}}),
                            call("host.budget", {{"warn", true}}),
                            call("host.usage", {{"purpose", "review"}, {"tokens", 400}, {"cacheRead", 30}}),
                            call("host.budget", {{"warn", true}}),
                            call("host.budget", {{"warn", true}}),
                            call("host.reserveSearch", Value::object()),
                            call("host.reserveSearch", Value::object()),
                            {{"result_host_answers", true}}}}};
  testing::Scenario playing(scenario, dir / "received.jsonl");
  testing::EventLog events;
  Result<Value> answer;
  {
    // The supervisor lives only in this block. The brain has stopped before the stored usage is
    // read and the host is called directly, so nothing else can change the counts; `answer` is
    // declared outside to survive the block.
    auto supervisor = brain::Supervisor::with_host(testing::stand_in_brain(), {}, Value::object(), dir / "logs",
                                                   events.callback(), *host, clock);
    auto client = supervisor.client();
    answer = testing::get(std::async(std::launch::async, [client, token] { return client.call("ask", token); }));
  }
  ASSERT_TRUE(answer) << answer.error();
  std::vector<Value> outcomes;
  // Each reply is reduced to its error or its result, so one list holds both kinds and keeps the
  // order of the scripted steps.
  for (const auto& reply : *answer) outcomes.push_back(reply.contains("error") ? reply["error"] : reply["result"]);
  const Value below = {{"reached", false}, {"warn", false}};
  const Value warned = {{"reached", true}, {"warn", true}};
  // The warning is given once: the first budget request that finds the limit reached gets
  // `warned`, and a repeat gets this.
  const Value reached = {{"reached", true}, {"warn", false}};
  EXPECT_EQ(outcomes, (std::vector<Value>{nullptr, {{"code", -32004}, {"message", "未知用量分类"}}, below, nullptr,
                                          warned, reached, true, false}));

  auto overview = usage::companion_usage(dir / "shared-v1", clock);
  ASSERT_TRUE(overview) << overview.error();
  // The total is 600 + 400, without the 1 token of the refused purpose. The first record had no
  // cacheRead and the second no cost, so both sums are marked as incomplete, while both records
  // gave their tokens.
  EXPECT_EQ(json::compact((*overview)["today"]),
            R"({"cacheRead":30,"costUsd":0.5,"missingCache":true,"missingCost":true,"missingTokens":false,)"
            R"("tokens":1000})");

  // The limits are read at each call: the companion state changes them when the settings change.
  allowance.tokens.store(0);
  allowance.searches.store(2);
  // A limit of 0 means no limit: the 1000 tokens already used do not reach it, even though they
  // are more than 0.
  EXPECT_EQ((*host)->call("host.budget", {{"warn", true}}), below);
  // The script already used one search today, so a limit of 2 leaves one to grant and the
  // following request is refused.
  EXPECT_EQ((*host)->call("host.reserveSearch", token), Value(true));
  EXPECT_EQ((*host)->call("host.reserveSearch", token), Value(false));
  // The next day has its own searches.
  clock.advance(std::chrono::hours(24));
  EXPECT_EQ((*host)->call("host.reserveSearch", token), Value(true));
  // With a live token the request gets as far as the name lookup. The same name without a token is
  // refused for the missing token instead, as the hostile cases show.
  EXPECT_EQ((*host)->call("host.nothing", token).error(), "未知后台方法");
}

// The name of the thread that runs this.
std::string this_thread_name() {
  // Linux limits a thread name to 16 bytes with its closing zero. The buffer starts zeroed, so a
  // failed call gives an empty name, which matches no expected entry.
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A request whose row never waits is answered, and refused, where the link read it; one whose row may
// wait runs off that reader, which meanwhile goes on handing the brain's answers to their callers.
TEST(HostThreads, OnlyARowThatNeverWaitsIsAnsweredOnTheLinksReader) {
  using brain::hooks::Access;
  using brain::hooks::HostCall;
  testing::TempDir dir;
  clock::TestClock clock;
  auto opened = host::Host::open(dir / "shared-v1", dir / "library");
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<host::Host> host = *opened;
  // Set by the gate's handler once it is running. Waiting for it makes sure that the ping below is
  // sent while the handler is held, not before it has started.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handlers run on the link's threads while the test runs on its own, so the list is touched
  // only under this lock.
  std::mutex mutex;
  std::vector<std::string> threads;  // "<method> <thread>" of each handler run
  auto ran = [&](const char* method) {
    std::lock_guard guard(mutex);
    threads.push_back(std::string(method) + " " + this_thread_name());
  };
  // No Waits argument is given, so the row counts as one that may wait and must be run off the
  // reader. This handler really does block, until the test lets it go.
  ASSERT_TRUE(host->methods.add("host.gate", Access::token, [&](const HostCall&) -> Result<Value> {
    ran("host.gate");
    entered.set_value();
    released.wait();
    return Value("let go");
  }));
  ASSERT_TRUE(host->methods.add(
      "host.quick", Access::token,
      [&](const HostCall&) -> Result<Value> {
        ran("host.quick");
        return Value("quick");
      },
      brain::hooks::Waits::never));
  auto lease = host::Host::lease(host, "turn-1", "pimsy");
  ASSERT_TRUE(lease) << lease.error();

  // "quick" makes two requests: one with the token given to the call, and one that names
  // "ended-1", which is not leased in this test. The second must be refused before any handler
  // runs.
  const Value scenario = {
      {"gate", {{{"host", "host.gate"}}, {{"result_host_answers", true}}}},
      {"quick",
       {{{"host", "host.quick"}}, {{"host", "host.quick"}, {"params", {{"token", "ended-1"}}}}, {{"result_host_answers", true}}}}};
  testing::Scenario playing(scenario, dir / "received.jsonl");
  auto supervisor = brain::Supervisor::with_host(testing::stand_in_brain(), {}, Value::object(), dir / "logs", nullptr,
                                                 host, clock);
  // Lets the gate go before the supervisor stops, also when the test fails while it is held.
  struct Releaser {
    std::promise<void>& release;
    bool done = false;
    void now() {
      // Setting a promise a second time throws, and now() runs twice in a normal pass: once from
      // the test and once from the destructor. `done` makes the second call do nothing.
      if (!done) release.set_value();
      done = true;
    }
    ~Releaser() { now(); }
  } releaser{release};
  auto client = supervisor.client();
  const Value token = {{"token", "turn-1"}};
  // Shows that the link works before the gate is held, so a ping that fails later points to the
  // held request and not to a brain that did not start.
  ASSERT_EQ(client.call("ping", Value::object()), Value("pong"));

  auto gate = std::async(std::launch::async, [client, token] { return client.call("gate", token); });
  testing::wait(entered.get_future());
  EXPECT_EQ(testing::get(std::async(std::launch::async, [client] { return client.call("ping", Value::object()); })),
            Value("pong"))
      << "the reader answers the brain's answers while a request that may wait runs";
  releaser.now();
  auto gated = testing::get(gate);
  ASSERT_TRUE(gated) << gated.error();
  EXPECT_EQ((*gated)[0]["result"], "let go");

  auto quick = testing::get(std::async(std::launch::async, [client, token] { return client.call("quick", token); }));
  ASSERT_TRUE(quick) << quick.error();
  ASSERT_EQ(quick->size(), 2u);
  EXPECT_EQ((*quick)[0]["result"], "quick");
  EXPECT_EQ((*quick)[1]["error"], (Value{{"code", -32004}, {"message", "对话已结束"}}));
  // The supervisor is still running here, so the list is read under the same lock the handlers
  // use.
  std::lock_guard guard(mutex);
  // Three requests were made but only two handlers ran: the one for "ended-1" left no entry. The
  // thread names show the gate on the link's own thread and the quick row on the reader of the
  // brain's output.
  EXPECT_EQ(threads, (std::vector<std::string>{"host.gate brain link", "host.quick brain output"}));
}

TEST_F(HostApi, HostileRequestsAreRefusedWithTheirTextsRecordNothingAndLeaveTheLinkWorking) {
  struct Case {
    std::string name;
    Value method;
    std::optional<Value> params;
    const char* error;
    // The one case that turns this off expects 记忆已关闭 for a query that is otherwise good, so the
    // switch alone causes the refusal.
    bool memory = true;  // the memory switch
  };
  const Value chat_token = "chat-1";
  // Adds the live token to a copy of the parameters, so that a refusal comes from the other
  // fields. With empty braces the result is an object that holds just the token.
  auto with_chat = [&](Value params) {
    params["token"] = chat_token;
    return params;
  };
  // Matches the switched-on server in kExternal in name, address and arguments. Where a case with
  // it is refused, the token is the reason and not the server.
  const Value good_server = {{"name", "files"}, {"url", "http://127.0.0.1:9/mcp"}, {"args", Value::array()}};
  // 20 characters of address and 8192 more make 8212. The form is that of a good address, so only
  // the length can be refused.
  const std::string long_url = "https://example.com/" + std::string(8192, 'a');
  const std::vector<Case> cases = {
      // The token: missing, of the wrong type, unknown, ended.
      {"no params", "host.search", std::nullopt, "缺少对话编号"},
      {"params a list", "host.search", Value::array({"chat-1"}), "缺少对话编号"},
      {"params a text", "host.webResults", "chat-1", "缺少对话编号"},
      {"no token", "host.reserveSearch", Value::object(), "缺少对话编号"},
      {"null token", "host.cancelApproval", Value{{"token", nullptr}}, "缺少对话编号"},
      {"number token", "host.search", Value{{"token", 4294967296}, {"query", "weather"}}, "缺少对话编号"},
      {"huge number token", "host.mcpConnection", Value{{"token", 1e300}, {"server", good_server}}, "缺少对话编号"},
      {"list token", "host.webResults", Value{{"token", {"chat-1"}}, {"urls", Value::array()}}, "缺少对话编号"},
      {"no token for a name nobody knows", "host.nothing", Value::object(), "缺少对话编号"},
      {"unknown token", "host.search", Value{{"token", "chat-2"}, {"query", "weather"}}, "对话已结束"},
      {"ended token", "host.webResults", Value{{"token", "ended-1"}, {"urls", {"https://example.com/"}}}, "对话已结束"},
      {"ended token cancelling", "host.cancelApproval", Value{{"token", "ended-1"}}, "对话已结束"},
      // Methods nobody registered, and names that are no method.
      {"not registered", "host.todo", with_chat({{"action", "list"}}), "未知后台方法"},
      // Another pet's memory review has no turn.
      {"review reserving a search", "host.reserveSearch", Value{{"token", "review-1"}}, "未知后台方法"},
      {"review asking for a server", "host.mcpConnection", Value{{"token", "review-1"}, {"server", good_server}},
       "未知后台方法"},
      {"review recording pages", "host.webResults", Value{{"token", "review-1"}, {"urls", {"https://example.com/"}}},
       "没有当前话题"},
      // The history search.
      {"memory switched off", "host.search", with_chat({{"query", "weather"}}), "记忆已关闭", false},
      {"no query", "host.search", with_chat({}), "需要关键词"},
      {"number query", "host.search", with_chat({{"query", 4294967296}}), "需要关键词"},
      {"list query", "host.search", with_chat({{"query", {"weather"}}}), "需要关键词"},
      // The pages a turn used.
      {"no urls", "host.webResults", with_chat({}), "无效搜索结果"},
      {"urls a text", "host.webResults", with_chat({{"urls", "https://example.com/"}}), "无效搜索结果"},
      {"urls numbers", "host.webResults", with_chat({{"urls", {4294967296}}}), "无效搜索结果"},
      {"urls objects", "host.webResults", with_chat({{"urls", {{{"url", "https://example.com/"}}}}}), "无效搜索结果"},
      {"six urls", "host.webResults",
       with_chat({{"urls", {"https://a.example/", "https://b.example/", "https://c.example/", "https://d.example/",
                            "https://e.example/", "https://f.example/"}}}),
       "无效搜索结果"},
      {"a user name", "host.webResults", with_chat({{"urls", {"https://example.com/", "https://me@example.com/"}}}),
       "无效搜索结果"},
      {"a password", "host.webResults", with_chat({{"urls", {"http://:secret@example.com/"}}}), "无效搜索结果"},
      {"ftp", "host.webResults", with_chat({{"urls", {"ftp://example.com/file"}}}), "无效搜索结果"},
      {"a local file", "host.webResults", with_chat({{"urls", {"file:///etc/passwd"}}}), "无效搜索结果"},
      {"script", "host.webResults", with_chat({{"urls", {"javascript:alert(1)"}}}), "无效搜索结果"},
      {"a line break in the host", "host.webResults", with_chat({{"urls", {"https://exa\nmple.com/"}}}),
       "无效搜索结果"},
      {"a line break in the path", "host.webResults", with_chat({{"urls", {"https://example.com/a\r\nb"}}}),
       "无效搜索结果"},
      {"relative", "host.webResults", with_chat({{"urls", {"/search?q=x"}}}), "无效搜索结果"},
      {"no host", "host.webResults", with_chat({{"urls", {"https://"}}}), "无效搜索结果"},
      {"too long", "host.webResults", with_chat({{"urls", {long_url}}}), "无效搜索结果"},
      // The outside tool servers.
      {"no server", "host.mcpConnection", with_chat({}), "无效服务"},
      {"server a text", "host.mcpConnection", with_chat({{"server", "files"}}), "无效服务"},
      {"server without url", "host.mcpConnection", with_chat({{"server", {{"name", "files"}}}}), "无效服务"},
      {"number arguments", "host.mcpConnection",
       with_chat({{"server", {{"name", "files"}, {"url", "http://127.0.0.1:9/mcp"}, {"args", {4294967296}}}}}),
       "无效服务"},
      {"switched off", "host.mcpConnection",
       with_chat({{"server", {{"name", "notes"}, {"url", "notes-server"}, {"args", {"--read-only"}}}}}), "工具已停用"},
      {"not configured", "host.mcpConnection",
       with_chat({{"server", {{"name", "other"}, {"url", "http://127.0.0.1:9/mcp"}}}}), "工具已停用"},
      {"another address", "host.mcpConnection",
       with_chat({{"server", {{"name", "files"}, {"url", "http://127.0.0.1:10/mcp"}}}}), "工具已停用"},
      {"other arguments", "host.mcpConnection",
       with_chat({{"server", {{"name", "files"}, {"url", "http://127.0.0.1:9/mcp"}, {"args", {"-v"}}}}}),
       "工具已停用"},
      {"a catalogue server", "host.mcpConnection",
       with_chat({{"server", {{"name", "catalog:weather"}, {"url", "https://weather.example/mcp"}}}}), "未知后台方法"},
  };
  // One search for the whole loop. Had any refused request used it up, the first reservation after
  // the loop would be answered false.
  allowance.searches.store(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory.store(c.memory);
    EXPECT_EQ(ask(c.method, c.params), refused(c.error));
    // This also shows that a list of pages is taken whole or not at all: in the case "a user name"
    // the first address is good, yet it must not be stored when the second is refused.
    EXPECT_EQ(recorded_urls(), std::vector<std::string>{}) << "a refused request records nothing";
    // The link is unharmed: the next good request is answered.
    memory.store(true);
    // Cancelling is answered with null for a live token even when no approval is waiting, so it
    // can follow every case without changing what the next one sees.
    EXPECT_EQ(ask("host.cancelApproval", Value{{"token", chat_token}}), answered(nullptr));
  }
  // No refused request used up a web search.
  EXPECT_EQ(ask("host.reserveSearch", Value{{"token", chat_token}}), answered(true));
  EXPECT_EQ(ask("host.reserveSearch", Value{{"token", chat_token}}), answered(false));
}

TEST_F(HostApi, GoodRequestsReachTheirSubsystems) {
  // Usage and budget need no token.
  allowance.tokens.store(100);
  // Exactly 100 of 100 tokens are used, so the next check shows that the limit counts as reached
  // when it is met, not only when it is passed. That request does not ask for a warning and gets
  // none.
  EXPECT_EQ(ask("host.usage", Value{{"purpose", "chat"}, {"tokens", 100}}), answered(nullptr));
  EXPECT_EQ(ask("host.budget", Value{{"warn", false}}), answered({{"reached", true}, {"warn", false}}));

  // The search covers every pet's conversations, the review's too.
  auto found = ask("host.search", Value{{"token", "review-1"}, {"query", "weather"}});
  ASSERT_TRUE(found.contains("result")) << found;
  ASSERT_EQ(found["result"].size(), 1u) << found;
  EXPECT_EQ(found["result"][0]["pet"], "pimsy");
  EXPECT_EQ(found["result"][0]["answer"], "sunny and warm");

  // Five addresses are the most one request may carry, since six are refused above. They cover a
  // non-ASCII host, an IPv6 host with a port, a query and a fragment, and each must be stored
  // unchanged.
  const std::vector<std::string> pages = {"https://example.com/a", "http://例子.测试/b", "https://[::1]:8443/c?q=1",
                                          "https://example.org/", "https://example.net/d#top"};
  EXPECT_EQ(ask("host.webResults", Value{{"token", "chat-1"}, {"urls", pages}}), answered(nullptr));
  std::vector<std::string> recorded = recorded_urls();
  // Both lists are sorted, because the test checks which pages were stored and not the order in
  // which they are read back.
  std::ranges::sort(recorded);
  std::vector<std::string> expected = pages;
  std::ranges::sort(expected);
  EXPECT_EQ(recorded, expected);

  const Value server = {{"name", "files"}, {"url", "http://127.0.0.1:9/mcp"}};  // no "args": none
  EXPECT_EQ(ask("host.mcpConnection", Value{{"token", "chat-1"}, {"server", server}}), answered(Value::object()));
  EXPECT_EQ(ask("host.reserveSearch", Value{{"token", "chat-1"}}), answered(true));
  EXPECT_EQ(ask("host.cancelApproval", Value{{"token", "review-1"}}), answered(nullptr));
}

// The library's methods read what the library holds; their numbers must be whole JSON numbers within
// 64 signed bits, and a count that is not one reads as 1.
TEST_F(HostApi, TheLibraryIsSearchedAndReadWithCheckedNumbers) {
  // 2001 characters that split into sections of 1000, 1000 and 1. The "z" closes section 1 and the
  // lone "c" is all of section 3, so a boundary that is off by one character shows up in the
  // compared texts.
  const std::string text = std::string(999, 'a') + "z" + std::string(1000, 'b') + "c";
  // "garden" stands only in the note, so finding it shows that notes are searched too, and such a
  // match is answered with section 1. "c" stands only in the last section, so that search must
  // return section 3.
  auto id = documents::store(host->library_dir(), {.replace_id = std::nullopt, .name = "plan.md", .note = "garden",
                                                   .bytes = "x", .text = text});
  ASSERT_TRUE(id) << id.error();
  const auto section = [&](std::int64_t number, std::string part) {
    return Value{{"file", *id}, {"name", "plan.md"}, {"section", number}, {"text", std::move(part)}};
  };
  const Value one = section(1, std::string(999, 'a') + "z");
  const Value two = section(2, std::string(1000, 'b'));
  const Value three = section(3, "c");
  // refused() takes a C string, so the constant is copied into a string that lives as long as the
  // cases.
  const std::string bad_sections(documents::kBadSections);
  struct Case {
    std::string name;
    std::string method;
    Value params;
    Value reply;
  };
  // A file or section of the wrong type is refused by a text of its own, while a whole number out
  // of range gets bad_sections. The count is more lenient: "3" and 2.0 read as 1, yet a whole 6 is
  // refused. 9223372036854775808 is one more than the largest signed 64-bit number. Section 4 of 3
  // is no error but an empty list.
  const Case cases[] = {
      {"a search", "host.library_search", {{"query", "garden"}}, answered(Value::array({one}))},
      {"a search by a scheduled task's token", "host.library_search", {{"query", "c"}, {"token", "review-1"}},
       answered(Value::array({three}))},
      {"no query", "host.library_search", Value::object(), refused("需要关键词")},
      {"a number for a query", "host.library_search", {{"query", 42}}, refused("需要关键词")},
      {"no count reads one", "host.library_read", {{"file", *id}, {"section", 2}}, answered(Value::array({two}))},
      {"a count", "host.library_read", {{"file", *id}, {"section", 1}, {"count", 2}}, answered(Value::array({one, two}))},
      {"a count as text reads one", "host.library_read", {{"file", *id}, {"section", 1}, {"count", "3"}},
       answered(Value::array({one}))},
      {"a count with a fraction reads one", "host.library_read", {{"file", *id}, {"section", 2}, {"count", 2.0}},
       answered(Value::array({two}))},
      {"past the end", "host.library_read", {{"file", *id}, {"section", 4}}, answered(Value::array())},
      {"no file", "host.library_read", {{"section", 1}}, refused("文件编号无效")},
      {"the file as text", "host.library_read", {{"file", "1"}, {"section", 1}}, refused("文件编号无效")},
      {"the file with a fraction", "host.library_read", {{"file", 1.0}, {"section", 1}}, refused("文件编号无效")},
      {"the file past 64 signed bits", "host.library_read", {{"file", 9223372036854775808u}, {"section", 1}},
       refused("文件编号无效")},
      {"no section", "host.library_read", {{"file", *id}}, refused("段号无效")},
      {"a section as text", "host.library_read", {{"file", *id}, {"section", "1"}}, refused("段号无效")},
      {"file 0", "host.library_read", {{"file", 0}, {"section", 1}}, refused(bad_sections.c_str())},
      {"file -1", "host.library_read", {{"file", -1}, {"section", 1}}, refused(bad_sections.c_str())},
      {"section 0", "host.library_read", {{"file", *id}, {"section", 0}}, refused(bad_sections.c_str())},
      {"count 6", "host.library_read", {{"file", *id}, {"section", 1}, {"count", 6}}, refused(bad_sections.c_str())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value params = c.params;
    // Cases that name no token use the chat's; the scheduled task's case keeps its own.
    if (!params.contains("token")) params["token"] = "chat-1";
    EXPECT_EQ(ask(c.method, params), c.reply);
  }
}

TEST_F(HostApi, ATokenIsLeasedOnceAtATimeAndItsRequestsEndWithItsLease) {
  // The other pet makes no difference: a token is unique by itself, and a second lease is refused
  // while the first is held.
  EXPECT_EQ(host::Host::lease(host, "chat-1", "nimbus").error(), "重复的请求编号");
  EXPECT_EQ(host->bind_turn("ended-1", turn).error(), "对话已结束");
  EXPECT_FALSE(host->has_token("ended-1"));

  // A lease moved on still ends the token once, when its last holder drops it.
  std::optional<host::Lease> moved(std::move(*review));
  // What is dropped here is the lease that was moved from. It no longer owns the token, so its end
  // must leave "review-1" usable.
  review.reset();
  EXPECT_TRUE(host->has_token("review-1"));
  EXPECT_EQ(ask("host.cancelApproval", Value{{"token", "review-1"}}), answered(nullptr));
  moved.reset();
  EXPECT_FALSE(host->has_token("review-1"));
  EXPECT_EQ(ask("host.cancelApproval", Value{{"token", "review-1"}}), refused("对话已结束"));

  // Released, the token can be leased again, with no turn until it is bound anew.
  auto again = host::Host::lease(host, "review-1", "pimsy");
  ASSERT_TRUE(again) << again.error();
  // A new lease brings no turn with it, so a request that needs one is refused until bind_turn is
  // called.
  EXPECT_EQ(ask("host.reserveSearch", Value{{"token", "review-1"}}), refused("未知后台方法"));
  ASSERT_TRUE(host->bind_turn("review-1", turn));
  EXPECT_EQ(ask("host.reserveSearch", Value{{"token", "review-1"}}), answered(true));

  // The brain's approval question for a token that is not leased is refused by the link at once.
  EXPECT_EQ(ask("host.authorize", Value{{"token", "ended-1"}, {"ticket", "t-1"}}), answered(false));
}

// The brain's approval question travels through the link to the pages and back: answered by the user,
// or ended by the turn's end while it waits. Only a switched-on server's tool is asked about.
TEST_F(HostApi, TheBrainsApprovalQuestionIsAnsweredThroughTheLink) {
  const Value files = {{"name", "files"}, {"url", "http://127.0.0.1:9/mcp"}, {"args", Value::array()}};
  // The request does not return until the question is answered, so it runs on its own thread while
  // the test plays the user. The caller must keep the future: dropping one from std::async blocks
  // until the task is done.
  auto authorize = [&](const char* ticket, const Value& server) {
    Value params = {{"token", "chat-1"}, {"ticket", ticket}, {"grant", {{"server", server}, {"tool", "read"}}},
                    {"summary", {{"path", "notes.txt"}}}};
    return std::async(std::launch::async, [this, params] { return ask("host.authorize", params); });
  };

  auto once = authorize("t-1", files);
  const Value asked = events.wait("approval.ask")[0];
  // The event renames what the brain sent: the ticket becomes `id`, the server's name `service`
  // and the summary `args`. The server's address is not passed on.
  EXPECT_EQ(asked, (Value{{"token", "chat-1"}, {"id", "t-1"}, {"service", "files"}, {"tool", "read"},
                          {"args", {{"path", "notes.txt"}}}}));
  ASSERT_TRUE(host->external().approve("t-1", "once", clock));
  EXPECT_EQ(testing::get(std::move(once)), answered(true));
  EXPECT_EQ(events.wait("approval.closed")[0], (Value{{"token", "chat-1"}, {"id", "t-1"}}));

  // The turn ends while the user has not answered: the brain hears no at once.
  auto ended = authorize("t-2", files);
  // The log still holds the first question's event, so the test waits for two. Without this wait
  // the lease could end before the question was pending, and a different path would be tested.
  events.wait("approval.ask", 2);
  // Dropping the lease ends the token, which must answer the waiting question with false and close
  // it. An approval that comes after that finds the request gone.
  chat.reset();
  EXPECT_EQ(testing::get(std::move(ended)), answered(false));
  events.wait("approval.closed", 2);
  EXPECT_EQ(host->external().approve("t-2", "once", clock).error(), "请求已结束");
}

TEST(HostOpen, TheOutsideToolStateMustOpen) {
  testing::TempDir dir;
  testing::write_file(dir / "shared-v1" / "external.json", "{\"servers\": [");
  // Set before the open, because that is where the error compared below is made, and this test
  // expects its English text.
  locale::set("en");
  auto opened = host::Host::open(dir / "shared-v1", dir / "library");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "The external tool settings are damaged");
}

}  // namespace
}  // namespace quimbly
