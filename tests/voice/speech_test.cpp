// Speech through the command rows, the companion and the stand-in brain as a child: the settings'
// test streams the tone to the pet window, a stop ends it, speaking follows the voice's switch, and the
// services' voices come from a one-shot brain.
#include "voice/speech.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "testing/page_events.h"
#include "voice/notifications.h"
#include "testing/companion.h"
#include "testing/held_threads.h"
#include "pet_menu/pet_menu.h"
#include "quimbly_window/quimbly_window.h"
#include "voice/commands.h"

namespace quimbly::voice {
namespace {

class SpeechTest : public testing::CommandsFixture {
 protected:
  void TearDown() override {
    SPEAKING.store(false);
    CommandsFixture::TearDown();
  }

  // The program's voice rows and speech notifications, with `active_pet` active; the stand-in brain
  // plays `steps` once started.
  void begin(const std::string& active_pet = "mochi", const json::Value& steps = json::Value::object()) {
    SPEAKING.store(false);
    ASSERT_TRUE(desktop.shell.create_window({.label = "pet", .url = "pet.html", .size = {200, 200}}));
    scenario.emplace(steps, record);
    write_pet("mochi", "Mochi", "");
    quimbly::commands::Table table;
    ASSERT_TRUE(add_rows(table));
    serve(std::move(table), active_pet);
    ASSERT_NE(companion, nullptr);
    brain::hooks::Notifications notifications;
    ASSERT_TRUE(add_notifications(notifications, desktop.shell));
    testing::plug(*companion, app, std::move(notifications));
  }

  void start_brain() {
    companion::Settings settings = companion->settings();
    settings.enabled = true;
    companion->replace_settings(settings);
    {
      std::lock_guard configuration(companion->configuration());
      ASSERT_TRUE(companion->sync(settings, ""));
    }
    wait_brain_event("ready", 1);
  }

  // The voice set up through the rows: a service, a voice and its key.
  void set_up_voice(bool on) {
    auto saved = call("save_voice", {{"voice", {{"enabled", on}, {"provider", "openai"}, {"voice", "alloy"}}}});
    ASSERT_TRUE(saved) << saved.error();
    auto keyed = call("save_voice_key", {{"provider", "openai"}, {"key", kKey}});
    ASSERT_TRUE(keyed) << keyed.error();
    EXPECT_EQ((*keyed)["ready"], true);
  }

  // The "speech" events the pet window got, as {method, part} (part 0 when none).
  struct Heard {
    std::string method;
    int part = 0;
    bool operator==(const Heard&) const = default;
  };
  std::vector<Heard> heard() {
    std::vector<Heard> out;
    for (const auto& sent : desktop.events.all()) {
      if (sent.target != "pet" || sent.event != "speech") continue;
      const auto& params = sent.payload["params"];
      out.push_back({sent.payload["method"].get<std::string>(), params.contains("part") ? params["part"].get<int>() : 0});
    }
    return out;
  }

  std::size_t voice_changes() {
    std::size_t count = 0;
    for (const auto& sent : desktop.events.all()) count += sent.target == "*" && sent.event == kChangedEvent;
    return count;
  }

  static constexpr const char* kKey = "sk-voice-secret-1";
  std::optional<testing::Scenario> scenario;
};

TEST_F(SpeechTest, TheTestStreamsTheToneToThePetWindowWhileTheVoiceIsOff) {
  begin();
  start_brain();
  set_up_voice(false);
  EXPECT_EQ(voice_changes(), 2u);
  auto tested = call("test_voice", json::Value::object());
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_TRUE(tested->is_null());
  testing::eventually([&] { return heard().size() >= 6; });
  EXPECT_EQ(heard(), (std::vector<Heard>{{"speech.audio", 1}, {"speech.audio", 2}, {"speech.audio", 3},
                                         {"speech.audio", 4}, {"speech.audio", 5}, {"speech.end", 0}}));
  EXPECT_FALSE(SPEAKING.load());
  const auto spoken = received("speak");
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(spoken[0], json::Value({{"speak", {{"apiKey", kKey}, {"provider", "openai"}, {"voice", "alloy"}}},
                                    {"text", "Hi, I'm Mochi."}}));
  // The key went to the brain and to the keychain, and nowhere into the companion's files or logs.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(companion->dir())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(files::read(entry.path())->find(kKey), std::string::npos) << entry.path();
    }
  }
}

