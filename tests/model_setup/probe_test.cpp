// One-shot brains and the set-up view: the real stand-in brain is started for one call and is gone
// from the process table afterwards, whatever the call gave; keys never come back in answers or
// errors; the view tells the draft's key state, revision and whether it is in use.
#include "model_setup/probe.h"

#include <signal.h>

#include <future>

#include <gtest/gtest.h>

#include "fixture.h"
#include "model_setup/setup.h"
#include "testing/wait.h"

namespace quimbly::model_setup {
namespace {

using namespace std::chrono_literals;
using draft::Draft;

Draft ollama() {
  return Draft{.service = "ollama",
               .base_url = "http://127.0.0.1:11434/v1",
               .model = "",
               .vision_model = "",
               .can_see = false,
               .context_window = 32768,
               .protocol = "openai-completions"};
}

// DeepSeek's chat model in a draft that says it sees pictures.
Draft seeing_deepseek() {
  Draft draft = testing::deepseek();
  draft.can_see = true;
  return draft;
}

class ProbeTest : public testing::SetupTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(testing::children_of_this_process(), std::vector<pid_t>{}) << "a one-shot brain is still running";
    SetupTest::TearDown();
  }

  // A probe on a thread of its own, for calls that wait on the test clock.
  std::future<Result<json::Value>> probe_later(Draft draft, std::string key, std::string method) {
    return std::async(std::launch::async, [this, draft, key, method] {
      return run_probe(*companion, clock, draft, key, method);
    });
  }

  void wait_received(const std::string& method) {
    testing::eventually([&] { return !received(method).empty(); });
  }
};

TEST_F(ProbeTest, TheBrainStartsWithTheDraftAndKeyAnswersOnceAndIsGone) {
  testing::Scenario scenario({{"models", {{{"result", {{"models", {"m1", "m2"}}}}}}}}, record);
  auto answer = run_probe(*companion, clock, seeing_deepseek(), "sk-probe", "models");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json::Value{{"models", {"m1", "m2"}}}));
  auto started = received("initialize");
  ASSERT_EQ(started.size(), 1u);
  json::Value expected = draft::to_value(seeing_deepseek());
  expected["apiKey"] = "sk-probe";
  EXPECT_EQ(started[0], expected);
  EXPECT_EQ(received("models"), std::vector<json::Value>{json::Value::object()});
  EXPECT_EQ(testing::children_of_this_process(), std::vector<pid_t>{});
}

TEST_F(ProbeTest, ABrainThatDoesNotAnswerIsStoppedAfterTheMethodsLimit) {
  testing::Scenario scenario({{"models", {{{"hang", true}}}}}, record);
  auto answer = probe_later(ollama(), "", "models");
  wait_received("models");
  EXPECT_FALSE(testing::children_of_this_process().empty());
  clock.advance(69s);
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(testing::get(std::move(answer)), fail("timeout"));
  // TearDown checks that the brain is gone from the process table.
}

TEST_F(ProbeTest, ABrainThatCrashesMidCallIsReapedAndTheCallFails) {
  testing::Scenario scenario({{"test", {{{"signal", "KILL"}}}}}, record);
  EXPECT_EQ(run_probe(*companion, clock, seeing_deepseek(), "sk-probe", "test"), fail("crash"));
}

TEST_F(ProbeTest, ErrorsAndAnswersNeverCarryTheKey) {
  struct Case {
    std::string name;
    json::Value steps;
    Result<json::Value> expected;
  };
  const std::string key = "sk-very-secret-42";
  auto error = [](std::string message) {
    json::Value step = json::Value::object();
    step["error"] = {{"code", 1}, {"message", std::move(message)}};
    return json::Value::array({step});
  };
  json::Value echo = json::Value::object();
  echo["echo"] = "key=" + key;
  echo[key] = 1;
  echo["list"] = json::Value::array({key});
  json::Value masked = json::Value::object();
  masked["echo"] = "key=***";
  masked["***"] = 1;
  masked["list"] = json::Value::array({"***"});
  json::Value echo_step = json::Value::object();
  echo_step["result"] = echo;
  const std::vector<Case> cases = {
      {"a code passes", error("auth"), fail("auth")},
      {"a sentence becomes the generic code", error("401 Unauthorized: Bearer " + key), fail("brainError")},
      {"a code that is the key", error("sk_very_secret"), fail("brainError")},
      {"a key echoed in an answer is masked", json::Value::array({echo_step}), masked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Scenario scenario({{"test", c.steps}}, record);
    const std::string used = c.name == "a code that is the key" ? "sk_very_secret" : key;
    EXPECT_EQ(run_probe(*companion, clock, seeing_deepseek(), used, "test"), c.expected);
  }
  // The key went to the brains' start-up parameters and nowhere else: not into the companion folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(companion->dir())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(testing::read_file(entry.path()).find(key), std::string::npos) << entry.path();
  }
}

TEST_F(ProbeTest, WithoutItsProgramNoBrainStarts) {
  companion::runtime::Launch launch{.secrets = companion->secrets(),
                           .brain_program = fail("no such folder")};
  auto other = companion::runtime::Companion::open(data.path(), std::move(launch));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(run_probe(**other, clock, ollama(), "", "models"), fail("Couldn't start the AI helper"));
}

// ---- The view and the models list ------------------------------------------------------------------

