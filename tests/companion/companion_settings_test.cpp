/*
 * Pins down the settings record: its JSON text, what reading accepts, which validation message
 * wins, and the records and keychain accounts derived from it. Cases start from defaults(), change
 * a few fields and mostly compare whole Settings values, so drift in an unrelated field also
 * fails. Reading checks key names, JSON types and integer widths, while validate() judges ranges
 * and known names on a record that has already been read. The last case joins a record with a
 * credentials store over a simulated keychain and reads the key that the record refers to.
 */
#include "companion/companion_settings.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "locale/locale.h"
#include "platform/sim/keychain.h"
#include "testing/english.h"

namespace quimbly::companion {
namespace {

// Names the language in the call, so the expected text does not follow whatever language the
// process is set to.
std::string en(std::string_view key) { return locale::t_in("en", key); }

class CompanionSettingsTest : public testing::EnglishTest {};

// Exact expected output of pretty(defaults()): two-space indent, keys in the record's own order
// instead of sorted, and no line break after the closing brace. Adding, moving or renaming a
// field, or changing a default, needs the same change here.
constexpr std::string_view kDefaultFile = R"({
  "fallbacks": [],
  "search": null,
  "followSearch": true,
  "searchDailyLimit": 20,
  "dailyLimit": 0,
  "protocol": "",
  "credentialRef": "",
  "modelVerified": false,
  "toolCheck": null,
  "enabled": false,
  "service": "openai",
  "baseUrl": "https://api.openai.com/v1",
  "model": "gpt-5.4-mini",
  "visionModel": "",
  "canSee": false,
  "contextWindow": 32768,
  "reminders": true,
  "memory": true,
  "vision": true,
  "visionShortcut": "Control+Shift+4",
  "chatSnipShortcut": "",
  "translation": true,
  "copyTwice": true,
  "clipboardShortcut": "Control+Shift+2",
  "translationShortcut": "Control+Shift+3",
  "translationTarget": "auto",
  "personality": "",
  "chatShortcut": "",
  "panelShortcut": "Control+Shift+1",
  "language": "system"
})";

TEST_F(CompanionSettingsTest, TheDefaultRecordIsWrittenWithAllKeysInFieldOrder) {
  EXPECT_EQ(pretty(defaults()), kDefaultFile);
  // No default value holds a space: the compact form is the file without its white space.
  std::string without_space(kDefaultFile);
  std::erase_if(without_space, [](char c) { return c == ' ' || c == '\n'; });
  EXPECT_EQ(compact(defaults()), without_space);
  EXPECT_EQ(read_text(kDefaultFile), defaults());
  EXPECT_EQ(defaults().validate(), ok());
}

TEST_F(CompanionSettingsTest, AbsentKeysTakeTheDefaultsExceptLanguageWhichIsChinese) {
  // A missing language key reads as "zh" although defaults() holds "system", so reading "{}" does
  // not give a fresh record. The other absent keys do fall back to their defaults() values.
  Settings expected = defaults();
  expected.language = "zh";
  EXPECT_EQ(read_text("{}"), expected);
  EXPECT_EQ(read_value(json::Value::object()), expected);

  // Removes one key from an otherwise full record, which shows that the language rule depends on
  // that key being absent and not on the whole record being empty.
  json::Value all_but_language = json::parse(kDefaultFile).value();
  all_but_language.erase("language");
  all_but_language["model"] = "other";
  expected.model = "other";
  EXPECT_EQ(read_value(all_but_language), expected);
}

TEST_F(CompanionSettingsTest, AFullRecordWritesAndReadsBackTheSame) {
  Settings settings = defaults();
  // The two backups differ in every field, and the first sets canSee and a credential reference,
  // so a field that is dropped or swapped on the way breaks the comparison at the end.
  settings.fallbacks = {{"deepseek", "https://api.deepseek.com", "deepseek-chat", true, "none"},
                        {"ollama", "http://127.0.0.1:11434/v1", "qwen", false, ""}};
  settings.search = Search{"search-brave-x/1", "brave", ""};
  settings.tool_check = json::Value{{"status", "ok"}, {"model", "m"}, {"protocol", "p"}};
  // Needs more than 32 bits, so a limit narrowed to u32 would not survive the round trip. It is
  // also above what validate() allows, which does not matter here because reading leaves that
  // bound alone.
  settings.daily_limit = 123456789012;
  settings.personality = "温柔 \"quoted\"\n";
  settings.language = "zh-TW";
  const std::string text = pretty(settings);
  // A nested record keeps its own field order too: credentialRef comes before provider, which
  // sorting by key would also give, but baseUrl comes last, which sorting would not.
  EXPECT_NE(text.find(R"("search": {
    "credentialRef": "search-brave-x/1",
    "provider": "brave",
    "baseUrl": ""
  },)"),
            std::string::npos);
  EXPECT_NE(text.find(R"({
      "service": "deepseek",
      "baseUrl": "https://api.deepseek.com",
      "model": "deepseek-chat",
      "canSee": true,
      "credentialRef": "none"
    })"),
            std::string::npos);
  // A generic value keeps its keys sorted inside the record.
  EXPECT_NE(text.find(R"("toolCheck": {
    "model": "m",
    "protocol": "p",
    "status": "ok"
  })"),
            std::string::npos);
  // Chinese text is written as plain UTF-8, while the quotes and the line break inside the value
  // are escaped.
  EXPECT_NE(text.find("\"personality\": \"温柔 \\\"quoted\\\"\\n\""), std::string::npos);
  EXPECT_EQ(read_text(text), settings);
  EXPECT_EQ(read_text(compact(settings)), settings);
}