TEST_F(SpeechTest, TheTestSaysTheProductsNameWithoutAPetAndNeedsACompleteSpeaker) {
  begin("gone");
  start_brain();
  EXPECT_EQ(call("test_voice", json::Value::object()).error(), "Choose a voice and save the voice service's key first");
  ASSERT_TRUE(call("save_voice", {{"voice", {{"provider", "openai"}}}}));
  ASSERT_TRUE(call("save_voice_key", {{"provider", "openai"}, {"key", kKey}}));
  EXPECT_EQ(call("test_voice", json::Value::object()).error(), "Choose a voice and save the voice service's key first");
  ASSERT_TRUE(call("save_voice", {{"voice", {{"provider", "openai"}, {"voice", "alloy"}}}}));
  ASSERT_TRUE(call("test_voice", json::Value::object()));
  EXPECT_EQ(received("speak").at(0)["text"], "Hi, I'm Quimbly.");
}

TEST_F(SpeechTest, StopSpeechEndsWhatThePetIsSaying) {
  begin("mochi", {{"speak", json::Value::array({{{"tone", 2}}, {{"wait_speech_stop", true}}})}});
  start_brain();
  set_up_voice(true);
  auto answer = std::make_shared<std::promise<Result<json::Record>>>();
  auto answered = answer->get_future();
  desktop.shell.invoke("quimbly", "test_voice", json::Value::object(),
                       [answer](Result<json::Record> outcome) { answer->set_value(std::move(outcome)); });
  testing::eventually([&] { return heard().size() >= 2; });
  EXPECT_TRUE(SPEAKING.load());
  // From the pet window, as a click on the speaking pet calls it.
  auto stopped = testing::page_call(desktop.shell, "pet", "stop_speech");
  ASSERT_TRUE(stopped) << stopped.error();
  auto tested = testing::get(std::move(answered));
  ASSERT_TRUE(tested) << tested.error();
  testing::eventually([&] { return heard().size() >= 4; });
  EXPECT_EQ(heard(), (std::vector<Heard>{{"speech.audio", 1}, {"speech.audio", 2}, {"speech.stop", 0}, {"speech.end", 0}}));
  EXPECT_FALSE(SPEAKING.load());
  EXPECT_EQ(received("speech_stop").size(), 1u);
}