class ViewTest : public ProbeTest {};

TEST_F(ViewTest, ADraftWithoutAnAddressGetsTheShortView) {
  const json::Value custom_default = {{"baseUrl", ""}, {"canSee", false}, {"contextWindow", 32768}, {"model", ""},
                                      {"protocol", "openai-completions"}, {"service", "custom"}, {"visionModel", ""}};
  const json::Value short_view = {{"active", false}, {"draft", custom_default}, {"hasKey", false}, {"revision", ""}};
  EXPECT_EQ(view(*companion, "custom", std::nullopt), short_view);
  // A given draft with an unknown service: short without an address, refused with one.
  Draft unknown = ollama();
  unknown.service = "nowhere";
  unknown.base_url = "";
  auto shown = view(*companion, std::nullopt, unknown);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_FALSE(shown->contains("canClear"));
  unknown.base_url = "https://example.com";
  EXPECT_EQ(view(*companion, std::nullopt, unknown), fail("Unknown model service"));
  EXPECT_EQ(view(*companion, "OpenAI", std::nullopt), fail("Unknown model service"));
}

TEST_F(ViewTest, WithoutArgumentsTheMainModelIsShownActiveOnlyWhileTheCompanionIsOn) {
  companion::Settings settings = companion->settings();
  seeing_deepseek().install(settings, "");
  settings.base_url = "https://api.deepseek.com/";
  ASSERT_TRUE(keychain.set_password(credentials::kService, credentials::binding("deepseek", settings.base_url), "sk-old"));
  put_in_force(settings);

  auto off = view(*companion, std::nullopt, std::nullopt);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["draft"], draft::to_value(seeing_deepseek()));  // normalized
  EXPECT_EQ((*off)["active"], false);
  EXPECT_EQ((*off)["hasKey"], true);
  EXPECT_EQ((*off)["canClear"], true);
  EXPECT_EQ((*off)["revision"], "");

  settings.enabled = true;
  put_in_force(settings);
  EXPECT_EQ((*view(*companion, std::nullopt, std::nullopt))["active"], true);
  // Another service: the catalogue's default, no key, nothing to clear.
  auto other = view(*companion, "openai", std::nullopt);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ((*other)["draft"]["service"], "openai");
  EXPECT_EQ((*other)["active"], false);
  EXPECT_EQ((*other)["hasKey"], false);
  EXPECT_EQ((*other)["canClear"], false);
}

TEST_F(ViewTest, AServiceShowsTheDraftOfItsLatestKeyUnlessThatKeyIsInUse) {
  Draft stored = seeing_deepseek();
  stored.model = "deepseek-reasoner";
  auto saved = save_key(*companion, stored, "sk-deep");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["hasKey"], true);
  const std::string revision = (*saved)["revision"];
  EXPECT_TRUE(revision.starts_with(stored.binding() + "/")) << revision;

  // Not in use: the draft stored with the key.
  EXPECT_EQ((*view(*companion, "deepseek", std::nullopt))["draft"]["model"], "deepseek-reasoner");
  // In use under that version (with other model names): the main model as it is in use.
  companion::Settings settings = companion->settings();
  seeing_deepseek().install(settings, revision);
  settings.enabled = true;
  put_in_force(settings);
  auto shown = view(*companion, "deepseek", std::nullopt);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["draft"]["model"], "deepseek-chat");
  EXPECT_EQ((*shown)["active"], true);
  // A stored draft that no longer reads.
  auto index = credentials::Store::index(companion->dir());
  ASSERT_TRUE(index) << index.error();
  index->records.begin()->second.draft = json::Value{{"service", "deepseek"}, {"model", 5}};
  ASSERT_TRUE(credentials::Store::persist(companion->dir(), *index));
  EXPECT_EQ(view(*companion, "deepseek", std::nullopt),
            fail("The saved model setup is damaged"));
}

TEST_F(ViewTest, ModelsAreListedWithTheDraftsKeyAndAStaleRevisionStartsNoBrain) {
  testing::Scenario scenario({{"models", {{{"result", {"m1"}}}}}}, record);
  // A service that needs a key and has none: no brain.
  EXPECT_EQ(models(*companion, clock, seeing_deepseek(), ""), fail("missingKey"));
  // A local service without a key: the probe runs with an empty key; an empty model is fine.
  EXPECT_EQ(models(*companion, clock, ollama(), ""), json::Value::array({"m1"}));
  EXPECT_EQ(received("initialize").back()["apiKey"], "");

  auto before = view(*companion, std::nullopt, seeing_deepseek());
  ASSERT_TRUE(before) << before.error();
  ASSERT_TRUE(save_key(*companion, seeing_deepseek(), "sk-one"));
  const auto brains = received("initialize").size();
  EXPECT_EQ(models(*companion, clock, seeing_deepseek(), (*before)["revision"].get<std::string>()),
            fail("The model setup has changed. Please refresh and try again"));
  EXPECT_EQ(received("initialize").size(), brains);
  auto after = view(*companion, std::nullopt, seeing_deepseek());
  EXPECT_EQ(models(*companion, clock, seeing_deepseek(), (*after)["revision"].get<std::string>()),
            json::Value::array({"m1"}));
  EXPECT_EQ(received("initialize").back()["apiKey"], "sk-one");
}

}  // namespace
}  // namespace quimbly::model_setup
