// Saving the companion settings with the real stand-in brain (the companion's own and the one-shot
// brains that test keys), the in-memory keychain and real files: what the page may change, which keys
// are tested and stored, the way back when applying fails, key tests that never hold the configuration
// lock, saves at the same time that commit one after another, and keys that end up in the keychain and
// nowhere else.
#include "companion/save/save.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/page_events.h"
#include "testing/stand_in.h"
#include "base/clock.h"
#include "companion/settings_page/settings_page.h"
#include "core/commands.h"
#include "shortcuts/shortcuts.h"
#include "locale/locale.h"
#include "platform/sim/keychain.h"
#include "platform/sim/services.h"
#include "platform/sim/shell.h"
#include "testing/companion.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using companion::save::SaveRequest;
using companion::Settings;

constexpr std::string_view kMainKey = "sk-main-0123456789abcdef";
constexpr std::string_view kBackupKey = "sk-backup-QWERTYUIOPasdfgh";
constexpr std::string_view kOtherKey = "sk-other-ZXCVBNMlkjhgfdsa";

// A process may end between the open and the read of one of its /proc files (the read then fails with
// "No such process", which the stream throws): such a file reads as nothing.
std::string read_text(const fs::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// The stand-in brains that are children of this process, by pid.
std::set<pid_t> brain_children() {
  std::set<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(companion-brain)") == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (parent == ::getpid() && state != 'Z') children.insert(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

Settings with_backup(Settings settings, std::string service, std::string address, std::string model) {
  settings.fallbacks.push_back(companion::BackupModel{.service = std::move(service), .base_url = std::move(address),
                                                      .model = std::move(model)});
  return settings;
}

// A save on a thread of its own.
class Background {
 public:
  explicit Background(std::function<Result<Settings>()> body)
      : outcome_(promise_.get_future()), thread_([this, body = std::move(body)] {
          thread_id_ = ::gettid();
          promise_.set_value(body());
        }) {}

  const std::future<Result<Settings>>& outcome() const { return outcome_; }

  // The save's result, once it has ended.
  Result<Settings> result() {
    auto result = testing::get(outcome_);
    thread_.join();
    return result;
  }

  // Whether the save's thread sleeps waiting for a lock (in the futex call of a mutex).
  bool waits_for_a_lock() const {
    const pid_t thread = thread_id_.load();
    if (thread == 0) return false;
    return read_text(fmt::format("/proc/self/task/{}/syscall", thread)).starts_with(fmt::format("{} ", SYS_futex));
  }

 private:
  std::promise<Result<Settings>> promise_;
  std::future<Result<Settings>> outcome_;
  std::atomic<pid_t> thread_id_ = 0;
  testing::Thread thread_;
};

class SaveTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    app.manage(std::make_shared<shortcuts::Bindings>(app.global_shortcuts()));
    companion::runtime::Launch launch{
        .secrets = std::make_shared<credentials::SystemSecrets>(keychain),
        .brain_program = testing::stand_in_brain(),
    };
    auto opened = companion::runtime::Companion::open(data.path(), std::move(launch));
    ASSERT_TRUE(opened) << opened.error();
    companion = *opened;
    testing::plug(*companion, app);
    locale::set("en");
    ASSERT_TRUE(keychain.set_password(credentials::kService, main_binding(), std::string(kMainKey)));
  }

  void TearDown() override {
    if (companion) {
      std::lock_guard configuration(companion->configuration());
      Settings off = companion->settings();
      off.enabled = false;
      (void)companion->sync(off, "");
    }
    EnglishTest::TearDown();
  }

  std::string main_binding() const { return credentials::binding("openai", companion::default_base_url()); }

  Result<Settings> save(SaveRequest request) {
    return companion::save::save_companion(desktop.shell, *companion, request, companion::save::brain_key_test(clock, *companion), *language);
  }
  Result<Settings> save(Settings settings) { return save(SaveRequest{.settings = std::move(settings)}); }

  fs::path settings_file() const { return companion->dir() / companion::runtime::kSettingsFile; }
  std::optional<std::string> file() const {
    if (!fs::exists(settings_file())) return std::nullopt;
    return read_text(settings_file());
  }

  // The methods every brain started so far was called with, in order ("initialize" included).
  std::vector<std::string> methods() {
    std::vector<std::string> names;
    for (const auto& line : testing::received_by_brain(record)) {
      if (line.contains("method")) names.push_back(line["method"]);
    }
    return names;
  }
  std::vector<json::Value> received(const std::string& method) {
    std::vector<json::Value> params;
    for (const auto& line : testing::received_by_brain(record)) {
      if (line.value("method", "") == method) params.push_back(line["params"]);
    }
    return params;
  }

  // The services of the keys tested so far, in order (while the companion is switched off, every
  // brain started is a one-shot brain that tests a key).
  std::vector<std::string> tested_services() {
    std::vector<std::string> services;
    for (const auto& started : received("initialize")) services.push_back(started["service"]);
    return services;
  }

  // Lets each key test that the scenario holds go on as it comes, until `outcome` is ready. Tests run
  // one after another, so the one brain there is then is the one holding the latest test.
  void let_tests_go_on(const std::future<Result<Settings>>& outcome) {
    std::size_t let_go = 0;
    testing::eventually([&] {
      if (outcome.wait_for(0s) == std::future_status::ready) return true;
      const std::size_t held = received("test").size();
      if (held > let_go) {
        for (pid_t brain : brain_children()) ::kill(brain, SIGUSR1);
        let_go = held;
      }
      return false;
    });
  }

  // The companion's own brain, when one runs.
  std::set<pid_t> companion_brain() {
    auto client = companion->client();
    if (!client) return {};
    auto pid = client->call("pid", json::Value::object());
    if (!pid) return {};
    return {static_cast<pid_t>(pid->get<std::int64_t>())};
  }

  std::optional<std::string> stored(const std::string& account) {
    auto secret = keychain.get_password(credentials::kService, account);
    return secret ? std::optional<std::string>(*secret) : std::nullopt;
  }

  // Where `key` shows up outside the keychain: files of the data directory (the brain log included),
  // the answers given and every event sent to the pages.
  std::vector<std::string> places_of(std::string_view key, const std::vector<std::string>& answers) {
    std::vector<std::string> places;
    for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
      if (entry.is_regular_file() && read_text(entry.path()).find(key) != std::string::npos) {
        places.push_back(entry.path().string());
      }
    }
    for (const auto& answer : answers) {
      if (answer.find(key) != std::string::npos) places.push_back("answer " + answer);
    }
    for (const auto& sent : desktop.events.all()) {
      if (sent.payload.dump().find(key) != std::string::npos) places.push_back("event " + sent.event);
    }
    return places;
  }

  testing::TempDir data;
  testing::TempDir elsewhere;  // the stand-in's record of what it received holds keys: not in the data directory
  fs::path record = elsewhere / "brain-record.jsonl";
  platform::sim::Keychain keychain;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 2};
  std::shared_ptr<companion::runtime::Companion> companion;
  int language_changes = 0;
  // Counts the changes of the interface language it is told of.
  struct CountedChanges final : companion::save::LanguageListener {
    explicit CountedChanges(int& count) : count(count) {}
    void language_changed() override { ++count; }
    int& count;
  };
  std::shared_ptr<CountedChanges> language = std::make_shared<CountedChanges>(language_changes);
};