TEST_F(CompanionSettingsTest, NestedRecordsTakeTheirDefaultsAndNeedTheirRequiredKeys) {
  // Leaves out the nested keys that have defaults. In search, credentialRef and baseUrl become
  // empty; in the backup, canSee becomes false and credentialRef empty.
  auto settings = read_text(R"({"search":{"provider":"tavily"},"fallbacks":[{"service":"s","baseUrl":"b","model":"m"}]})");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->search, (Search{"", "tavily", ""}));
  EXPECT_EQ(settings->fallbacks, (std::vector<BackupModel>{{"s", "b", "m", false, ""}}));
  // For search, null is a valid value that means no search entry. The next test shows null refused
  // for fallbacks and model.
  EXPECT_EQ(read_text(R"({"search":null})")->search, std::nullopt);
}

TEST_F(CompanionSettingsTest, ReadingRefusesWhatTheRecordDoesNotSay) {
  // Each row pairs an input with a fragment of its error. The first fragment also fixes the
  // position: counting from 1, column 10 is the closing quote of "unknown". 4294967296 is 2^32 and
  // 18446744073709551616 is 2^64, each one past its type. 2e1 equals 20 but is refused because its
  // notation makes it a floating point number.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"unknown":1})", "unknown field `unknown` at line 1 column 10"},
      {R"({"Enabled":true})", "unknown field `Enabled`"},
      {R"({"fallbacks":[{"service":"s","baseUrl":"b","model":"m","extra":1}]})", "unknown field `extra`"},
      {R"({"search":{"provider":"brave","apiKey":"k"}})", "unknown field `apiKey`"},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
      {R"({"search":{"provider":"brave","provider":"glm"}})", "duplicate field `provider`"},
      {R"({"search":{}})", "missing field `provider`"},
      {R"({"fallbacks":[{"service":"s","baseUrl":"b"}]})", "missing field `model`"},
      {R"({"fallbacks":null})", "invalid type: null, expected a sequence"},
      {R"({"model":null})", "invalid type: null, expected a string"},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"searchDailyLimit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"searchDailyLimit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"searchDailyLimit":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"searchDailyLimit":2e1})", "invalid type: floating point `20.0`, expected u32"},
      {R"({"searchDailyLimit":"20"})", "invalid type: string \"20\", expected u32"},
      {R"({"dailyLimit":18446744073709551616})", "expected u64"},
      {R"({} x)", "trailing characters"},
      {R"([])", "invalid type: sequence, expected struct Settings"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    auto settings = read_text(text);
    // An ASSERT, because error() may be called only on a result that failed. It ends the whole
    // test, so the rows after a wrongly accepted text do not run.
    ASSERT_FALSE(settings);
    EXPECT_NE(settings.error().find(message), std::string::npos) << settings.error();
  }
  // From a parsed value the same rules hold (a repeated key cannot reach it).
  EXPECT_FALSE(read_value(json::Value{{"unknown", 1}}));
  EXPECT_FALSE(read_value(json::Value{{"contextWindow", -5}}));
  // Nothing is trimmed or case-folded on the way in.
  EXPECT_EQ(read_text(R"({"service":" OpenAI "})")->service, " OpenAI ");
  // The largest daily limit reads, and validation refuses it.
  auto huge = read_text(R"({"dailyLimit":18446744073709551615})");
  // 2^64 - 1 just fits the field's type, which is the bound that reading applies. The far lower
  // bound of 1'000'000'000 belongs to validate(), so a record can read well and still be refused
  // there.
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->daily_limit, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(huge->validate(), std::unexpected(en("host.backupLimits")));
}

