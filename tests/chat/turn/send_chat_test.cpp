// One chat turn through "send_chat", end to end with the stand-in brain, for each way a turn can end:
// what the page gets back, what the history keeps, the events in order, and that nothing of the turn
// stays behind (no active turn, no leased token).
#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/turn/turn_fixture.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"
#include "locale/locale.h"
#include "persona/persona.h"

namespace quimbly::chat::turn {
namespace {

using SendChat = TurnFixture;

const std::string kThinking = R"(pet companion-motion {"at":1234,"kind":"thinking"})";
const std::string kIdle = R"(pet companion-motion {"kind":"idle"})";
const std::string kError = R"(pet companion-motion {"kind":"error"})";
const std::string kUpdated = "* chat-updated null";
const std::string kRunning = R"([{"status":"running","title":"Look"}])";
// The step of kRunning as it is stored when the turn ends early: a step still running becomes
// failed, with a reason.
const std::string kInterrupted = R"([{"reason":"Interrupted","status":"failed","title":"Look"}])";

json::Value notify(const char* method, json::Value params) { return {{"notify", method}, {"params", std::move(params)}}; }

TEST_F(SendChat, EachWayATurnEndsIsAnsweredStoredAndCleanedUp) {
  struct Case {
    const char* name;
    // The case without a brain has to come first, because once a later case has started the brain
    // it stays on for the rest.
    bool brain_on;
    json::Value args;
    // Runs on the test's thread while the turn is under way; left empty where nothing has to
    // happen in between.
    std::function<void(const std::string& token, std::size_t from)> meanwhile;
    std::string outcome;
    std::string stored;  // "" when no turn row is written
    std::vector<std::string> events;
    bool tips;
  };
  // Only questions that reach the brain count towards the numbers. The first three cases are
  // turned away before that, so "chat#1" belongs to the answered case, and "chat#4" to the first
  // question of the last one, whose second question is refused.
  const json::Value chat_steps = {
      {"chat#1",
       {notify("chat.steps", {{"steps", json::Value::parse(kRunning)}}), notify("chat.delta", {{"delta", "Hel"}}),
        {{"ask", {{"id", "q1"}, {"question", "Tea?"}}}}, notify("chat.rewind", {{"text", "Hello"}}),
        {{"result",
          {{"petAction", {{"action", "waving"}, {"reason", "asked"}}},
           {"sources", {{{"title", "S"}, {"url", "https://s.example"}}}},
           {"steps", {{{"status", "done"}, {"title", "Look"}}}},
           {"text", "Hello"}}}}}},
      {"chat#2",
       {notify("chat.steps", {{"steps", json::Value::parse(kRunning)}}), notify("chat.delta", {{"delta", "Hal"}}),
        {{"error", {{"code", 1}, {"message", "no model"}}}}}},
      {"chat#3",
       {notify("chat.steps", {{"steps", json::Value::parse(kRunning)}}), notify("chat.delta", {{"delta", "Par"}}),
        {{"wait_cancel", true}}}},
      {"chat#4", {{{"pause", true}}, {{"result", {{"text", "first"}}}}}},
  };
  // The arguments are taken by value, so each case changes its own copy.
  auto with = [](json::Value args, const char* key, json::Value value) {
    args[key] = std::move(value);
    return args;
  };
  const Case cases[] = {
      {"the brain switched off", false, question("t-off", "Hi"), {}, "error disabled", "", {}, false},
      {"only spaces with a picture", true, with(question("t-blank", " \t "), "image", "aGk="), {},
       "error " + locale::t("host.enterMessage"), "", {}, false},
      {"a snip card that is gone", true, with(question("t-snip", "Hi"), "screenshot", 3), {},
       "error " + locale::t("host.snipAgain"), "", {}, false},
      {"answered, with the pet's question answered on the way", true, question("t-ok", "Hi"),
       [this](const std::string& token, std::size_t from) {
         // The question has to be open before it can be answered. Waiting from this case's first
         // event keeps an earlier case's question from being taken for it.
         wait_notified(from, "chat.question");
         auto answered = call("answer_question", {{"answer", "tea"}, {"id", "q1"}, {"token", token}});
         ASSERT_TRUE(answered) << answered.error();
       },
       "answer Hello",
       "Hi\nMochi asked: Tea?\nMy answer: tea|Hello|[{\"status\":\"done\",\"title\":\"Look\"}]|"
       "[{\"title\":\"S\",\"url\":\"https://s.example\"}]",
       {kThinking, "* brain-event chat.steps", "* brain-event chat.delta", "* brain-event chat.question",
        "* brain-event chat.rewind", R"(pet companion-motion {"action":"waving","kind":"idle","sleep":false})",
        kUpdated},
       true},
      {"the brain's error", true, question("t-err", "Hi"), {}, "error no model", "Hi|Hal|" + kInterrupted + "|",
       {kThinking, "* brain-event chat.steps", "* brain-event chat.delta", kError, kUpdated}, false},
      {"cancelled", true, question("t-cancel", "Hi"),
       [this](const std::string& token, std::size_t from) {
         // Cancelling only after the delta has arrived makes sure that "Par" was streamed, so the
         // stored answer is certain.
         wait_notified(from, "chat.delta");
         auto cancelled = call("cancel_chat", {{"token", token}});
         ASSERT_TRUE(cancelled) << cancelled.error();
       },
       "error stopped", "Hi|Par|" + kInterrupted + "|",
       {kThinking, "* brain-event chat.steps", "* brain-event chat.delta", kIdle, kUpdated}, false},
      {"a second question while it runs", true, question("t-first", "Hi"),
       [this](const std::string& token, std::size_t) {
         // Without this wait the second question could arrive first and become the running turn.
         testing::eventually([&] { return chat->is_running(); });
         // The second question is refused at once and not queued. The first one stays active under
         // its own token, and the resume below then lets it finish with "first".
         EXPECT_EQ(call("send_chat", question("t-second", "Again")), fail(locale::t("chat.stopFirst")));
         EXPECT_EQ(chat->active()->token, token);
         auto brain = companion->client();
         ASSERT_TRUE(brain);
         ASSERT_TRUE(brain->call("stand_in.resume", {{"token", token}}));
       },
       "answer first", "Hi|first|[]|", {kThinking, kIdle, kUpdated}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Started once for all cases: the chat calls are counted across them, and starting again would
    // play the steps from "chat#1".
    if (c.brain_on && !companion->client()) start_brain(chat_steps);
    const std::string token = c.args["token"];
    const std::int64_t before = newest_turn();
    const std::size_t from = desktop.events.size();
    // Returns while the turn is still running, which lets the step below act on it; get() further
    // down waits for the end.
    auto answered = send(c.args);
    if (c.meanwhile) c.meanwhile(token, from);
    EXPECT_EQ(outcome_of(testing::get(std::move(answered))), c.outcome);
    const std::int64_t after = newest_turn();
    // An unchanged newest id means that no row was written, which the cases give as an empty
    // string.
    EXPECT_EQ(after == before ? "" : stored(after), c.stored);
    EXPECT_EQ(sent_since(from), c.events);
    EXPECT_EQ(tips_since(from), c.tips);
    EXPECT_FALSE(chat->is_running());
    // The token must be given up on every way out, including the refusals before the brain is
    // asked.
    EXPECT_FALSE(companion->host()->has_token(token));
  }
}

TEST_F(SendChat, APersonaThatCannotBeReadEndsTheTurnWithItsQuestionStored) {
  // The memory text is kept in the commit that writes the question; a persona that fails to read must
  // not take the user's question with it.
  start_brain(json::Value::object());
  // The file exists but does not parse, so the failure comes while the parameters are being built,
  // before the brain is asked.
  testing::write_file(companion->dir() / persona::kFileName, "not json");
  const std::int64_t before = newest_turn();
  EXPECT_EQ(outcome_of(testing::get(send(question("t-persona", "Hi")))), "error " + locale::t("host.personaBad"));
  ASSERT_GT(newest_turn(), before);
  // The question alone is kept. The steps are empty here, not the "[]" of a turn that the brain
  // had begun to answer.
  EXPECT_EQ(stored(newest_turn()), "Hi|||");
  EXPECT_FALSE(chat->is_running());
  EXPECT_FALSE(companion->host()->has_token("t-persona"));
}

TEST_F(SendChat, WithoutAnActivePetNothingStarts) {
  start_brain(json::Value::object());
  ASSERT_TRUE(state->update_settings([](Settings& settings) { settings.activeId = std::nullopt; }));
  // Counted after the settings change, so that events it may cause are not taken for the
  // question's.
  const std::size_t from = desktop.events.size();
  EXPECT_EQ(call("send_chat", question("t-nopet", "Hi")), fail(locale::t("host.pickPet")));
  EXPECT_TRUE(sent_since(from).empty());
  EXPECT_EQ(newest_turn(), 0);
  EXPECT_FALSE(chat->is_running());
}

TEST_F(SendChat, ABrainThatDiesMidTurnKeepsWhatWasStreamedAndTheNextTurnIsAnswered) {
  // The pause keeps the call open after the first delta, so the process is killed in the middle of
  // the turn and not after it.
  start_brain({{"chat", {notify("chat.delta", {{"delta", "Hel"}}), {{"pause", true}}}}});
  const std::size_t from = desktop.events.size();
  auto answered = send(question("t-crash", "Hi"));
  wait_notified(from, "chat.delta");
  auto brain = companion->client();
  ASSERT_TRUE(brain);
  // Asked over the same client while the chat call is paused, so the signal goes to the very
  // process that holds the turn.
  auto pid = brain->call("pid", json::Value::object());
  ASSERT_TRUE(pid) << pid.error();
  // The restarted brain answers as it does by default.
  scenario.emplace(json::Value::object(), record);
  ASSERT_EQ(::kill(pid->get<int>(), SIGKILL), 0);
  EXPECT_EQ(outcome_of(testing::get(std::move(answered))), "error crash");
  EXPECT_EQ(stored(newest_turn()), "Hi|Hel|[]|");
  EXPECT_EQ(sent_since(from), (std::vector<std::string>{kThinking, "* brain-event chat.delta", kError, kUpdated}));
  EXPECT_FALSE(chat->is_running());
  EXPECT_FALSE(companion->host()->has_token("t-crash"));

  // The crash has to be noticed before the clock moves on, since the restart is waited for in the
  // test's time. The second "ready" is the restarted brain's; the first came from the original
  // start.
  wait_brain_event("crash", 1);
  clock.advance(std::chrono::seconds(1));
  wait_brain_event("ready", 2);
  EXPECT_EQ(outcome_of(call("send_chat", question("t-after", "again"))), "answer You said: again");
  // The first 21 characters are the question, a bar and the answer: 5 + 1 + 15. The steps and
  // sources after them are not compared.
  EXPECT_EQ(stored(newest_turn()).substr(0, 21), "again|You said: again");
}

// The member names of an object, in the order they were written.
std::vector<std::string> keys(const json::Record& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// The topic's earlier turns reach the brain as the pages get them, each turn's members in their declared
// order; the request's own keys and those of its parameters stand in ascending order. Read from the
// lines as the brain received them.
TEST_F(SendChat, EarlierTurnsReachTheBrainInTheirDeclaredLayout) {
  start_brain(json::Value::object());
  EXPECT_EQ(outcome_of(call("send_chat", question("t-1", "Hi"))), "answer You said: Hi");
  EXPECT_EQ(outcome_of(call("send_chat", question("t-2", "Again"))), "answer You said: Again");

  std::vector<json::Record> chats;
  // Calls other than "chat" are skipped. The lines belong to a temporary list that lives as long
  // as the loop, so they can be moved out of it.
  for (json::Record& line : testing::received_by_brain<json::Record>(record)) {
    if (line.value("method", "") == "chat") chats.push_back(std::move(line));
  }
  // An ASSERT, because both entries are accessed by index below.
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_TRUE(chats[0]["params"]["history"].empty());
  const json::Record& asked = chats[1];
  EXPECT_EQ(keys(asked), (std::vector<std::string>{"id", "jsonrpc", "method", "params"}));
  const json::Record& params = asked["params"];
  for (const json::Record* object : {&params, &params["pet"], &params["sections"]}) {
    const std::vector<std::string> names = keys(*object);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << object->dump();
  }
  ASSERT_EQ(params["history"].size(), 1u);
  const json::Record& earlier = params["history"][0];
  // This order is not alphabetical, so it would be lost if the earlier turns passed through a type
  // that sorts its keys.
  EXPECT_EQ(keys(earlier), (std::vector<std::string>{"id", "steps", "sources", "question", "answer", "at", "timeNote",
                                                     "pet"}));
  EXPECT_EQ(earlier["question"], "Hi");
  EXPECT_EQ(earlier["answer"], "You said: Hi");
  EXPECT_EQ(earlier["pet"], "mochi");
}

}  // namespace
}  // namespace quimbly::chat::turn