TEST_F(SaveTest, ThePageChangesEverythingButTheMainModelAndNothingIsTestedWhenNoKeyHangsOnTheChange) {
  testing::Scenario scenario(json::Value::object(), record);
  Settings on = companion->settings();
  on.enabled = true;
  on.personality = "calm";
  auto first = save(on);
  ASSERT_TRUE(first) << first.error();

  Settings page = *first;
  page.service = "deepseek";
  page.base_url = "https://elsewhere.example";
  page.model = "another-model";
  page.credential_ref = "none";
  page.model_verified = true;
  page.personality = "cheerful";
  auto saved = save(page);
  ASSERT_TRUE(saved) << saved.error();

  Settings expected = *first;
  expected.personality = "cheerful";
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(companion->settings(), expected);
  EXPECT_EQ(file(), companion::pretty(expected));
  // One brain, started by the first save and configured by the second; no key was tested.
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "configure"}));
  EXPECT_EQ(received("configure")[0]["personality"], "cheerful");
  EXPECT_EQ(received("configure")[0]["apiKey"], kMainKey);
  auto sent = desktop.events.all();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().event, companion::runtime::kSettingsEvent);
  EXPECT_EQ(sent.back().payload, companion::to_json(expected));
  EXPECT_EQ(language_changes, 0);
}

