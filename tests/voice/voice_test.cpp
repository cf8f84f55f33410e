// The voice settings: the record on disk, the check of what a page submits, the view, the speaker the
// brain gets, and where the services' keys go (the keychain, never a file), through the command rows.
#include "voice/voice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/json_reader.h"
#include "platform/sim/keychain.h"
#include "testing/english.h"
#include "testing/temp_dir.h"

namespace quimbly::voice {
namespace {

class VoiceSettingsTest : public testing::EnglishTest {
 protected:
  void write(const std::string& text) { testing::write_file(dir / kFile, text); }
  std::string stored_text() { return *files::read(dir / kFile); }

  testing::TempDir dir;
  platform::sim::Keychain keychain;
  credentials::SystemSecrets secrets{keychain};
};

TEST_F(VoiceSettingsTest, ReadsTheRecordOrFallsBackToTheDefaults) {
  const Voice defaults;
  Voice partial;
  partial.provider = "openai";
  partial.voice = "alloy";
  const std::string keyed = R"({"provider": "openai", "keys": {"openai": "voice-openai/1"}, "enabled": "yes"})";
  struct Case {
    std::string text;  // "" : no file
    Voice read;
    bool kept_aside;  // damaged: moved to voice.json.bad as it was
  };
  const Case cases[] = {
      {"", defaults, false},
      {R"({"provider": "openai", "voice": "alloy", "colour": [1, 2]})", partial, false},  // missing and unknown keys
      {R"({"provider": "openai", "provider": "aliyun"})", defaults, true},              // a key twice
      {keyed, defaults, true},                                                          // a wrong type
      {R"({"keys": {"openai": 3}})", defaults, true},
      {R"({"provider": "openai")", defaults, true},                                     // not JSON
      {"[]", defaults, true},
      {"\xff\xfe{}", defaults, true},
      {std::string(kMaxFileBytes + 1, ' '), defaults, true},  // more than a voice record can be
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    std::filesystem::remove(dir / kFile);
    std::filesystem::remove(dir / kBadFile);
    if (!c.text.empty()) write(c.text);
    EXPECT_EQ(read(dir.path()), c.read);
    if (c.kept_aside) {
      EXPECT_FALSE(std::filesystem::exists(dir / kFile));
      EXPECT_TRUE(testing::read_file(dir / kBadFile) == c.text) << "not kept byte for byte";
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / kBadFile));
      if (!c.text.empty()) {
        EXPECT_EQ(stored_text(), c.text);
      }
    }
  }

  // The next change starts from the defaults and leaves the damaged file, with its key references, as
  // it was; a later damaged file replaces the one kept before.
  std::filesystem::remove(dir / kBadFile);
  write(keyed);
  ASSERT_TRUE(set_enabled(dir.path(), true));
  EXPECT_EQ(testing::read_file(dir / kBadFile), keyed);
  EXPECT_TRUE(read(dir.path()).enabled);
  write("{");
  EXPECT_EQ(read(dir.path()), defaults);
  EXPECT_EQ(testing::read_file(dir / kBadFile), "{");
}

TEST_F(VoiceSettingsTest, WritesTheDeclaredKeyOrderAndLeavesOutEmptyKeys) {
  Voice voice{.enabled = true, .provider = "minimax", .voice = "v1", .voiceLabel = "V one", .instructions = "calm"};
  ASSERT_TRUE(save(dir.path(), voice));
  EXPECT_EQ(stored_text(),
            "{\n  \"enabled\": true,\n  \"provider\": \"minimax\",\n  \"voice\": \"v1\",\n  \"voiceLabel\": \"V one\",\n"
            "  \"baseUrl\": \"\",\n  \"model\": \"\",\n  \"resourceId\": \"\",\n  \"appId\": \"\",\n"
            "  \"instructions\": \"calm\"\n}");
  ASSERT_TRUE(save_key(secrets, dir.path(), "minimax", "mm-secret"));
  const auto text = stored_text();
  EXPECT_NE(text.find("\"instructions\": \"calm\",\n  \"keys\": {\n    \"minimax\": \"voice-minimax/"), std::string::npos)
      << text;
}

