// The host API answers the brain's usage, budget and search calls through a real brain link: the
// stand-in brain makes the calls, the answers come from real SQLite files in the companion folder.
#include "host/host.h"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/stand_in.h"
#include "brain/supervisor.h"
#include "usage/host_methods.h"
#include "usage/usage.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

using json::Value;

TEST(HostApi, TheBrainsUsageBudgetAndSearchCallsReachTheMeter) {
  testing::TempDir dir;
  clock::TestClock clock;  // 2026-01-01, UTC
  auto host = std::optional(*host::Host::open(dir / "shared-v1"));
  // The usage meter plugs its requests in, as the program does at set-up.
  ASSERT_TRUE(usage::add_host_methods((*host)->methods, dir / "shared-v1", {(*host)->token_limit, (*host)->search_limit},
                                      clock));
  std::filesystem::create_directories(dir / "shared-v1");
  (*host)->token_limit.store(1000);
  (*host)->search_limit.store(1);

  auto call = [](const char* method, Value params) { return Value{{"host", method}, {"params", std::move(params)}}; };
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
    auto supervisor = brain::Supervisor::with_host(testing::stand_in_brain(), {}, Value::object(), dir / "logs",
                                                   events.callback(), *host, clock);
    auto client = supervisor.client();
    answer = testing::get(std::async(std::launch::async, [client] { return client.call("ask", Value::object()); }));
  }
  ASSERT_TRUE(answer) << answer.error();
  std::vector<Value> outcomes;
  for (const auto& reply : *answer) outcomes.push_back(reply.contains("error") ? reply["error"] : reply["result"]);
  const Value below = {{"reached", false}, {"warn", false}};
  const Value warned = {{"reached", true}, {"warn", true}};
  const Value reached = {{"reached", true}, {"warn", false}};
  EXPECT_EQ(outcomes, (std::vector<Value>{nullptr, {{"code", -32004}, {"message", "未知用量分类"}}, below, nullptr,
                                          warned, reached, true, false}));

  auto overview = usage::companion_usage(dir / "shared-v1", clock);
  ASSERT_TRUE(overview) << overview.error();
  EXPECT_EQ(json::compact((*overview)["today"]),
            R"({"cacheRead":30,"costUsd":0.5,"missingCache":true,"missingCost":true,"missingTokens":false,)"
            R"("tokens":1000})");

  // The limits are read at each call: the companion state changes them when the settings change.
  (*host)->token_limit.store(0);
  (*host)->search_limit.store(2);
  EXPECT_EQ((*host)->call("host.budget", {{"warn", true}}), below);
  EXPECT_EQ((*host)->call("host.reserveSearch", nullptr), Value(true));
  EXPECT_EQ((*host)->call("host.reserveSearch", nullptr), Value(false));
  // The next day has its own searches.
  clock.advance(std::chrono::hours(24));
  EXPECT_EQ((*host)->call("host.reserveSearch", nullptr), Value(true));
  EXPECT_EQ((*host)->call("host.nothing", nullptr).error(), "未知后台方法");
}

}  // namespace
}  // namespace quimbly
