// The brain's notifications of a chat turn, streamed by the real stand-in brain over the brain link and
// handed to the chat turn as the companion hands them: they keep the active turn's text and steps in
// the order they came, touch no other turn, and show the bubbles of a crash and of a tool approval.
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "brain/hooks/hooks.h"
#include "brain/supervisor.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "platform/sim/shell.h"
#include "platform/window_labels.h"
#include "testing/english.h"
#include "testing/page_events.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::chat {
namespace {

using json::Value;

struct Shown {
  Value payload;
  bool focus;
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& shown) {
  return out << shown.payload.dump() << (shown.focus ? " focused" : " unfocused");
}

// A step of the stand-in's script: one notification (the call's token added when "params" has none).
Value notification(std::string_view method, Value params) {
  return Value{{"notify", method}, {"params", std::move(params)}};
}
const Value kPause = Value{{"pause", true}};

// The active turn of `chat` as JSON ({"steps", "text", "token"}, null when none runs), so that a
// failure shows it readably.
Value active_of(const Chat& chat) {
  auto turn = chat.active();
  if (!turn) return nullptr;
  return {{"steps", turn->steps}, {"text", turn->text}, {"token", turn->token}};
}
Value active_turn(std::string token, std::string text = "", Value steps = Value::array()) {
  return {{"steps", std::move(steps)}, {"text", std::move(text)}, {"token", std::move(token)}};
}

class TurnNotifications : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    platform::WindowConfig pet;
    pet.label = std::string(window_labels::kPet);
    ASSERT_TRUE(shell.create_window(pet));
    add_notifications(table, {.chat = chat, .clock = clock, .pages = shell, .screen = std::make_shared<NotedScreen>(*this)});
  }

  // The bubble on the desktop in memory and the snips, each call noted in order; while
  // `bubble_broken_`, every showing answers "disabled".
  class NotedScreen final : public Screen {
   public:
    explicit NotedScreen(TurnNotifications& test) : test_(test) {}
    Status show_bubble(const Value& payload, bool focus) override {
      {
        std::lock_guard guard(test_.mutex_);
        test_.happened_.push_back("show");
        test_.shown_.push_back({payload, focus});
      }
      if (test_.bubble_broken_) return fail("disabled");
      return show(test_.shell, *test_.chat, payload, focus);
    }
    void end_snip() override {
      std::lock_guard guard(test_.mutex_);
      test_.happened_.push_back("end snip");
    }

   private:
    TurnNotifications& test_;
  };

  // The stand-in playing `scenario`, its notifications passed through the table as the companion
  // passes them.
  brain::Supervisor start(const Value& scenario) {
    scenario_.emplace(scenario, dir / "received.jsonl");
    return brain::Supervisor::with_host(
        testing::stand_in_brain(), {}, Value::object(), {},
        [this](const std::string& method, const Value& params) { (void)table.dispatch(method, params); }, nullptr,
        clock);
  }

  // Lets the stand-in play the steps of the call of `token` up to its next pause (or its end); they
  // have been handled when this returns.
  void resume(const brain::Client& client, const std::string& token) {
    ASSERT_EQ(client.call("stand_in.resume", Value{{"token", token}}), Result<Value>(nullptr));
  }

  // The brain's "chat" for `token`, called on a thread of its own. Nothing waits for that thread
  // unless the test does: a test that fails early ends the call with its supervisor ("disabled").
  std::future<Result<Value>> ask(const brain::Client& client, const std::string& token) {
    std::promise<Result<Value>> answer;
    auto future = answer.get_future();
    std::thread([client, token, answer = std::move(answer)]() mutable {
      answer.set_value(client.call("chat", Value{{"token", token}}));
    }).detach();
    return future;
  }

  std::vector<Shown> shown() {
    std::lock_guard guard(mutex_);
    return shown_;
  }
  std::vector<std::string> happened() {
    std::lock_guard guard(mutex_);
    return happened_;
  }
  std::vector<std::string> motions() {
    std::vector<std::string> found;
    for (const auto& sent : events.all()) {
      if (sent.event == kMotionEvent) found.push_back(sent.target + " " + json::compact(sent.payload));
    }
    return found;
  }

  testing::TempDir dir;
  clock::TestClock clock;
  platform::sim::Shell shell{platform::Folders{}};
  quimbly::testing::PageLog events{shell};
  std::shared_ptr<Chat> chat = std::make_shared<Chat>();
  brain::hooks::Notifications table;
  std::optional<testing::Scenario> scenario_;
  std::atomic<bool> bubble_broken_{false};  // every showing answers "disabled"

 private:
  std::mutex mutex_;
  std::vector<Shown> shown_;
  std::vector<std::string> happened_;
};