TEST_F(SaveTest, ARefusedSaveLeavesTheFileTheSettingsAndTheKeychainAsTheyWere) {
  const Settings before = companion->settings();
  auto deepseek = [&] { return with_backup(before, "deepseek", "https://api.deepseek.com", "deepseek-chat"); };
  struct Case {
    std::string name;
    json::Value scenario;
    SaveRequest request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a main key", json::Value::object(), {.settings = before, .new_key = ""}, "Save the main model's key in model setup"},
      {"more keys than backups", json::Value::object(),
       {.settings = deepseek(), .backup_keys = std::vector<std::optional<std::string>>{std::nullopt, "a", "b"}},
       "There are more backup keys than backup models"},
      {"a second backup without a key",
       json::Value::object(),
       {.settings = with_backup(with_backup(before, "ollama", "http://127.0.0.1:11434", "llama"), "deepseek",
                                "https://api.deepseek.com", "deepseek-chat")},
       "backup:2:missingKey"},
      {"a search service without a key", json::Value::object(),
       {.settings = [&] {
          Settings s = before;
          s.search = companion::Search{.provider = "brave"};
          return s;
        }()},
       "search:missingKey"},
      {"a key the service refuses", json::Value::parse(R"({"test": [{"error": {"code": 1, "message": "auth"}}]})"),
       {.settings = deepseek(), .backup_keys = std::vector<std::optional<std::string>>{std::string(kBackupKey)}},
       "backup:1:auth"},
      {"a brain that repeats the key",
       json::Value::parse(fmt::format(R"({{"test": [{{"error": {{"code": 1, "message": "{}"}}}}]}})", kBackupKey)),
       {.settings = deepseek(), .backup_keys = std::vector<std::optional<std::string>>{std::string(kBackupKey)}},
       "backup:1:brainError"},
      {"a brain that crashes mid-test", json::Value::parse(R"({"test": [{"signal": "KILL"}]})"),
       {.settings = deepseek(), .backup_keys = std::vector<std::optional<std::string>>{std::string(kBackupKey)}},
       "backup:1:crash"},
      {"a plain http address", json::Value::object(),
       {.settings = with_backup(before, "deepseek", "http://api.deepseek.com", "deepseek-chat"),
        .backup_keys = std::vector<std::optional<std::string>>{std::string(kBackupKey)}},
       locale::t("host.needHttps")},
      // Shortcuts are checked whether or not the companion is on: an unknown key name would be claimed
      // as it stands once it is switched on.
      {"an unknown key in a shortcut of a companion switched off", json::Value::object(),
       {.settings = [&] {
          Settings s = before;
          s.enabled = false;
          s.panel_shortcut = "Hyper+Banana";
          return s;
        }()},
       locale::t("host.panelKeyBad")},
      {"a shortcut with a token after its key", json::Value::object(),
       {.settings = [&] {
          Settings s = before;
          s.chat_snip_shortcut = "Control+S+Shift";
          return s;
        }()},
       locale::t("host.snipKeyBad")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Scenario scenario(c.scenario, record);
    auto saved = save(c.request);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(file(), std::nullopt);
    EXPECT_EQ(companion->settings(), before);
    EXPECT_FALSE(fs::exists(companion->dir() / credentials::kIndexFile));
    EXPECT_EQ(places_of(kBackupKey, {saved.error()}), std::vector<std::string>{});
    EXPECT_EQ(brain_children(), std::set<pid_t>{});
  }
}

TEST_F(SaveTest, NewBackupAndSearchKeysAreTestedStoredActivatedAndKeptOnlyInTheKeychain) {
  testing::Scenario scenario(json::Value::object(), record);
  Settings page = with_backup(companion->settings(), "deepseek", "https://api.deepseek.com/", "deepseek-chat");
  page.enabled = true;
  page.search = companion::Search{.provider = "searxng", .base_url = "http://127.0.0.1:8888"};
  auto saved = save(SaveRequest{.settings = page,
                                .backup_keys = std::vector<std::optional<std::string>>{"  " + std::string(kBackupKey) + "\n"}});
  ASSERT_TRUE(saved) << saved.error();

  // The typed key's address is normalized; its key is a new version, activated.
  const std::string binding = credentials::binding("deepseek", "https://api.deepseek.com");
  ASSERT_EQ(saved->fallbacks.size(), 1u);
  EXPECT_EQ(saved->fallbacks[0].base_url, "https://api.deepseek.com");
  const std::string reference = saved->fallbacks[0].credential_ref;
  EXPECT_TRUE(reference.starts_with(binding + "/")) << reference;
  EXPECT_EQ(stored(reference), std::string(kBackupKey));
  auto index = credentials::Store::index(companion->dir());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->records.at(binding).retained, std::optional(std::vector<std::string>{reference}));
  // The searxng entry needs no key: tested with an empty one, nothing stored.
  EXPECT_EQ(saved->search->credential_ref, "");

  // One brain per test, each with its own configuration, and none left running.
  testing::eventually([&] { return received("initialize").size() == 3; });
  const auto started = received("initialize");
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0]["apiKey"], kBackupKey);
  EXPECT_EQ(started[0]["service"], "deepseek");
  EXPECT_EQ(started[0]["model"], "deepseek-chat");
  EXPECT_EQ(started[1], json::Value::parse(R"({"apiKey": "", "baseUrl": "", "model": "", "service": "custom",
      "search": {"apiKey": "", "baseUrl": "http://127.0.0.1:8888", "provider": "searxng"}})"));
  EXPECT_EQ(started[2]["fallbacks"][0]["apiKey"], kBackupKey);  // the companion's own brain
  EXPECT_EQ(received("test").size(), 1u);
  EXPECT_EQ(received("search_test").size(), 1u);
  EXPECT_EQ(brain_children(), companion_brain());

  // The key: in the keychain and nowhere else.
  EXPECT_EQ(places_of(kBackupKey, {companion::compact(*saved)}), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(companion->dir() / "logs" / "brain.log"));

  // Saved again unchanged, without keys: nothing is tested again.
  auto again = save(*saved);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(received("test").size(), 1u);
  EXPECT_EQ(received("search_test").size(), 1u);

  // The tested backup moved behind a new one: only the new one is tested (a local service, no key).
  Settings moved = *again;
  moved.fallbacks.insert(moved.fallbacks.begin(),
                         companion::BackupModel{.service = "ollama", .base_url = "http://127.0.0.1:11434", .model = "llama"});
  auto reordered = save(moved);
  ASSERT_TRUE(reordered) << reordered.error();
  const auto tests = received("test");
  EXPECT_EQ(tests.size(), 2u);
  testing::eventually([&] { return received("initialize").size() == 4; });
  EXPECT_EQ(received("initialize")[3]["service"], "ollama");
  EXPECT_EQ(received("initialize")[3]["apiKey"], "");
  EXPECT_EQ(reordered->fallbacks[1].credential_ref, reference);
  EXPECT_EQ(brain_children(), companion_brain());
}

