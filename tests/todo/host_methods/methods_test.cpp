// The brain's to-do tool end to end: the stand-in brain makes the "host.todo" requests over the real
// link, the host API checks the chat token and hands them to the to-dos, which answer from a real
// `todos.sqlite3` and tell the windows of every change.
#include "todo/host_methods/methods.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "brain/supervisor.h"
#include "focus/focus.h"
#include "focus/host_methods.h"
#include "host/host.h"
#include "platform/sim/services.h"
#include "testing/page_events.h"
#include "todo/local.h"
#include "todo/runtime/todos.h"
#include "testing/english.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::todo {
namespace {

using json::Value;

class BrainTodos : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    ASSERT_TRUE(use_zone("UTC"));
    ASSERT_TRUE(desktop.shell.create_window({.label = "pet", .url = "pet.html", .title = "pet", .size = {100, 100}}));
    std::filesystem::create_directories(companion);
    auto opened = host::Host::open(companion, dir / "library");
    ASSERT_TRUE(opened) << opened.error();
    host = std::move(*opened);
    ASSERT_TRUE(add_host_methods(host->methods, place()));
    EXPECT_EQ(add_host_methods(host->methods, place()), Status(fail("host method `host.todo` has a handler")));
    auto leased = host::Host::lease(host, "chat-1", "pimsy");
    ASSERT_TRUE(leased) << leased.error();
    chat.emplace(std::move(*leased));
    supervisor.emplace(brain::Supervisor::with_host(testing::stand_in_brain(), {}, Value::object(), dir / "logs",
                                                    events.callback(), host, clock));
  }

  // Where the brain's tool works, as the program hands it over: the state looked up at each call.
  Place place() {
    return {.todos = [this] { return app.state<Todos>(); }, .clock = clock, .pages = desktop.shell};
  }

  // The program's set-up: the to-dos' state registered (without the clock).
  void ready() {
    ASSERT_TRUE(app.manage(std::make_shared<Todos>(companion, nullptr)));
  }

  // The core's reply to the brain's "host.todo" with `params` (the chat token added unless `token` is
  // false): {"result": value} or {"error": message}.
  Value ask(Value params, bool token = true, const char* method = "host.todo") {
    if (token && params.is_object()) params["token"] = "chat-1";
    const Value relay = {{"method", method}, {"params", params}};
    auto client = supervisor->client();
    auto answer =
        testing::get(std::async(std::launch::async, [client, relay] { return client.call("stand_in.host", relay); }));
    if (!answer) {
      ADD_FAILURE() << "the brain did not relay the request: " << answer.error();
      return nullptr;
    }
    const Value reply = (*answer)["reply"];
    if (reply.contains("error")) return {{"error", reply["error"]["message"]}};
    return {{"result", reply["result"]}};
  }
  Value result(Value params) {
    Value reply = ask(std::move(params));
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply["result"];
  }
  static Value error(const char* text) { return {{"error", text}}; }

  std::size_t sent(const std::string& event) {
    std::size_t count = 0;
    for (const auto& emitted : desktop.events.all()) count += emitted.event == event;
    return count;
  }

  testing::TempDir dir;
  std::filesystem::path companion = dir / "shared-v1";
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  clock::TestClock clock;  // 2026-01-01T00:00:00Z
  app::App app{desktop.services(), clock, 2};
  std::shared_ptr<host::Host> host;
  std::optional<host::Lease> chat;
  testing::EventLog events;
  std::optional<brain::Supervisor> supervisor;  // stopped before the lease ends
};

TEST_F(BrainTodos, TheBrainAddsListsEditsCompletesAndRemovesToDos) {
  ready();
  EXPECT_EQ(result({{"action", "list"}}), (Value{{"today", "2026-01-01"}, {"todos", Value::array()}}));

  const Value tea = result({{"action", "add"}, {"title", "Tea"}, {"time", "10:00"}, {"key", "k1"}});
  EXPECT_EQ(tea.dump(), R"({"carried":false,"day":"2026-01-01","done":false,"group":"today","id":1,)"
                        R"("repeat":null,"time":"10:00","title":"Tea","tomatoes":0})");
  // The same key again: the first to-do, even with fields the store would refuse; told both times.
  EXPECT_EQ(result({{"action", "add"}, {"title", ""}, {"repeat", "hourly"}, {"key", "k1"}}), tea);
  EXPECT_EQ(sent("todos-changed"), 2u);

  const Value walk = result({{"action", "add"}, {"title", "Walk"}, {"repeat", "daily"}});
  const Value listed = result({{"action", "list"}});
  EXPECT_EQ(listed["todos"], Value::array({tea, walk}));
  EXPECT_EQ(sent("todos-changed"), 3u);  // listing tells nothing

  // Only the fields given change; null is not given.
  const Value edited = result({{"action", "update"}, {"id", 1}, {"title", "Green tea"}, {"day", nullptr}});
  EXPECT_EQ(edited["title"], "Green tea");
  EXPECT_EQ(edited["day"], "2026-01-01");
  EXPECT_EQ(edited["time"], "10:00");

  const Value advanced = result({{"action", "complete"}, {"id", walk["id"]}});
  EXPECT_EQ(advanced["advanced"], true);
  EXPECT_EQ(advanced["todo"]["done"], false);
  EXPECT_EQ(advanced["todo"]["day"], "2026-01-02");
  const Value done = result({{"action", "complete"}, {"id", 1}});
  EXPECT_EQ(done["advanced"], false);
  EXPECT_EQ(done["todo"]["done"], true);
  EXPECT_EQ(done["todo"]["group"], "done");
  EXPECT_EQ(sent("todo-done"), 2u);

  EXPECT_EQ(result({{"action", "remove"}, {"id", 1}}), (Value{{"removed", true}}));
  EXPECT_EQ(result({{"action", "remove"}, {"id", 77}}), (Value{{"removed", true}}));
  EXPECT_EQ(result({{"action", "list"}})["todos"].size(), 1u);

  // Every to-do the brain adds is its own.
  auto db = store::open(companion);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->execAndGet("SELECT group_concat(source) FROM todos").getString(), "brain");
}