TEST_F(TurnNotifications, StreamedNotificationsKeepTheActiveTurnInOrder) {
  const Value running = Value::array({{{"status", "running"}, {"title", "Look it up"}}});
  const Value one_done = Value::array({{{"status", "done"}, {"title", "Look it up"}},
                                       {{"status", "running"}, {"title", "Write"}}});
  const Value one_failed = Value::array({{{"status", "done"}, {"title", "Look it up"}},
                                         {{"status", "failed"}, {"title", "Write"}}});
  // Each stretch of the stream, between two pauses, and the active turn after it.
  struct Stretch {
    std::string name;
    std::vector<Value> sent;
    std::string text;
    Value steps;
  };
  const std::vector<Stretch> stretches = {
      {"first step", {notification("chat.steps", {{"steps", running}})}, "", running},
      {"deltas appended in order",
       {notification("chat.delta", {{"delta", "Hel"}}), notification("chat.delta", {{"delta", "lo "}}),
        notification("chat.delta", {{"delta", "世界"}})},
       "Hello 世界", running},
      {"other tokens and bad ones ignored",
       {notification("chat.delta", {{"token", "review-7"}, {"delta", "x"}}),
        notification("chat.steps", {{"token", "task-3"}, {"steps", Value::array()}}),
        notification("chat.rewind", {{"token", "t0"}, {"text", "old"}}),
        notification("chat.delta", {{"token", nullptr}, {"delta", "x"}}),
        notification("chat.delta", {{"token", 42}, {"delta", "x"}}), notification("chat.delta", {{"delta", 5}}),
        notification("chat.delta", Value::object())},
       "Hello 世界", running},
      {"steps replaced: one done", {notification("chat.steps", {{"steps", one_done}})}, "Hello 世界", one_done},
      {"rewound", {notification("chat.rewind", {{"text", "Hi"}}), notification("chat.delta", {{"delta", "!"}})},
       "Hi!", one_done},
      {"steps replaced: one failed", {notification("chat.steps", {{"steps", one_failed}})}, "Hi!", one_failed},
      {"rewound without text", {notification("chat.rewind", Value::object())}, "", one_failed},
      {"rewound to what is no text",
       {notification("chat.delta", {{"delta", "again"}}), notification("chat.rewind", {{"text", 3}})}, "", one_failed},
      {"steps missing", {notification("chat.delta", {{"delta", "Bye"}}), notification("chat.steps", Value::object())},
       "Bye", nullptr},
  };
  const Value answer = {{"steps", one_failed}, {"text", "Bye."}};
  Value script = Value::array();
  for (const auto& stretch : stretches) {
    script.push_back(kPause);
    for (const auto& step : stretch.sent) script.push_back(step);
  }
  script.push_back(kPause);
  script.push_back({{"result", answer}});
  auto supervisor = start(Value{{"chat", script}});
  const brain::Client client = supervisor.client();

  EXPECT_FALSE(busy(*chat));
  Result<Value> result;
  ActiveTurn streamed;
  {
    auto turn = RunningTurn::begin(*chat, "t1");
    ASSERT_TRUE(turn) << turn.error();
    auto asked = ask(client, "t1");
    for (const auto& stretch : stretches) {
      SCOPED_TRACE(stretch.name);
      resume(client, "t1");
      EXPECT_EQ(active_of(*chat), active_turn("t1", stretch.text, stretch.steps));
      EXPECT_TRUE(answering(*chat));
    }
    resume(client, "t1");
    result = testing::get(asked);
    streamed = turn->streamed();
  }
  EXPECT_EQ(result, Result<Value>(answer));
  EXPECT_EQ(streamed, (ActiveTurn{.token = "t1", .text = "Bye", .steps = nullptr}));
  EXPECT_FALSE(busy(*chat));
  EXPECT_FALSE(answering(*chat));
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(motions().empty());
}