TEST_F(SaveTest, ABackupAddressIsStoredAndSentNormalizedWithOrWithoutATypedKey) {
  struct Case {
    std::string name;
    std::optional<std::string> key;
  };
  // Other clients read "2130706433." as a name to look up, browsers as 127.0.0.1: only the normalized
  // form means the same server to all of them.
  const std::vector<Case> cases = {{"WithoutAKey", std::nullopt}, {"WithATypedKey", std::string(kBackupKey)}};
  testing::Scenario scenario(json::Value::object(), record);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings page = with_backup(companion->settings(), "ollama", "http://2130706433./v1/", "llama-" + c.name);
    page.enabled = true;
    auto saved = save(SaveRequest{.settings = page, .backup_keys = std::vector<std::optional<std::string>>{c.key}});
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->fallbacks.size(), 1u);
    EXPECT_EQ(saved->fallbacks[0].base_url, "http://127.0.0.1/v1");
    auto file_record = companion::read_text(file().value_or(""));
    ASSERT_TRUE(file_record) << file_record.error();
    EXPECT_EQ(file_record->fallbacks[0].base_url, "http://127.0.0.1/v1");

    // The key test's brain and the companion's own got the normalized address.
    const std::string model = "llama-" + c.name;
    auto addresses_sent = [&] {
      std::vector<json::Value> addresses;
      std::vector<json::Value> sent = received("initialize");
      for (const json::Value& configure : received("configure")) sent.push_back(configure);
      for (const json::Value& configuration : sent) {
        if (configuration.value("model", "") == model) addresses.push_back(configuration["baseUrl"]);
        if (configuration.contains("fallbacks") && !configuration["fallbacks"].empty() &&
            configuration["fallbacks"][0]["model"] == model) {
          addresses.push_back(configuration["fallbacks"][0]["baseUrl"]);
        }
      }
      return addresses;
    };
    testing::eventually([&] { return addresses_sent().size() == 2; });
    EXPECT_EQ(addresses_sent(), std::vector<json::Value>(2, "http://127.0.0.1/v1"));
    page = companion->settings();
    page.fallbacks.clear();
    ASSERT_TRUE(save(page));
  }
}

