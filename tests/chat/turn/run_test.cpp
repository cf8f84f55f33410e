// What a turn stores when the brain's answer comes with more than text, or the history refuses part of
// it; snip-card questions; a pet switched during the turn; the secrets a turn carries.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/turn/turn_fixture.h"
#include "locale/locale.h"
#include "testing/page_events.h"

namespace quimbly::chat::turn {
namespace {

namespace fs = std::filesystem;

using TurnRun = TurnFixture;

TEST_F(TurnRun, TheAnswerIsStoredEvenWhenThePetsQuestionsCannotBe) {
  // The number after "chat#" picks the steps for that call to the brain, counted from 1, so the
  // cases below must stay in this order. The second result offers a number as question, a bare
  // string and an entry without an answer; the third has neither text nor a usable source list.
  start_brain(json::Value::parse(R"({
    "chat#1": [{"result": {"answers": [{"answer": "tea", "question": "Tea?"}], "text": "Hello"}}],
    "chat#2": [{"result": {"answers": [{"answer": "x", "question": 1}, "junk", {"question": "q"}], "text": "Fine"}}],
    "chat#3": [{"notify": "chat.delta", "params": {"delta": "streamed"}}, {"result": {"sources": 3}}]})"));
  // A real SQLite failure, on the question only: the answer's write still goes through.
  {
    // The trigger fires on an UPDATE that names the question column. Inserting the turn and
    // updating its other columns still work, which lets the first case report an error and yet
    // store "Hello".
    auto db = history::open(companion->dir());
    ASSERT_TRUE(db) << db.error();
    db->exec("CREATE TRIGGER refuse BEFORE UPDATE OF question ON turns BEGIN SELECT RAISE(ABORT,'full'); END");
  }
  struct Case {
    const char* name;
    std::string outcome;
    // The row as question, answer, steps and sources, joined by bars.
    std::string stored;
  };
  const Case cases[] = {
      {"the pet asked and was answered", "error " + locale::t("host.choiceSave"), "Hi|Hello|[]|"},
      {"no answer is a pair of texts: the question stays", "answer Fine", "Hi|Fine|[]|"},
      {"no text in the result: what was streamed", "answer ", "Hi|streamed|[]|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call returns when its turn is over, so the token "t" can be used again by the next
    // case.
    EXPECT_EQ(outcome_of(call("send_chat", question("t", "Hi"))), c.outcome);
    EXPECT_EQ(stored(newest_turn()), c.stored);
    EXPECT_FALSE(chat->is_running());
  }
}

TEST_F(TurnRun, APetSwitchedDuringTheTurnGetsTheAnswerStoredButPlaysNothing) {
  // The pause holds the answer back until the resume call below, which leaves time to change the
  // active pet. The result asks for "waving", so the missing action in the events at the end is
  // due to the switch.
  start_brain({{"chat", {{{"pause", true}},
                         {{"result", {{"petAction", {{"action", "waving"}, {"reason", "asked"}}}, {"text", "ok"}}}}}}});
  write_pet("kiki", "Kiki", "");
  // Taken before the question is sent, so that the events compared below begin with this turn's
  // first one.
  const std::size_t from = desktop.events.size();
  auto answered = send(question("t-switch", "Hi"));
  // The switch must come after the turn has started with mochi; made earlier, it would simply be a
  // turn of kiki.
  testing::eventually([&] { return chat->is_running(); });
  ASSERT_TRUE(state->update_settings([](Settings& settings) { settings.activeId = "kiki"; }));
  auto brain = companion->client();
  ASSERT_TRUE(brain);
  ASSERT_TRUE(brain->call("stand_in.resume", {{"token", "t-switch"}}));
  EXPECT_EQ(outcome_of(testing::get(std::move(answered))), "answer ok");
  EXPECT_EQ(stored(newest_turn()), "Hi|ok|[]|");
  // The pet returns to plain idle with no action, while the pages are still told that the chat
  // changed.
  EXPECT_EQ(sent_since(from), (std::vector<std::string>{R"(pet companion-motion {"at":1234,"kind":"thinking"})",
                                                        R"(pet companion-motion {"kind":"idle"})",
                                                        "* chat-updated null"}));
}

// A snip card with its recognized text, and a voice with a key.
class SnipTurn : public TurnFixture {
 protected:
  static constexpr const char* kVoiceKey = "sk-voice-e37";
  struct CardAndVoice final : Features {
    std::optional<json::Value> voice(const fs::path&) const override { return json::Value{{"apiKey", kVoiceKey}}; }
    Result<SnipInput> snip_input(std::uint64_t generation) const override {
      // Card 7 is the one that exists; another number fails like a card that is gone.
      if (generation != 7) return fail(locale::t("host.snipAgain"));
      // The card gives a text file and no picture, so the request to the brain must have no image.
      return SnipInput{{{"ocr.txt", "words"}}, std::nullopt};
    }
  };
  std::shared_ptr<const Features> features() override { return std::make_shared<CardAndVoice>(); }
};

TEST_F(SnipTurn, ASnipCardsQuestionGoesToItsTopicWithItsTextAndNoSecretIsWrittenAnywhere) {
  start_brain(json::Value::object());
  const std::string typed = "e37-question";
  json::Value gone = question("t-gone", typed);
  gone["screenshot"] = 7;
  // The card is valid but the topic does not exist, so the refusal comes from the topic. It must
  // come before a turn is written: the newest turn is still 0 afterwards.
  gone["screenshotTopic"] = 999;
  auto refused = call("send_chat", gone);
  EXPECT_EQ(refused, fail(locale::t("host.topicGone")));
  EXPECT_EQ(newest_turn(), 0);

  // The card's text stands in for its picture; the page's picture and files are not used.
  json::Value asked = question("t-snip", typed);
  asked["screenshot"] = 7;
  asked["image"] = "aGk=";
  asked["files"] = json::Value::array({{{"name", "mine.txt"}, {"text", "mine"}}});
  EXPECT_EQ(outcome_of(call("send_chat", asked)), "answer You said: " + typed);
  // The stored question has a mark for the card and one for its file before the typed words,
  // whereas the brain gets the typed words alone as text.
  EXPECT_EQ(value("SELECT question FROM turns WHERE id=" + std::to_string(newest_turn())),
            "［截图］［文件：ocr.txt］" + typed);
  const std::vector<json::Value> sent = received("chat");
  // An ASSERT, because back() on an empty vector is undefined.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["files"], json::Value::parse(R"([{"name":"ocr.txt","text":"words"}])"));
  EXPECT_FALSE(sent.back().contains("image"));
  EXPECT_EQ(sent.back()["speak"]["apiKey"], kVoiceKey);
  EXPECT_EQ(sent.back()["text"], typed);

  // Only the brain saw the key; no log holds the question either.
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    if (!entry.is_regular_file() || entry.path() == record) continue;
    const std::string text = testing::read_file(entry.path());
    EXPECT_EQ(text.find(kVoiceKey), std::string::npos) << entry.path();
    // The typed question is looked for in log files only, because the history has to keep it.
    if (entry.path().parent_path().filename() == "logs") {
      EXPECT_EQ(text.find(typed), std::string::npos) << entry.path();
    }
  }
  EXPECT_EQ(refused.error().find(kVoiceKey), std::string::npos);
}

}  // namespace
}  // namespace quimbly::chat::turn