TEST_F(TurnNotifications, NotificationsOfATurnThatEndedChangeNothing) {
  const Value late_steps = Value::array({{{"status", "done"}, {"title", "late"}}});
  const Value late = Value::array({notification("chat.delta", {{"delta", "late"}}),
                                   notification("chat.steps", {{"steps", late_steps}}),
                                   notification("chat.rewind", {{"text", "late"}})});
  Value script = Value::array({kPause, notification("chat.delta", {{"delta", "early"}}), kPause});
  script.insert(script.end(), late.begin(), late.end());  // while no turn runs
  script.push_back(kPause);
  script.insert(script.end(), late.begin(), late.end());  // while the next turn runs
  script.push_back(kPause);
  script.push_back({{"error", "stopped"}});
  auto supervisor = start(Value{{"chat", script}});
  const brain::Client client = supervisor.client();

  auto first = RunningTurn::begin(*chat, "t1");
  ASSERT_TRUE(first);
  auto asked = ask(client, "t1");
  resume(client, "t1");
  EXPECT_EQ(active_of(*chat), active_turn("t1", "early"));

  // The core is done with the first turn while the brain still streams it.
  { RunningTurn ended = std::move(*first); }
  resume(client, "t1");
  EXPECT_EQ(active_of(*chat), nullptr);
  EXPECT_FALSE(busy(*chat));

  auto second = RunningTurn::begin(*chat, "t2");
  ASSERT_TRUE(second);
  resume(client, "t1");
  EXPECT_EQ(active_of(*chat), active_turn("t2"));
  resume(client, "t1");
  EXPECT_EQ(testing::get(asked), fail("stopped"));
  EXPECT_EQ(active_of(*chat), active_turn("t2"));
}

TEST_F(TurnNotifications, ATurnRunsUntilItsCallEndsWhateverTheOutcome) {
  struct Case {
    std::string name;
    Value script;  // the stand-in's steps for "chat"
    bool cancel;   // the page stops the turn
    Result<Value> expected;
  };
  const std::vector<Case> cases = {
      {"answered", {notification("chat.delta", {{"delta", "Hi"}}), {{"result", {{"text", "Hi"}}}}}, false,
       Value{{"text", "Hi"}}},
      {"the brain's error", {notification("chat.delta", {{"delta", "Hi"}}), {{"error", {{"code", 1}, {"message", "quota"}}}}},
       false, fail("quota")},
      {"stopped", {notification("chat.delta", {{"delta", "Hi"}}), {{"wait_cancel", true}}}, true, fail("stopped")},
      {"crashed", {notification("chat.delta", {{"delta", "Hi"}}), {{"exit", 3}}}, false, fail("crash")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto supervisor = start(Value{{"chat", c.script}});
    const brain::Client client = supervisor.client();
    EXPECT_FALSE(busy(*chat));
    Result<Value> result;
    {
      auto turn = RunningTurn::begin(*chat, "t-" + c.name);
      ASSERT_TRUE(turn);
      auto asked = ask(client, "t-" + c.name);
      if (c.cancel) {
        EXPECT_TRUE(client.call("cancel", Value{{"id", "t-" + c.name}}));
      }
      result = testing::get(asked);
      EXPECT_TRUE(busy(*chat));
    }
    EXPECT_EQ(result, c.expected);
    EXPECT_FALSE(busy(*chat));
    EXPECT_FALSE(answering(*chat));
  }
}

TEST_F(TurnNotifications, ACrashWithNoTurnEndsTheSnipAndAsksForTheErrorBubble) {
  auto supervisor = start(Value{{"ping", {{{"exit", 3}}}}});
  EXPECT_EQ(supervisor.client().call("ping", Value::object()), fail("crash"));
  testing::eventually([&] { return !shown().empty(); });
  EXPECT_EQ(happened(), (std::vector<std::string>{"end snip", "show"}));
  EXPECT_EQ(shown(), (std::vector<Shown>{{{{"at", clock.now_ms()}, {"mode", "error"}, {"reason", "crash"}}, false}}));
  EXPECT_FALSE(busy(*chat));
  EXPECT_TRUE(motions().empty());
}

TEST_F(TurnNotifications, AnApprovalTheBubbleCannotShowStillMovesThePet) {
  const Value request = {{"args", {{"path", "notes.txt"}}}, {"id", "a1"}, {"service", "files"}, {"tool", "read"}};
  auto supervisor = start(Value{{"chat", {notification("approval.ask", request), {{"result", nullptr}}}}});
  auto turn = RunningTurn::begin(*chat, "t1");
  ASSERT_TRUE(turn);
  // The bubble cannot show: the pet acts it out all the same.
  bubble_broken_ = true;
  EXPECT_EQ(supervisor.client().call("chat", Value{{"token", "t1"}}), Result<Value>(nullptr));
  Value asked = request;
  asked["token"] = "t1";
  EXPECT_EQ(shown(), (std::vector<Shown>{{{{"at", clock.now_ms()}, {"mode", "authorization"}, {"request", asked}}, true}}));
  EXPECT_EQ(motions(), (std::vector<std::string>{R"(pet {"kind":"authorization"})"}));
  EXPECT_EQ(active_of(*chat), active_turn("t1"));
}

}  // namespace
}  // namespace quimbly::chat