TEST_F(SaveTest, SwitchingOnWithoutAMainKeyIsRefusedAndTheBackupKeyTypedWithItStaysPending) {
  testing::Scenario scenario(json::Value::object(), record);
  ASSERT_TRUE(keychain.delete_password(credentials::kService, main_binding()));
  Settings page = with_backup(companion->settings(), "deepseek", "https://api.deepseek.com", "deepseek-chat");
  page.enabled = true;
  auto saved = save(SaveRequest{.settings = page, .backup_keys = std::vector<std::optional<std::string>>{std::string(kBackupKey)}});
  EXPECT_EQ(saved, Result<Settings>(fail(locale::t("host.keyThenTest"))));
  EXPECT_EQ(file(), std::nullopt);
  EXPECT_EQ(companion->settings(), companion::defaults());
  auto index = credentials::Store::index(companion->dir());
  ASSERT_TRUE(index);
  const auto& versions = index->records.at(credentials::binding("deepseek", "https://api.deepseek.com"));
  EXPECT_EQ(versions.retained, std::optional(std::vector<std::string>{}));  // stored, never activated
  EXPECT_EQ(stored(versions.pending), std::string(kBackupKey));
  EXPECT_EQ(companion->client().error(), "disabled");
}

TEST_F(SaveTest, AChangedBackupKeyThatFailsKeepsThePreviousFileStateAndKey) {
  Settings page = with_backup(companion->settings(), "deepseek", "https://api.deepseek.com", "deepseek-chat");
  page.enabled = true;
  std::optional<Settings> first;
  {
    testing::Scenario scenario(json::Value::object(), record);
    auto saved = save(SaveRequest{.settings = page, .backup_keys = std::vector<std::optional<std::string>>{std::string(kBackupKey)}});
    ASSERT_TRUE(saved) << saved.error();
    first = *saved;
  }
  const auto previous_file = file();
  ASSERT_TRUE(previous_file);
  auto backup_key = [&] {
    credentials::Store store(*companion->secrets());
    return companion::credential(companion->settings().fallbacks[0].settings(), store);
  };
  ASSERT_EQ(backup_key(), std::string(kBackupKey));

  // The test refuses the new key: nothing changes.
  {
    testing::Scenario scenario(json::Value::parse(R"({"test": [{"error": {"code": 1, "message": "auth"}}]})"), record);
    auto saved = save(SaveRequest{.settings = *first, .backup_keys = std::vector<std::optional<std::string>>{std::string(kOtherKey)}});
    EXPECT_EQ(saved, Result<Settings>(fail("backup:1:auth")));
  }
  EXPECT_EQ(file(), previous_file);
  EXPECT_EQ(companion->settings(), *first);
  EXPECT_EQ(backup_key(), std::string(kBackupKey));
  EXPECT_EQ(places_of(kOtherKey, {}), std::vector<std::string>{});

  // The test passes but applying the record fails (a shortcut another program holds): the previous
  // file comes back, the previous record is applied again, and the new key stays a pending version.
  desktop.global_shortcuts.hold_elsewhere("Control+Shift+9");
  Settings changed = *first;
  changed.panel_shortcut = "Control+Shift+9";
  {
    testing::Scenario scenario(json::Value::object(), record);
    auto saved = save(SaveRequest{.settings = changed, .backup_keys = std::vector<std::optional<std::string>>{std::string(kOtherKey)}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), locale::t("host.keyTaken"));
  }
  EXPECT_EQ(json::Value::parse(*file()), json::Value::parse(*previous_file));
  EXPECT_EQ(companion->settings(), *first);
  EXPECT_EQ(backup_key(), std::string(kBackupKey));
  EXPECT_TRUE(desktop.global_shortcuts.is_registered("Control+Shift+1"));
  const auto configured = received("configure");
  ASSERT_FALSE(configured.empty());
  EXPECT_EQ(configured.back()["panelShortcut"], "Control+Shift+1");
  EXPECT_EQ(configured.back()["fallbacks"][0]["apiKey"], kBackupKey);
  auto index = credentials::Store::index(companion->dir());
  ASSERT_TRUE(index);
  const auto& versions = index->records.at(credentials::binding("deepseek", "https://api.deepseek.com"));
  EXPECT_EQ(versions.retained, std::optional(std::vector<std::string>{first->fallbacks[0].credential_ref}));
  EXPECT_NE(versions.pending, first->fallbacks[0].credential_ref);
  EXPECT_EQ(stored(versions.pending), std::string(kOtherKey));
}

