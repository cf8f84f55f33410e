// The brain's focus tool end to end: the stand-in brain makes the "host.focus" requests over the real
// link, the host API passes them to the focus timer of a program in memory.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>

#include "brain/supervisor.h"
#include "focus/host_methods.h"
#include "focus/program.h"
#include "host/host.h"
#include "testing/stand_in.h"

namespace quimbly::focus::testing {
namespace {

using json::Value;

class FocusTool : public FocusProgram {
 protected:
  void SetUp() override {
    FocusProgram::SetUp();
    auto opened = host::Host::open(companion(), dir / "library");
    ASSERT_TRUE(opened) << opened.error();
    host = std::move(*opened);
    ASSERT_TRUE(add_host_methods(host->methods, timer));
    auto leased = host::Host::lease(host, "chat-1", "pimsy");
    ASSERT_TRUE(leased) << leased.error();
    lease.emplace(std::move(*leased));
    supervisor.emplace(brain::Supervisor::with_host(quimbly::testing::stand_in_brain(), {}, Value::object(),
                                                    dir / "logs", events.callback(), host, clock));
  }
  void TearDown() override {
    supervisor.reset();
    lease.reset();
    FocusProgram::TearDown();
  }

  // The core's reply to the brain's "host.focus" with `params` and the chat token, as the brain gets
  // it: {"result": ...} or {"error": {"code", "message"}}.
  Value ask(Value params) {
    params["token"] = "chat-1";
    Value relay = {{"method", "host.focus"}, {"params", std::move(params)}};
    auto client = supervisor->client();
    auto answer = quimbly::testing::get(
        std::async(std::launch::async, [client, relay] { return client.call("stand_in.host", relay); }));
    if (!answer) {
      ADD_FAILURE() << "the brain did not relay the request: " << answer.error();
      return nullptr;
    }
    Value reply = (*answer)["reply"];
    reply.erase("id");
    reply.erase("jsonrpc");
    return reply;
  }
  static Value refused(const char* text) { return {{"error", {{"code", -32004}, {"message", text}}}}; }
  static Value answered(Value result) { return {{"result", std::move(result)}}; }
  static Value result(const char* phase, bool changed, bool paused, Value minutes_left, Value round, int done_today) {
    return answered({{"changed", changed}, {"doneToday", done_today}, {"minutesLeft", std::move(minutes_left)},
                     {"paused", paused}, {"phase", phase}, {"round", std::move(round)}});
  }

  std::shared_ptr<host::Host> host;
  std::optional<host::Lease> lease;
  quimbly::testing::EventLog events;
  std::optional<brain::Supervisor> supervisor;
};

TEST_F(FocusTool, TheBrainDrivesTheTimer) {
  EXPECT_EQ(ask({{"action", "status"}}), result("idle", false, false, nullptr, nullptr, 0));
  // Only the low 32 bits of "minutes" count: 2^32 + 25 is 25.
  EXPECT_EQ(ask({{"action", "start"}, {"minutes", 4294967321ULL}}),
            result("focus", true, false, 25.0, "第 1 轮，一组 4 轮", 0));
  EXPECT_EQ(answer("focus_state")["length"], 25 * kMin);
  EXPECT_EQ(changes().back()["moment"], "Started");  // announced as a page's start is

  clock.set(kStart + 90'250);  // 23.4958 minutes left
  EXPECT_EQ(ask({{"action", "pause"}}), result("focus", true, true, 23.5, "第 1 轮，一组 4 轮", 0));
  EXPECT_EQ(ask({{"action", "resume"}}), result("focus", false, false, 23.5, "第 1 轮，一组 4 轮", 0));

  tick_to(kStart + 25 * kMin);
  EXPECT_EQ(ask({{"action", "status"}}), result("done", false, false, nullptr, "第 1 轮，一组 4 轮", 1));
  EXPECT_EQ(ask({{"action", "rest"}}), result("break", true, false, 5.0, "第 1 轮，一组 4 轮", 1));
  // A negative, fractional or textual "minutes" is none: the stored 25.
  EXPECT_EQ(ask({{"action", "start"}, {"minutes", -5}}), result("focus", true, false, 25.0, "第 2 轮，一组 4 轮", 1));
  EXPECT_EQ(ask({{"action", "start"}, {"minutes", 2.5}}), result("focus", false, false, 25.0, "第 1 轮，一组 4 轮", 1));
  EXPECT_EQ(ask({{"action", "stop"}}), result("idle", true, false, nullptr, nullptr, 1));
}

TEST_F(FocusTool, UnknownActionsAndToDosLeaveTheTimerAlone) {
  for (const Value& params : {Value{{"action", "dance"}}, Value::object(), Value{{"action", 5}}, Value{{"action", ""}}}) {
    EXPECT_EQ(ask(params), refused("未知计时操作")) << params;
  }
  // A start on a to-do needs the to-dos, which are not there to take it.
  EXPECT_EQ(ask({{"action", "start"}, {"todo_id", 7}}), refused("未知后台方法"));
  EXPECT_EQ(answer("focus_state")["phase"], "idle");
  EXPECT_TRUE(changes().empty());
  EXPECT_FALSE(std::filesystem::exists(companion() / "focus.json"));
  // "todo_id" counts only with a start, and only as an integer.
  EXPECT_EQ(ask({{"action", "status"}, {"todo_id", 7}}), result("idle", false, false, nullptr, nullptr, 0));
  EXPECT_EQ(ask({{"action", "start"}, {"todo_id", "7"}})["result"]["phase"], "focus");
}

TEST_F(FocusTool, TheToDoLinkComesFirst) {
  // The link the to-dos plug in: its error is the answer, and the timer keeps its state.
  auto opened = host::Host::open(companion(), dir / "library-2");
  ASSERT_TRUE(opened);
  std::shared_ptr<host::Host> other = *opened;
  std::vector<std::int64_t> linked;
  ASSERT_TRUE(add_host_methods(other->methods, timer, [&linked](std::int64_t id) -> Status {
    linked.push_back(id);
    if (id == 404) return fail(std::string("待办不存在"));
    return ok();
  }));
  auto leased = host::Host::lease(other, "chat-2", "pimsy");
  ASSERT_TRUE(leased);
  const Value status = {{"token", "chat-2"}, {"action", "start"}, {"todo_id", 404}};
  EXPECT_EQ(other->call("host.focus", status), Result<Value>(std::unexpected(std::string("待办不存在"))));
  EXPECT_EQ(answer("focus_state")["phase"], "idle");
  auto started = other->call("host.focus", {{"token", "chat-2"}, {"action", "start"}, {"todo_id", 12}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["phase"], "focus");
  EXPECT_EQ(linked, (std::vector<std::int64_t>{404, 12}));
}

}  // namespace
}  // namespace quimbly::focus::testing