TEST_F(VoiceSettingsTest, ChecksWhatAPageSubmits) {
  std::string cats;
  for (int i = 0; i < 200; ++i) cats += "猫";  // characters, not bytes, are counted
  struct Case {
    std::string provider, base_url, voice, instructions;
    std::string error;  // "" : accepted
  };
  const std::string unknown = "Unknown voice service";
  const std::string address = "The service address must start with https:// or wss://";
  const std::string long_text = "The voice or speaking style is too long";
  const Case cases[] = {
      {"", "", "", "", ""},  // no service chosen yet
      {"openai", "", "", "", ""},
      {"google", "", "", "", unknown},
      {"OpenAI", "", "", "", unknown},
      {"openai", "https://api.example.com/v1", "", "", ""},
      {"aliyun", "wss://speech.example.com/ws", "", "", ""},
      {"openai", "ftp://api.example.com", "", "", address},
      {"openai", "HTTPS://api.example.com", "", "", address},  // the beginning is case-sensitive
      {"openai", "api.example.com", "", "", address},
      // Plain http and ws carry the key in the clear: only to this computer.
      {"openai", "http://api.example.com/v1", "", "", address},
      {"minimax", "ws://speech.example.com", "", "", address},
      {"openai", "http://10.0.0.5:8000/v1", "", "", address},
      {"openai", "http://localhost.example.com/v1", "", "", address},
      {"openai", "http://localhost:8880/v1", "", "", ""},
      {"openai", "http://127.0.0.1:8880/v1", "", "", ""},
      {"openai", "http://[::1]:8880/v1", "", "", ""},
      {"minimax", "ws://localhost:9000/tts", "", "", ""},
      {"openai", "http://LocalHost:8880/v1", "", "", ""},
      {"openai", "http://127.8.9.10:8880/v1", "", "", ""},
      {"openai", "http://[0:0:0:0:0:0:0:1]:8880/v1", "", "", ""},
      // Hosts that read as this computer only after the standard's host parsing: a resolver or the
      // speech client may take them for names to look up, so the key would go wherever they lead.
      {"openai", "http://127.0.0.1./v1", "", "", address},
      {"openai", "http://127.0.0.1\u3002/v1", "", "", address},
      {"openai", "http://127\u30020\u30020\u30021/v1", "", "", address},
      {"openai", "http://127\uFF0E0.0.1/v1", "", "", address},
      {"openai", "http://\uFF11\uFF12\uFF17.0.0.1/v1", "", "", address},
      {"openai", "http://127%2E0.0.1/v1", "", "", address},
      {"openai", "http://127.1/v1", "", "", address},
      {"openai", "http://0x7f.0.0.1/v1", "", "", address},
      {"openai", "http://2130706433/v1", "", "", address},
      {"openai", "http://127.000.000.001/v1", "", "", address},
      {"openai", "http://localhost./v1", "", "", address},
      {"openai", "http://localhost\u3002/v1", "", "", address},
      {"openai", "http://%6Cocalhost/v1", "", "", address},
      {"openai", "http://\uFF4Cocalhost/v1", "", "", address},
      {"minimax", "ws://127.0.0.1./tts", "", "", address},
      {"openai", "http://[::ffff:127.0.0.1]/v1", "", "", address},
      {"openai", "https://127.0.0.1./v1", "", "", ""},  // over TLS the name is checked by the certificate
      {"google", "ftp://x", std::string(201, 'a'), "", unknown},  // the provider is checked first
      {"openai", "ftp://x", std::string(201, 'a'), "", address},
      {"openai", "", std::string(200, 'a'), std::string(500, 'b'), ""},
      {"openai", "", cats, "", ""},
      {"openai", "", std::string(201, 'a'), "", long_text},
      {"openai", "", "", std::string(501, 'b'), long_text},
      {"openai", "", cats + "猫", "", long_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.base_url + " " + std::to_string(c.voice.size()));
    Voice submitted{.provider = c.provider, .voice = c.voice, .baseUrl = c.base_url, .instructions = c.instructions};
    auto result = checked(submitted, Voice{});
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(VoiceSettingsTest, StoresTrimmedFieldsAndNeverTakesKeysFromAPage) {
  Voice stored{.provider = "openai", .keys = {{"openai", "voice-openai/1"}}};
  Voice submitted{.enabled = true,
                  .provider = "openai",
                  .voice = "  alloy ",
                  .voiceLabel = " Alloy ",
                  .baseUrl = "  https://api.example.com/v1\t",
                  .model = " tts-1 ",
                  .resourceId = " r ",
                  .appId = " a ",
                  .instructions = " softly ",
                  .keys = {{"openai", "voice-openai/forged"}, {"minimax", "voice-minimax/forged"}}};
  auto result = checked(submitted, stored);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (Voice{.enabled = true,
                            .provider = "openai",
                            .voice = "alloy",
                            .voiceLabel = " Alloy ",
                            .baseUrl = "https://api.example.com/v1",
                            .model = "tts-1",
                            .resourceId = "r",
                            .appId = "a",
                            .instructions = " softly ",
                            .keys = stored.keys}));
}

TEST_F(VoiceSettingsTest, TheViewShowsWhetherAKeyIsStoredButNeverTheKeys) {
  ASSERT_TRUE(save(dir.path(), Voice{.provider = "openai", .voice = "alloy"}));
  EXPECT_EQ(view(read(dir.path())),
            json::Value({{"appId", ""}, {"baseUrl", ""}, {"enabled", false}, {"hasKey", false}, {"instructions", ""},
                         {"model", ""}, {"provider", "openai"}, {"ready", false}, {"resourceId", ""},
                         {"voice", "alloy"}, {"voiceLabel", ""}}));
  // A key saved for another service than the chosen one counts once that service is chosen.
  ASSERT_TRUE(save_key(secrets, dir.path(), "minimax", "mm-secret"));
  auto shown = view(read(dir.path()));
  EXPECT_FALSE(shown["hasKey"]);
  EXPECT_FALSE(shown.contains("keys"));
  ASSERT_TRUE(save(dir.path(), Voice{.provider = "minimax", .voice = "v1"}));
  shown = view(read(dir.path()));
  EXPECT_TRUE(shown["hasKey"]);
  EXPECT_TRUE(shown["ready"]);
  EXPECT_EQ(shown.dump().find("voice-minimax"), std::string::npos);
  ASSERT_TRUE(save(dir.path(), Voice{.provider = "minimax", .voice = ""}));
  EXPECT_FALSE(view(read(dir.path()))["ready"]);
}

TEST_F(VoiceSettingsTest, TheSpeakerCarriesTheStoredKeyAndOnlyTheFieldsThatAreSet) {
  EXPECT_EQ(config(&secrets, dir.path(), true), std::nullopt);  // nothing chosen
  ASSERT_TRUE(save(dir.path(), Voice{.provider = "volcengine", .voice = "zh_female", .resourceId = "seed-tts-1.0"}));
  EXPECT_EQ(config(&secrets, dir.path(), true), std::nullopt);  // no key yet
  ASSERT_TRUE(save_key(secrets, dir.path(), "volcengine", "  volc-secret \n"));
  // Off: nothing is said unless forced (the settings' test).
  EXPECT_EQ(config(&secrets, dir.path(), false), std::nullopt);
  const json::Value speaker = {
      {"apiKey", "volc-secret"}, {"provider", "volcengine"}, {"resourceId", "seed-tts-1.0"}, {"voice", "zh_female"}};
  EXPECT_EQ(config(&secrets, dir.path(), true), speaker);
  ASSERT_TRUE(set_enabled(dir.path(), true));
  EXPECT_EQ(config(&secrets, dir.path(), false), speaker);
  EXPECT_EQ(config(nullptr, dir.path(), false), std::nullopt);  // a desktop without a keychain
  // Every field that is set goes along, in ascending order.
  ASSERT_TRUE(save(dir.path(), Voice{.enabled = true,
                                     .provider = "volcengine",
                                     .voice = "zh_female",
                                     .baseUrl = "wss://tts.example.com/api",
                                     .model = "m",
                                     .resourceId = "r",
                                     .appId = "app",
                                     .instructions = "slowly"}));
  ASSERT_TRUE(save_key(secrets, dir.path(), "volcengine", "volc-2"));
  EXPECT_EQ(json::Record(*config(&secrets, dir.path(), false)).dump(),
            R"({"apiKey":"volc-2","appId":"app","baseUrl":"wss://tts.example.com/api","instructions":"slowly",)"
            R"("model":"m","provider":"volcengine","resourceId":"r","voice":"zh_female"})");
  // The key lives in the keychain, under the service's binding, and in no file of the folder.
  EXPECT_EQ(read(dir.path()).keys.at("volcengine").rfind("voice-volcengine/", 0), 0u);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path());
    const std::string text = *files::read(entry.path());
    EXPECT_EQ(text.find("volc-secret"), std::string::npos);
    EXPECT_EQ(text.find("volc-2"), std::string::npos);
  }
  EXPECT_FALSE(save_key(secrets, dir.path(), "volcengine", "   "));
  EXPECT_EQ(save_key(secrets, dir.path(), "google", "k").error(), "Unknown voice service");

  // A plain address an older release stored, that a save would refuse now, gets no key; this computer
  // written as itself does.
  for (const auto& [address, speaks] : std::vector<std::pair<std::string, bool>>{
           {"ws://127.0.0.1./tts", false}, {"ws://127\u30020.0.1/tts", false}, {"ws://127.0.0.1:9000/tts", true}}) {
    SCOPED_TRACE(address);
    Voice stored = read(dir.path());
    stored.baseUrl = address;
    testing::write_file(dir / kFile, json::compact(to_json(stored)));
    EXPECT_EQ(config(&secrets, dir.path(), true).has_value(), speaks);
  }
}