TEST_F(SpeechTest, StoppingWhileSilentTellsOnlyThePetWindow) {
  begin();
  // No brain at all: the pet is told, and nothing else is needed.
  ASSERT_TRUE(call("stop_speech", json::Value::object()));
  start_brain();
  ASSERT_TRUE(call("stop_speech", json::Value::object()));
  // Switching the voice off stops speech too.
  auto off = call("set_voice_enabled", {{"on", false}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ(heard(), (std::vector<Heard>{{"speech.stop", 0}, {"speech.stop", 0}, {"speech.stop", 0}}));
  for (const auto& sent : desktop.events.all()) {
    if (sent.event == "speech") {
      EXPECT_EQ(sent.payload.dump(), R"({"method":"speech.stop","params":{}})");
    }
  }
  EXPECT_TRUE(received("speech_stop").empty());
  EXPECT_EQ(voice_changes(), 1u);
}

TEST_F(SpeechTest, SpeakingFollowsTheVoicesSwitch) {
  begin();
  start_brain();
  set_up_voice(false);
  speak_if_on(app, companion, "Water the plants");  // off: nothing is said, nothing is even started
  ASSERT_TRUE(call("set_voice_enabled", {{"on", true}}));
  speak_if_on(app, companion, "Stretch your legs");
  testing::eventually([&] { return received("speak").size() >= 1 && heard().size() >= 6; });
  const auto spoken = received("speak");
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(spoken[0]["text"], "Stretch your legs");
}

TEST_F(SpeechTest, TheServicesVoicesComeFromAOneShotBrain) {
  begin();
  const json::Value submitted = {{"provider", "openai"}, {"voice", "alloy"}};
  EXPECT_EQ(testing::page_call(desktop.shell, "bubble", "list_voice_options",
                               {{"voice", {{"provider", "nonsense"}}}, {"key", ""}})
                .error(),
            "Get voices in the main window");
  EXPECT_EQ(call("list_voice_options", {{"voice", {{"provider", "nonsense"}}}, {"key", ""}}).error(),
            "Unknown voice service");
  // The main brain is off: the one-shot brain answers all the same. No key: the service refuses.
  EXPECT_EQ(call("list_voice_options", {{"voice", submitted}, {"key", ""}}).error(), "auth");
  auto listed = call("list_voice_options", {{"voice", submitted}, {"key", " typed-key "}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["voices"].size(), 2u);
  EXPECT_EQ(received("voice_catalog").back(),
            json::Value({{"apiKey", "typed-key"}, {"baseUrl", ""}, {"model", ""}, {"provider", "openai"}, {"resourceId", ""}}));
  // The stored key, for the stored service at its address.
  set_up_voice(false);
  ASSERT_TRUE(call("list_voice_options", {{"voice", submitted}, {"key", ""}}));
  EXPECT_EQ(received("voice_catalog").back()["apiKey"], kKey);
  // Another address: the key must be typed again.
  json::Value moved = submitted;
  moved["baseUrl"] = "https://other.example.com/v1";
  EXPECT_EQ(call("list_voice_options", {{"voice", moved}, {"key", ""}}).error(),
            "The service address changed. Please enter its key again");
  ASSERT_TRUE(call("list_voice_options", {{"voice", moved}, {"key", "new-key"}}));
  EXPECT_EQ(received("voice_catalog").back()["baseUrl"], "https://other.example.com/v1");
}

TEST_F(SpeechTest, ThePetsMenuMutesAndUnmutes) {
  begin();
  // The Quimbly window, whose builds are kept here and never run: what it is sent waits in its queue.
  testing::HeldThreads builds{app};
  auto quimbly = std::make_shared<quimbly_window::Quimbly>(app.shell(), builds, std::nullopt);
  app.manage(quimbly);
  pet_menu::Menu menu;
  ASSERT_TRUE(menu.add(pet_menu_entries(companion->dir())));
  pet_menu::install(desktop.shell, std::move(menu));
  auto entry = [&] { return desktop.shell.user_opens_menu("pet")->at(0); };
  EXPECT_EQ(entry().text, "Unmute");

  // No service chosen: nothing could be heard. The voice stays off; the Quimbly window opens on its
  // voice section, which says why. The settings page's own switch is refused with the reason.
  ASSERT_TRUE(desktop.shell.user_chooses("pet", "set_voice_enabled"));
  testing::eventually([&] { return quimbly->queued().size() == 2; });
  EXPECT_TRUE(quimbly->is_show_pending());
  EXPECT_EQ(quimbly->queued(), (std::vector<quimbly_window::Queued>{{"quimbly-block", json::Record("voice")},
                                                                   {std::string(kServiceNeededEvent), json::Record::object()}}));
  EXPECT_EQ(call("set_voice_enabled", {{"on", true}}).error(), "Choose a speech service in the voice settings first");
  EXPECT_FALSE(read(companion->dir()).enabled);
  EXPECT_EQ(entry().text, "Unmute");
  EXPECT_EQ(voice_changes(), 0u);

  // With a service, a voice and its key, Unmute switches the voice on.
  set_up_voice(false);
  ASSERT_TRUE(desktop.shell.user_chooses("pet", "set_voice_enabled"));
  testing::eventually([&] { return read(companion->dir()).enabled; });
  EXPECT_EQ(entry().text, "Mute");
  EXPECT_EQ(entry().args, json::Value({{"on", false}}));
  ASSERT_TRUE(desktop.shell.user_chooses("pet", "set_voice_enabled"));
  // Muting stopped the speech; each change told every window.
  testing::eventually([&] { return voice_changes() == 4; });
  EXPECT_FALSE(read(companion->dir()).enabled);
  EXPECT_EQ(heard(), (std::vector<Heard>{{"speech.stop", 0}}));
}

}  // namespace
}  // namespace quimbly::voice