TEST_F(CompanionSettingsTest, ValidationGivesTheFirstFailingChecksMessage) {
  // Valid by itself, so the row with three copies can fail on the number of backups and on nothing
  // else. The lambdas capture it by reference, so it has to outlive the table.
  const BackupModel good{"deepseek", "https://api.deepseek.com", "deepseek-chat", false, ""};
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    std::string message;  // a locale key, or "" for success
  };
  // Bounds are tested on both sides: a daily limit of 1'000'000'000 passes and one more fails, and
  // the context window runs from 256 to 16'000'000 inclusive. Services, search providers,
  // protocols and languages match by exact case, so "DeepSeek" and "zh-tw" are unknown. The
  // BlankBackupName row also has a bad address, which shows that the name is checked before the
  // address.
  const std::vector<Case> cases = {
      {"Defaults", [](Settings&) {}, ""},
      {"ThreeValidBackups", [&](Settings& s) { s.fallbacks = {good, good, good}; }, "host.backupLimits"},
      {"DailyLimitAtTheMost", [](Settings& s) { s.daily_limit = 1'000'000'000; }, ""},
      {"DailyLimitAbove", [](Settings& s) { s.daily_limit = 1'000'000'001; }, "host.backupLimits"},
      {"BlankBackupName", [&](Settings& s) { s.fallbacks = {{"nope", "ftp://x", "  ", false, ""}}; }, "host.backupName"},
      {"BackupWithoutAddress", [&](Settings& s) { s.fallbacks = {{"deepseek", "", "m", false, ""}}; }, "host.fullAddress"},
      {"BackupUnknownService", [&](Settings& s) { s.fallbacks = {{"DeepSeek", "https://a.b", "m", false, ""}}; }, "host.unknownService"},
      {"FirstBackupWins",
       [&](Settings& s) {
         // Three faults at once: a remote http address in the first backup, a blank name in the
         // second and a context window below 256. The expected message is the first one's, so a
         // backup is checked in full before the next, and backups come before the context range.
         s.fallbacks = {{"deepseek", "http://10.0.0.1", "m", false, ""}, {"x", "y", " ", false, ""}};
         s.context_window = 1;
       },
       "host.needHttps"},
      {"SearchUnknownProvider", [](Settings& s) { s.search = Search{"", "Brave", ""}; }, "host.searchUnknown"},
      {"SearxngRemoteHttp", [](Settings& s) { s.search = Search{"", "searxng", "http://192.168.1.2:8080"}; }, "host.needHttps"},
      {"SearxngLocal", [](Settings& s) { s.search = Search{"", "searxng", "http://localhost:8080"}; }, ""},
      {"BraveIgnoresItsAddress", [](Settings& s) { s.search = Search{"", "brave", "not an address"}; }, ""},
      {"UnknownService", [](Settings& s) { s.service = "OpenAI"; }, "host.unknownService"},
      {"EmptyProtocol", [](Settings& s) { s.protocol = ""; }, ""},
      {"KnownProtocol", [](Settings& s) { s.protocol = "anthropic-messages"; }, ""},
      {"ProtocolInOtherCase", [](Settings& s) { s.protocol = "OpenAI-Responses"; }, "host.protocolUnknown"},
      {"DisabledWithoutAddress", [](Settings& s) { s.base_url = ""; }, ""},
      {"EnabledWithoutAddress",
       [](Settings& s) {
         // An empty address is a fault only in an enabled record; the row above has the same
         // address, stays disabled and passes.
         s.base_url = "";
         s.enabled = true;
       },
       "host.fullAddress"},
      {"AddressWithUser", [](Settings& s) { s.base_url = "https://me@api.openai.com"; }, "host.addressParts"},
      {"ContextTooSmall", [](Settings& s) { s.context_window = 255; }, "host.contextRange"},
      {"ContextSmallest", [](Settings& s) { s.context_window = 256; }, ""},
      {"ContextLargest", [](Settings& s) { s.context_window = 16'000'000; }, ""},
      {"ContextTooLarge", [](Settings& s) { s.context_window = 16'000'001; }, "host.contextRange"},
      {"TraditionalChinese", [](Settings& s) { s.language = "zh-TW"; }, ""},
      {"LanguageInLowerCase", [](Settings& s) { s.language = "zh-tw"; }, "host.languageUnknown"},
      {"NoLanguage", [](Settings& s) { s.language = ""; }, "host.languageUnknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings = defaults();
    c.change(settings);
    // validate() must judge without tidying: the copy is compared afterwards to show that no field
    // was trimmed or normalized, on success or on failure.
    const Settings before = settings;
    if (c.message.empty()) {
      EXPECT_EQ(settings.validate(), ok());
    } else {
      EXPECT_EQ(settings.validate(), std::unexpected(en(c.message)));
    }
    EXPECT_EQ(settings, before);
  }
}

TEST_F(CompanionSettingsTest, DerivedRecordsOfABackupAndOfTheSearchEntry) {
  const BackupModel backup{"deepseek", "https://api.deepseek.com", "deepseek-chat", true, "ref"};
  // Five of the changed fields come from the backup. The sixth, enabled, does not: defaults() has
  // it false, and the derived record must be switched on to be usable. Everything else, the
  // "system" language included, stays at the default.
  Settings expected = defaults();
  expected.service = "deepseek";
  expected.base_url = "https://api.deepseek.com";
  expected.model = "deepseek-chat";
  expected.can_see = true;
  expected.credential_ref = "ref";
  expected.enabled = true;
  EXPECT_EQ(backup.settings(), expected);

  // The address given for this provider is ignored in favour of a fixed one, while the searxng
  // entry below keeps the address it was given. The service name is the provider with "search-" in
  // front.
  auto brave = Search{"brave-ref", "brave", "ignored"}.account();
  ASSERT_TRUE(brave) << brave.error();
  EXPECT_EQ(brave->service, "search-brave");
  EXPECT_EQ(brave->base_url, "https://api.search.brave.com");
  EXPECT_EQ(brave->credential_ref, "brave-ref");
  EXPECT_TRUE(brave->enabled);
  auto searxng = Search{"", "searxng", "https://search.example.org"}.account();
  ASSERT_TRUE(searxng);
  EXPECT_EQ(searxng->base_url, "https://search.example.org");
}

TEST_F(CompanionSettingsTest, CredentialAccountsNameEachKeychainAccountOnce) {
  Settings settings = defaults();
  // "none" stands for no credential at all, so it adds no account, unlike an empty reference,
  // which stands for the account named by the binding.
  settings.credential_ref = "none";
  EXPECT_EQ(settings.credential_accounts(), std::set<std::string>{});

  settings.credential_ref = "";
  // Four records give three accounts. The first backup shares service and address with the main
  // record, so both empty references lead to the same binding although the models differ. The
  // second backup's explicit reference is taken as it is.
  settings.fallbacks = {{"openai", settings.base_url, "other", false, ""},
                        {"deepseek", "https://api.deepseek.com", "m", false, "deepseek-x/1"}};
  settings.search = Search{"", "tavily", ""};
  const std::string main = credentials::binding("openai", "https://api.openai.com/v1");
  EXPECT_EQ(settings.credential_accounts(),
            (std::set<std::string>{main, "deepseek-x/1", credentials::binding("search-tavily", "https://api.tavily.com")}));

  settings.search = Search{"", "bing", ""};
  // One unknown search provider fails the whole call instead of giving a partial set, so a caller
  // cannot mistake an incomplete list for all the accounts in use.
  EXPECT_EQ(settings.credential_accounts(), std::unexpected(en("host.searchUnknown")));
}

TEST_F(CompanionSettingsTest, CredentialReadsTheRecordsKeyAndNoneNeverTouchesTheKeychain) {
  platform::sim::Keychain keychain;
  credentials::SystemSecrets secrets(keychain);
  credentials::Store store(secrets);
  Settings settings = defaults();
  const std::string main = credentials::binding(settings.service, settings.base_url);
  // Stored under the bare binding, with no version suffix: that is the account an empty
  // credential_ref leads to.
  ASSERT_TRUE(keychain.set_password(credentials::kService, main, "sk-main"));
  EXPECT_EQ(credential(settings, store), "sk-main");
  // A well-formed version of the right binding that has no item reads as an empty key, not as an
  // error. A reference to another binding, tried next, is an error.
  settings.credential_ref = main + "/1";
  EXPECT_EQ(credential(settings, store), "");
  settings.credential_ref = "other/1";
  EXPECT_EQ(credential(settings, store), std::unexpected(std::string("Key 与当前服务地址不匹配")));

  keychain.fail(platform::sim::Keychain::Operation::get, std::string(platform::kKeychainUnavailable));
  // With keychain reads set to fail, "none" still succeeds, so it cannot have asked the keychain.
  // The empty reference after it does fail, which proves that the injected failure was active.
  settings.credential_ref = "none";
  EXPECT_EQ(credential(settings, store), "");
  settings.credential_ref = "";
  EXPECT_EQ(credential(settings, store), std::unexpected(en("host.keychainOff")));
}

}  // namespace
}  // namespace quimbly::companion
