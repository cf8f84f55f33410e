// The stand-in brain's side of a chat turn, driven through the real link: the other tests of the turn
// rely on it streaming, asking the user and stopping the way a brain does.
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "brain/methods.h"
#include "brain/supervisor.h"
#include "brain/link_test.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::brain {
namespace {

using json::Value;
using testing::EventLog;
using testing::Scenario;
using testing::TempDir;

class StandInTest : public LinkTest {
 protected:
  using LinkTest::start;
  // The same, its notifications recorded in `log`: a table gives each case a log of its own.
  Supervisor start(const Value& scenario, EventLog& log) {
    scenario_.emplace(scenario, record());
    return Supervisor::with_host(testing::stand_in_brain(), {}, Value::object(), logs(), log.callback(), nullptr,
                                 clock);
  }

  // The notifications of the turn `token`, in arrival order.
  std::vector<std::pair<std::string, Value>> of_turn(const std::string& token) {
    std::vector<std::pair<std::string, Value>> found;
    for (auto& event : events.all()) {
      if (event.second.is_object() && event.second.value("token", "") == token) found.push_back(event);
    }
    return found;
  }
};

TEST_F(StandInTest, TheDefaultChatStreamsTheTypedTextThenAnswersWithASource) {
  auto supervisor = start(Value::object());
  auto answer = supervisor.client().call(methods::kChat, {{"text", "hi there"}, {"token", "turn-1"}});

  const Value step_running = Value::array({{{"status", "running"}, {"title", "Think it over"}}});
  const Value step_done = Value::array({{{"status", "done"}, {"title", "Think it over"}}});
  ASSERT_EQ(answer, (Value{{"answers", Value::array()},
                           {"sources", Value::array({{{"title", "Stand-in notes"}, {"url", "https://example.org/stand-in"}}})},
                           {"steps", step_done},
                           {"text", "You said: hi there"}}));
  using Event = std::pair<std::string, Value>;
  EXPECT_EQ(of_turn("turn-1"), (std::vector<Event>{
                                   {"chat.steps", {{"steps", step_running}, {"token", "turn-1"}}},
                                   {"chat.delta", {{"delta", "You said: "}, {"token", "turn-1"}}},
                                   {"chat.delta", {{"delta", "hi there"}, {"token", "turn-1"}}},
                                   {"chat.steps", {{"steps", step_done}, {"token", "turn-1"}}},
                               }));
}

// The stand-in's own words (its greeting, its answer's first words and its step) follow the locale the
// core configures it with, so a program set to English never hears it in Chinese; a locale it has no
// words for, or none, is English.
TEST_F(StandInTest, ItsGreetingAndAnswersFollowTheConfiguredLocale) {
  struct Case {
    const char* name;
    Value initialize;
    Value configure;  // null: no reconfiguration
    const char* hello;
    const char* answer;
    const char* step;
  };
  const Case cases[] = {
      {"no locale", Value::object(), Value(), "Hello, I'm here.", "You said: hi", "Think it over"},
      {"English", {{"locale", "en"}}, Value(), "Hello, I'm here.", "You said: hi", "Think it over"},
      {"Chinese", {{"locale", "zh"}}, Value(), "你好，我在这里。", "你说：hi", "想一想"},
      {"Korean", {{"locale", "ko"}}, Value(), "안녕, 나 여기 있어.", "당신의 말: hi", "곰곰이 생각하기"},
      {"unknown", {{"locale", "fr"}}, Value(), "Hello, I'm here.", "You said: hi", "Think it over"},
      {"reconfigured", {{"locale", "zh"}}, {{"locale", "ja"}}, "こんにちは、ここにいるよ。", "あなたの言葉：hi",
       "よく考える"},
      {"reconfigured to English", {{"locale", "zh-TW"}}, {{"locale", "en"}}, "Hello, I'm here.", "You said: hi",
       "Think it over"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario_.reset();
    scenario_.emplace(Value::object(), record());
    EventLog log;
    auto supervisor = Supervisor::with_host(testing::stand_in_brain(), {}, c.initialize, logs(), log.callback(),
                                            nullptr, clock);
    const Client brain = supervisor.client();
    if (!c.configure.is_null()) {
      ASSERT_TRUE(brain.call(methods::kConfigure, c.configure));
    }
    EXPECT_EQ(brain.call("preview", {{"text", "Say hello"}}), (Value{{"text", c.hello}}));
    auto answer = brain.call(methods::kChat, {{"text", "hi"}, {"token", "turn-9"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("text", ""), c.answer);
    EXPECT_EQ((*answer)["steps"][0].value("title", ""), c.step);
  }
}

// A question the pet asks in the middle of a turn waits for the user's answer, or for the turn to be
// stopped; either way the turn's call ends.
TEST_F(StandInTest, AnAskedQuestionWaitsForItsAnswerOrForTheTurnsCancel) {
  struct Case {
    const char* name;
    bool answered;  // else the turn is cancelled while the question waits
    Result<Value> chat;
  };
  const Case cases[] = {
      {"answered", true,
       Value{{"answers", Value::array({{{"answer", "tea"}, {"question", "Tea or coffee?"}}})}, {"text", "Tea it is"}}},
      {"cancelled", false, fail("stopped")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    auto supervisor = start({{"chat",
                              {{{"notify", "chat.delta"}, {"params", {{"delta", "Hm"}}}},
                               {{"ask", {{"id", "q1"}, {"options", {"tea", "coffee"}}, {"question", "Tea or coffee?"}}}},
                               {{"result", {{"text", "Tea it is"}}}}}}},
                            log);
    const Client brain = supervisor.client();
    auto chat = std::async(std::launch::async, [brain] { return brain.call(methods::kChat, {{"token", "turn-2"}}); });

    EXPECT_EQ(log.wait(std::string(methods::kChatQuestion))[0],
              (Value{{"id", "q1"}, {"options", {"tea", "coffee"}}, {"question", "Tea or coffee?"}, {"token", "turn-2"}}));
    if (c.answered) {
      EXPECT_EQ(brain.call(methods::kAnswerQuestion, {{"answer", "tea"}, {"id", "q1"}, {"token", "turn-2"}}),
                (Value{{"accepted", true}}));
    } else {
      EXPECT_EQ(brain.call(methods::kCancel, {{"id", "turn-2"}}), Value());
    }
    EXPECT_EQ(testing::get(chat), c.chat);
  }
}

TEST_F(StandInTest, AnAnswerNoQuestionWaitsForIsRefused) {
  auto supervisor = start({{"chat", {{{"ask", {{"id", "q1"}, {"question", "Tea?"}}}}, {{"result", Value::object()}}}}});
  const Client brain = supervisor.client();
  auto chat = std::async(std::launch::async, [brain] { return brain.call(methods::kChat, {{"token", "turn-3"}}); });
  events.wait(std::string(methods::kChatQuestion));

  // Another turn's token, another question, and no turn at all: none reaches the waiting question.
  for (const Value& params : {Value{{"answer", "x"}, {"id", "q1"}, {"token", "turn-4"}},
                              Value{{"answer", "x"}, {"id", "q2"}, {"token", "turn-3"}}, Value{{"answer", "x"}}}) {
    EXPECT_EQ(brain.call(methods::kAnswerQuestion, params), fail("no such question")) << params.dump();
  }
  EXPECT_EQ(brain.call(methods::kAnswerQuestion, {{"answer", "yes"}, {"id", "q1"}, {"token", "turn-3"}}),
            (Value{{"accepted", true}}));
  EXPECT_EQ(testing::get(chat), (Value{{"answers", Value::array({{{"answer", "yes"}, {"question", "Tea?"}}})}}));
  // Answered once: a second answer finds no question.
  EXPECT_EQ(brain.call(methods::kAnswerQuestion, {{"answer", "no"}, {"id", "q1"}, {"token", "turn-3"}}),
            fail("no such question"));
}

}  // namespace
}  // namespace quimbly::brain