// A key goes only to the address it was saved for: a save that sends a service to another address
// drops the service's key reference, so nothing is said there until a key is entered again.
TEST_F(VoiceSettingsTest, AKeyIsNotHandedToANewAddress) {
  struct Step {
    std::string provider, base_url;
    bool key_kept;  // the chosen provider's key after the save
  };
  struct Case {
    std::string name;
    Voice first;  // saved, then its provider's key
    Step then;
  };
  const Case cases[] = {
      {"same address", {.provider = "openai", .baseUrl = "https://a.example.com/v1"}, {"openai", "https://a.example.com/v1", true}},
      {"other address", {.provider = "openai", .baseUrl = "https://a.example.com/v1"}, {"openai", "https://b.example.com/v1", false}},
      {"to the default", {.provider = "openai", .baseUrl = "https://a.example.com/v1"}, {"openai", "", false}},
      {"from the default", {.provider = "openai"}, {"openai", "http://localhost:8880/v1", false}},
      {"trimmed alike", {.provider = "openai", .baseUrl = "https://a.example.com/v1"}, {"openai", " https://a.example.com/v1 ", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / kFile);
    Voice first = c.first;
    first.voice = "v";
    ASSERT_TRUE(save(dir.path(), first));
    ASSERT_TRUE(save_key(secrets, dir.path(), first.provider, "the-key"));
    auto saved = save(dir.path(), Voice{.provider = c.then.provider, .voice = "v", .baseUrl = c.then.base_url});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->keys.contains(c.then.provider), c.then.key_kept);
    EXPECT_EQ(config(&secrets, dir.path(), true).has_value(), c.then.key_kept);
  }
}