TEST_F(BrainTodos, HostileRequestsAreRefusedWithTheirTextsAndChangeNothing) {
  ready();
  result({{"action", "add"}, {"title", "Tea"}});
  const std::size_t told = sent("todos-changed");
  struct Case {
    std::string name;
    Value params;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"no action", Value::object(), error("未知待办操作")},
      {"action a number", {{"action", 3}}, error("未知待办操作")},
      {"action not one of the five", {{"action", "delete"}, {"id", 1}}, error("未知待办操作")},
      {"action in capitals", {{"action", "ADD"}, {"title", "x"}}, error("未知待办操作")},
      {"update without id", {{"action", "update"}, {"title", "x"}}, error("需要待办编号")},
      {"id a text", {{"action", "complete"}, {"id", "1"}}, error("需要待办编号")},
      {"id with a fraction", {{"action", "remove"}, {"id", 1.0}}, error("需要待办编号")},
      {"id past 64 bits", {{"action", "remove"}, {"id", 9223372036854775808ull}}, error("需要待办编号")},
      {"id a list", {{"action", "remove"}, {"id", Value::array({1})}}, error("需要待办编号")},
      {"id of no to-do", {{"action", "update"}, {"id", -1}, {"title", "x"}}, error("No such to-do")},
      {"add without title", {{"action", "add"}}, error("A to-do needs 1 to 200 characters")},
      {"title a number", {{"action", "add"}, {"title", 42}}, error("A to-do needs 1 to 200 characters")},
      {"title of white space", {{"action", "add"}, {"title", " \t\u3000 "}}, error("A to-do needs 1 to 200 characters")},
      {"title too long", {{"action", "add"}, {"title", std::string(5000, 'x')}}, error("A to-do needs 1 to 200 characters")},
      {"repeat unknown", {{"action", "add"}, {"title", "x"}, {"repeat", "hourly"}},
       error("That date, time or repeat is not valid")},
      {"day that does not exist", {{"action", "add"}, {"title", "x"}, {"day", "2026-02-29"}},
       error("That date, time or repeat is not valid")},
      {"time with words", {{"action", "update"}, {"id", 1}, {"time", "10:00; DROP TABLE todos"}},
       error("That date, time or repeat is not valid")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(c.params), c.expected);
  }
  // The host's own checks come first: no token, or a token that was never leased.
  EXPECT_EQ(ask({{"action", "list"}}, false), error("缺少对话编号"));
  EXPECT_EQ(ask({{"action", "list"}, {"token", "chat-2"}}, false), error("对话已结束"));

  EXPECT_EQ(sent("todos-changed"), told);
  const Value listed = result({{"action", "list"}});
  ASSERT_EQ(listed["todos"].size(), 1u);
  EXPECT_EQ(listed["todos"][0]["title"], "Tea");

  // A title the brain writes with SQL or markup in it is a title like any other.
  const std::string odd = "'); DROP TABLE todos; -- <b>";
  EXPECT_EQ(result({{"action", "add"}, {"title", odd}})["title"], odd);
  EXPECT_EQ(result({{"action", "list"}})["todos"].size(), 2u);
}

TEST_F(BrainTodos, BeforeTheToDosAreRegisteredTheToolAnswersAnError) {
  // The to-dos are not registered yet: an error, not a crash.
  const Value early = ask({{"action", "list"}});
  EXPECT_TRUE(early.contains("error")) << early.dump();
}

TEST_F(BrainTodos, AStoreThatCannotBeOpenedAnswersItsErrorBeforeTheActionIsLookedAt) {
  ready();
  std::filesystem::create_directories(companion / "todos.sqlite3");  // a folder where the file should be
  const Value answer = ask({{"action", "delete"}});
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_NE(answer["error"], "未知待办操作");
}

// The brain's focus tool starts a round on a to-do through the to-dos' link, as the program plugs it.
TEST_F(BrainTodos, AFocusRoundTheBrainStartsOnAToDoMakesItTheFocusedOne) {
  ready();
  auto timer = std::make_shared<focus::Focus>();
  ASSERT_TRUE(focus::add_host_methods(host->methods, timer, [this](std::int64_t id) -> Status {
    auto todos = QUIMBLY_TRY(app.state<Todos>());
    return focus_on(clock, desktop.shell, *todos, id);
  }));
  ASSERT_TRUE(app.manage(timer));
  ASSERT_TRUE(focus::watch(app.shell(), app, timer, companion));
  result({{"action", "add"}, {"title", "Tea"}});

  EXPECT_EQ(ask({{"action", "start"}, {"todo_id", 2}}, true, "host.focus"), error("No such to-do"));
  EXPECT_EQ(json::Value((*focus::snapshot(*timer))["phase"]), "idle");  // the timer left alone

  const Value started = ask({{"action", "start"}, {"todo_id", 1}}, true, "host.focus");
  ASSERT_TRUE(started.contains("result")) << started.dump();
  EXPECT_EQ(started["result"]["phase"], "focus");
  auto db = store::open(companion);
  ASSERT_TRUE(db);
  auto focused = store::focus_on(*db, local_day(clock.now_ms()));
  ASSERT_TRUE(focused && *focused);
  EXPECT_EQ((*focused)->title, "Tea");
}

}  // namespace
}  // namespace quimbly::todo