TEST_F(SaveTest, AFailedApplyWithoutAPreviousFileRemovesTheNewOne) {
  testing::Scenario scenario(json::Value::object(), record);
  desktop.global_shortcuts.hold_elsewhere("Control+Shift+9");
  Settings page = companion->settings();
  page.enabled = true;
  page.panel_shortcut = "Control+Shift+9";
  auto saved = save(page);
  EXPECT_EQ(saved, Result<Settings>(fail(locale::t("host.keyTaken"))));
  EXPECT_EQ(file(), std::nullopt);
  EXPECT_EQ(companion->settings(), companion::defaults());
  EXPECT_EQ(companion->client().error(), "disabled");
}

TEST_F(SaveTest, ASaveWhoseSettingsChangedWhileItsKeyWasTestedGoesThroughAgainstTheNewOnes) {
  Settings with_ollama;
  {
    testing::Scenario scenario(json::Value::object(), record);
    auto saved = save(with_backup(companion->settings(), "ollama", "http://127.0.0.1:11434", "llama"));
    ASSERT_TRUE(saved) << saved.error();
    with_ollama = *saved;
  }
  auto save_with = [&](Settings settings) { ASSERT_TRUE(save(std::move(settings))); };
  struct Case {
    std::string name;
    std::function<void()> change;       // made while the save's key test is held
    std::vector<std::string> tested;    // the services whose keys the save tested, in order
  };
  const std::vector<Case> cases = {
      {"the translation partner set",
       [&] { ASSERT_TRUE(companion::settings_page::set_translation_partner(desktop.shell, *companion, "ja")); }, {"deepseek"}},
      {"another save without keys",
       [&] {
         Settings other = companion->settings();
         other.personality = "other";
         save_with(other);
       },
       {"deepseek"}},
      // The local backup the page keeps is new to the settings now: its test comes after.
      {"another save that drops a backup",
       [&] {
         Settings other = companion->settings();
         other.fallbacks.clear();
         save_with(other);
       },
       {"deepseek", "ollama"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save_with(with_ollama);
    fs::remove(record);
    testing::Scenario scenario(json::Value::parse(R"({"test": [{"wait_signal": true}]})"), record);
    const Settings page = with_backup(with_ollama, "deepseek", "https://api.deepseek.com", "deepseek-chat");
    Background saving([&] {
      using Keys = std::vector<std::optional<std::string>>;
      return save(SaveRequest{.settings = page, .backup_keys = Keys{std::nullopt, std::string(kBackupKey)}});
    });
    testing::eventually([&] { return received("test").size() == 1; });

    // While the key is tested, the configuration is free: another change goes through at once.
    {
      std::unique_lock configuration(companion->configuration(), std::try_to_lock);
      EXPECT_TRUE(configuration.owns_lock());
    }
    c.change();

    let_tests_go_on(saving.outcome());
    auto saved = saving.result();
    ASSERT_TRUE(saved) << saved.error();
    Settings expected = page;
    expected.fallbacks[1].credential_ref = saved->fallbacks[1].credential_ref;
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(companion->settings(), expected);
    EXPECT_EQ(file(), companion::pretty(expected));
    EXPECT_EQ(stored(expected.fallbacks[1].credential_ref), std::string(kBackupKey));
    EXPECT_EQ(tested_services(), c.tested);
    EXPECT_EQ(brain_children(), std::set<pid_t>{});
  }
}

TEST_F(SaveTest, ASaveWithoutKeysWaitsForTheSaveBeingAppliedAndGoesThroughAfterIt) {
  // The companion's brain holds its first reconfiguration, and with it the save applying it.
  testing::Scenario scenario(json::Value::parse(R"({"configure#1": [{"wait_signal": true}]})"), record);
  Settings on = companion->settings();
  on.enabled = true;
  auto started = save(on);
  ASSERT_TRUE(started) << started.error();
  Settings first = *started;
  first.personality = "first";
  Settings second = *started;
  second.personality = "second";

  Background applying([&] { return save(first); });
  testing::eventually([&] { return received("configure").size() == 1; });
  Background waiting([&] { return save(second); });
  testing::eventually([&] { return waiting.waits_for_a_lock(); });
  for (pid_t brain : brain_children()) ASSERT_EQ(::kill(brain, SIGUSR1), 0);

  EXPECT_EQ(applying.result(), Result<Settings>(first));
  EXPECT_EQ(waiting.result(), Result<Settings>(second));
  EXPECT_EQ(companion->settings(), second);
  EXPECT_EQ(file(), companion::pretty(second));
  std::vector<std::string> personalities;
  for (const auto& configured : received("configure")) personalities.push_back(configured["personality"]);
  EXPECT_EQ(personalities, (std::vector<std::string>{"first", "second"}));
}

TEST_F(SaveTest, ASaveIsRefusedWhenTheStoredKeyItTestedWasReplacedMeanwhile) {
  const std::string binding = credentials::binding("deepseek", "https://api.deepseek.com");
  credentials::Store store(*companion->secrets());
  const Settings before = companion->settings();
  // No key typed: the backup's key is the version stored last for its service and address.
  const Settings page = with_backup(before, "deepseek", "https://api.deepseek.com", "deepseek-chat");
  const companion::save::KeyTest passes = [](const Settings&, std::string_view, bool) -> Status { return ok(); };
  struct Case {
    std::string name;
    std::function<void()> change;  // made while the save's key test is held
  };
  const std::vector<Case> cases = {
      {"another key stored for the same service and address",
       [&] { ASSERT_TRUE(store.save(companion->dir(), binding, kOtherKey, json::Value::object(), {})); }},
      {"another save that typed a key for the same backup",
       [&] {
         SaveRequest other{.settings = page,
                           .backup_keys = std::vector<std::optional<std::string>>{std::string(kOtherKey)}};
         ASSERT_TRUE(companion::save::save_companion(desktop.shell, *companion, other, passes, *language));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save(before));
    ASSERT_TRUE(store.save(companion->dir(), binding, kBackupKey, json::Value::object(), {}));
    fs::remove(record);
    testing::Scenario scenario(json::Value::parse(R"({"test": [{"wait_signal": true}]})"), record);
    Background saving([&] { return save(page); });
    testing::eventually([&] { return received("test").size() == 1; });
    EXPECT_EQ(received("initialize")[0]["apiKey"], kBackupKey);

    c.change();
    const Settings changed = companion->settings();
    const auto changed_file = file();
    let_tests_go_on(saving.outcome());
    EXPECT_EQ(saving.result(), Result<Settings>(fail(locale::t("host.settingsChanged"))));
    EXPECT_EQ(companion->settings(), changed);
    EXPECT_EQ(file(), changed_file);
    EXPECT_EQ(tested_services(), std::vector<std::string>{"deepseek"});  // the other key is not tested
    EXPECT_EQ(brain_children(), std::set<pid_t>{});
  }
}

TEST_F(SaveTest, AKeyTestThatNeverAnswersTimesOutAndItsBrainIsStopped) {
  testing::Scenario scenario(json::Value::parse(R"({"test": [{"hang": true}]})"), record);
  Settings page = with_backup(companion->settings(), "deepseek", "https://api.deepseek.com", "deepseek-chat");
  std::optional<Result<Settings>> outcome;
  testing::Thread saving([&] {
    outcome = save(SaveRequest{.settings = page, .backup_keys = std::vector<std::optional<std::string>>{std::string(kBackupKey)}});
  });
  testing::eventually([&] { return received("test").size() == 1; });
  ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
  clock.advance(420s);
  saving.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, Result<Settings>(fail("backup:1:timeout")));
  EXPECT_EQ(brain_children(), std::set<pid_t>{});
  EXPECT_EQ(file(), std::nullopt);
}

TEST_F(SaveTest, TheCommandTakesCallsFromTheQuimblyWindowOnly) {
  testing::Scenario scenario(json::Value::object(), record);
  commands::Table table;
  ASSERT_TRUE(companion::save::add_rows(table, language));
  app.manage(companion);
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  Settings page = companion->settings();
  page.personality = "from the page";
  auto call = [&](std::string window, json::Value more = json::Value::object()) {
    json::Value args = std::move(more);
    args["settings"] = json::Value(companion::to_json(page));
    std::promise<Result<json::Record>> answer;
    desktop.shell.invoke(std::move(window), "save_companion", std::move(args),
                         [&](Result<json::Record> outcome) { answer.set_value(std::move(outcome)); });
    return std::optional(testing::get(answer.get_future()));
  };
  EXPECT_EQ(call("pet"), std::optional(Result<json::Record>(fail("Settings can only be changed in the main window"))));
  EXPECT_EQ(file(), std::nullopt);
  // Keys by position, null for "no new key"; one more than there are backups is refused.
  EXPECT_EQ(call("quimbly", json::Value::parse(R"({"fallbackKeys": [null], "newKey": null})")),
            std::optional(Result<json::Record>(fail("There are more backup keys than backup models"))));
  EXPECT_EQ(file(), std::nullopt);
  auto saved = call("quimbly");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((**saved)["personality"], "from the page");
  EXPECT_EQ(companion->settings().personality, "from the page");
}

TEST_F(SaveTest, ANewLanguageIsAnnouncedOnce) {
  testing::Scenario scenario(json::Value::object(), record);
  Settings page = companion->settings();
  page.language = "zh";
  ASSERT_TRUE(save(page));
  EXPECT_EQ(locale::current(), "zh");
  EXPECT_EQ(language_changes, 1);

  page.personality = "same language";
  ASSERT_TRUE(save(page));
  EXPECT_EQ(language_changes, 1);
}

}  // namespace
}  // namespace quimbly