TEST_F(VoiceSettingsTest, SwitchingServicesKeepsTheKeysOfTheirOwnAddresses) {
  ASSERT_TRUE(save(dir.path(), Voice{.provider = "openai", .voice = "alloy"}));
  ASSERT_TRUE(save_key(secrets, dir.path(), "openai", "oa-key"));
  ASSERT_TRUE(save_key(secrets, dir.path(), "minimax", "mm-key"));
  // Back and forth at the services' own addresses: no key is asked again.
  ASSERT_TRUE(save(dir.path(), Voice{.provider = "minimax", .voice = "v1"}));
  EXPECT_EQ((*config(&secrets, dir.path(), true))["apiKey"], "mm-key");
  ASSERT_TRUE(save(dir.path(), Voice{.provider = "openai", .voice = "alloy"}));
  EXPECT_EQ((*config(&secrets, dir.path(), true))["apiKey"], "oa-key");
  // Choosing a service at an address of its own drops its key, which belonged to its default address.
  ASSERT_TRUE(save(dir.path(), Voice{.provider = "minimax", .voice = "v1", .baseUrl = "wss://other.example.com/ws"}));
  EXPECT_EQ(config(&secrets, dir.path(), true), std::nullopt);
  ASSERT_TRUE(save_key(secrets, dir.path(), "minimax", "mm-other"));
  // Leaving it forgets that address, and so its key; the other service's key stays.
  auto saved = save(dir.path(), Voice{.provider = "openai", .voice = "alloy"});
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->keys.contains("minimax"));
  EXPECT_EQ((*config(&secrets, dir.path(), true))["apiKey"], "oa-key");
}

TEST_F(VoiceSettingsTest, TheCatalogueNamesTheFiveServicesWithTheirDefaults) {
  const json::Value& services = catalogue();
  ASSERT_EQ(services.size(), 5u);
  for (const char* id : {"openai", "aliyun", "volcengine", "minimax", "elevenlabs"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(is_provider(id));
    const json::Value& entry = services.at(id);
    for (const char* key : {"label", "baseUrl", "model", "note"}) EXPECT_TRUE(entry.at(key).is_string()) << key;
    // Every default address passes the check the pages' addresses pass.
    EXPECT_TRUE(checked(Voice{.provider = id, .baseUrl = entry.at("baseUrl")}, Voice{}));
  }
  EXPECT_EQ(services.at("volcengine").at("model"), "");
  EXPECT_EQ(binding("aliyun"), "voice-aliyun");
}

}  // namespace
}  // namespace quimbly::voice
