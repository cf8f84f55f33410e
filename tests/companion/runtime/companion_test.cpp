// The companion's running state with the real stand-in brain: the brain runs with the user's settings,
// follows their changes, comes back with the latest configuration after a crash, and is metered against
// the settings' daily limits.
#include "companion/runtime/companion.h"

#include <signal.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/page_events.h"
#include "testing/stand_in.h"
#include "base/clock.h"
#include "chat/chat.h"
#include "history/database.h"
#include "shortcuts/shortcuts.h"
#include "locale/locale.h"
#include "platform/window_labels.h"
#include "reminders/reminders.h"
#include "platform/sim/keychain.h"
#include "platform/sim/services.h"
#include "platform/sim/shell.h"
#include "testing/companion.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "usage/host_methods.h"
#include "usage/usage.h"

namespace quimbly {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each companion is metered as the program meters it.
class CompanionTest : public testing::CompanionFixture {
 protected:
  std::shared_ptr<companion::runtime::Companion> open() {
    auto opened = CompanionFixture::open();
    if (opened) {
      host::Host& host = *opened->host();
      EXPECT_TRUE(usage::add_host_methods(host.methods, opened->dir(), allowance().limits(), clock));
    }
    return opened;
  }
};

TEST_F(CompanionTest, TheBrainRunsWithTheSettingsFollowsTheirChangesAndComesBackWithTheLatest) {
  testing::Scenario scenario(json::Value::object(), record);
  auto chat = std::make_shared<chat::Chat>();
  app.manage(chat);
  auto companion = open();
  ASSERT_TRUE(companion);
  companion::Settings settings = companion->settings();
  settings.enabled = true;
  settings.model = "model-one";
  settings.language = "en";
  ASSERT_TRUE(keychain.set_password(credentials::kService, credentials::binding(settings.service, settings.base_url),
                                    "sk-main"));
  std::lock_guard configuration(companion->configuration());

  // On: the brain starts with the whole configuration object.
  auto key = companion->main_key(settings);
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(companion->sync(settings, *key));
  wait_brain_event("ready", 1);
  auto client = companion->client();
  ASSERT_TRUE(client);
  const auto first_pid = client->call("pid", json::Value::object());
  ASSERT_TRUE(first_pid);
  auto started = received("initialize");
  ASSERT_EQ(started.size(), 1u);
  json::Value expected = json::Value(companion::to_json(settings));
  expected["apiKey"] = "sk-main";
  expected["hostClock"] = true;
  expected["locale"] = "en";
  expected["meterUsage"] = true;
  EXPECT_EQ(started[0], expected);
  EXPECT_TRUE(started[0]["search"].is_null());
  EXPECT_EQ(memory_state().on.load(), true);
  // The pet speaks through the bubble, made ready with the brain.
  EXPECT_TRUE(desktop.shell.has_window(window_labels::kBubble));

  // A new model: one "configure" with the whole object; the same brain keeps running.
  settings.model = "model-two";
  ASSERT_TRUE(companion->sync(settings, "sk-main"));
  auto configured = received("configure");
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(configured[0]["model"], "model-two");
  EXPECT_EQ(configured[0]["apiKey"], "sk-main");
  EXPECT_EQ(companion->client()->call("pid", json::Value::object()), first_pid);

  // Killed: the supervisor starts it again, with the latest configuration.
  ASSERT_EQ(::kill(static_cast<pid_t>(first_pid->get<std::int64_t>()), SIGKILL), 0);
  wait_brain_event("crash", 1);
  clock.advance(1s);
  wait_brain_event("ready", 2);
  auto restarted = received("initialize");
  ASSERT_EQ(restarted.size(), 2u);
  EXPECT_EQ(restarted[1]["model"], "model-two");
  auto second_pid = companion->client()->call("pid", json::Value::object());
  ASSERT_TRUE(second_pid);
  EXPECT_NE(*second_pid, *first_pid);

  // Off: the brain is stopped and reaped; its clients are refused; the bubble is put away and forgotten.
  ASSERT_TRUE(desktop.shell.show(window_labels::kBubble));
  chat->remember_bubble(json::Value("a greeting"));
  auto old_client = *companion->client();
  settings.enabled = false;
  ASSERT_TRUE(companion->sync(settings, ""));
  EXPECT_EQ(desktop.shell.is_visible(window_labels::kBubble), Result<bool>(false));
  EXPECT_FALSE(chat->last_bubble());
  EXPECT_EQ(companion->client(), fail("disabled"));
  EXPECT_EQ(old_client.call("ping", json::Value::object()), fail("disabled"));
  EXPECT_NE(::kill(static_cast<pid_t>(second_pid->get<std::int64_t>()), 0), 0);
  EXPECT_EQ(memory_state().on.load(), false);
}

TEST_F(CompanionTest, AddressesStoredAsTypedReachTheBrainNormalizedWithTheirKeys) {
  testing::Scenario scenario(json::Value::object(), record);
  auto companion = open();
  ASSERT_TRUE(companion);
  // As an older release stored them: the addresses as typed, the keys under the typed addresses.
  companion::Settings settings = companion->settings();
  settings.enabled = true;
  settings.service = "custom";
  settings.protocol = "openai-completions";
  settings.base_url = "HTTPS://München.example:443/v1/";
  settings.fallbacks.push_back(
      companion::BackupModel{.service = "ollama", .base_url = "http://2130706433./v1", .model = "llama"});
  settings.search = companion::Search{.provider = "searxng", .base_url = "http://0x7f.1:8888/"};
  ASSERT_TRUE(keychain.set_password(credentials::kService, credentials::binding("custom", settings.base_url), "sk-main"));
  ASSERT_TRUE(keychain.set_password(credentials::kService, credentials::binding("ollama", "http://2130706433./v1"),
                                    "sk-backup"));
  std::lock_guard configuration(companion->configuration());

  auto key = companion->main_key(settings);
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(companion->sync(settings, *key));
  wait_brain_event("ready", 1);
  auto started = received("initialize");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["baseUrl"], "https://xn--mnchen-3ya.example/v1");
  EXPECT_EQ(started[0]["apiKey"], "sk-main");
  EXPECT_EQ(started[0]["fallbacks"][0]["baseUrl"], "http://127.0.0.1/v1");
  EXPECT_EQ(started[0]["fallbacks"][0]["apiKey"], "sk-backup");
  EXPECT_EQ(started[0]["search"]["baseUrl"], "http://127.0.0.1:8888");
  settings.enabled = false;
  ASSERT_TRUE(companion->sync(settings, ""));
}

TEST_F(CompanionTest, OpeningReadsTheStoredSettingsAndTakesTheirLanguage) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string error;   // empty: opens
    std::string locale;  // the interface language afterwards
    std::optional<std::string> external = std::nullopt;  // the outside tool servers' file
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "", "en"},  // the default "system" without session languages: the fallback
      {"english", R"({"language": "en"})", "", "en"},
      {"chinese", R"({"language": "zh"})", "", "zh"},
      {"an unknown language resolves like system", R"({"language": "EN"})", "", "en"},
      // Said in the session's language, whatever was set before (the test's session names none: the
      // fallback).
      {"not a record", "{", "The settings file is damaged", ""},
      // The host API cannot work without its outside tool servers: the companion does not open.
      {"damaged outside tools", R"({"language": "zh"})", "外部工具设置已损坏", "", R"({"servers": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    if (c.file) testing::write_file(folder / "brain" / "shared-v1" / "settings.json", *c.file);
    if (c.file) testing::write_file(folder / "brain" / "shared-v1" / "migration.json", R"({"version": 1})");
    if (c.external) testing::write_file(folder / "brain" / "shared-v1" / "external.json", *c.external);
    locale::set("zh");
    auto opened = companion::runtime::Companion::open(folder.path(), {});
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(locale::current(), c.locale);
    // Nothing runs before the companion is plugged into the program.
    EXPECT_EQ((*opened)->sync((*opened)->settings(), ""), fail(companion::runtime::kNotPlugged));
  }
}

// A companion folder made before a first start was cut short, or one whose marker was removed: the
// companion opens all the same, and a folder that cannot be used says so in the session's language.
TEST_F(CompanionTest, OpensWhereTheCompanionFolderHasNoMarker) {
  {
    testing::TempDir folder;
    fs::create_directories(folder / "brain" / "shared-v1");
    locale::set("zh");
    auto opened = companion::runtime::Companion::open(folder.path(), {});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(fs::exists(folder / "brain" / "shared-v1" / "migration.json"));
    EXPECT_TRUE(fs::exists(folder / "brain" / "shared-v1" / "memory" / "notebooks.json"));
  }
  {
    testing::TempDir folder;
    testing::write_file(folder / "brain" / "shared-v1" / "settings.json", R"({"language": "zh"})");
    auto opened = companion::runtime::Companion::open(folder.path(), {});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(locale::current(), "zh");
    EXPECT_EQ(testing::read_file(folder / "brain" / "shared-v1" / "migration.json"),
              "{\n  \"backup\": null,\n  \"overflow\": 0,\n  \"version\": 1\n}");
  }
  {
    testing::TempDir folder;
    testing::write_file(folder / "brain" / "shared-v1" / "migration.json", "{");
    locale::set("zh");
    auto opened = companion::runtime::Companion::open(folder.path(), {});
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("The companion's data record " +
                                           (folder / "brain" / "shared-v1" / "migration.json").string() + " is damaged"))
        << opened.error();
  }
}

// A task run left "running" was cut off by the last quit: the opening fails it with its text, so that it
// no longer holds back later runs, and renames the mode an older release called "research"; in a
// companion folder of the current layout and in one the data-layout upgrade has just carried over.
TEST_F(CompanionTest, OpeningRepairsTheRemindersOfTheCurrentAndTheOlderLayout) {
  const auto fill = [](const fs::path& folder) {
    fs::create_directories(folder);
    auto database = reminders::db(folder);
    ASSERT_TRUE(database) << database.error();
    database->exec(
        "INSERT INTO reminders(id,pet,message,rule,request_key) VALUES (1,'p','m','{}','a'),(2,'p','m','{}','b');"
        "INSERT INTO task_modes VALUES (1,'research'),(2,'agent');"
        "INSERT INTO task_runs(reminder,due,instruction,pet,mode,status) VALUES (1,5,'m','p','agent','running'),"
        " (2,5,'m','p','agent','queued');");
  };
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "older layout" : "current layout");
    testing::TempDir folder;
    const fs::path shared = folder / "brain" / "shared-v1";
    if (older) {
      fill(folder / "brain");
    } else {
      testing::write_file(shared / "migration.json", R"({"version": 1})");
      testing::write_file(shared / "settings.json", R"({"language": "en"})");
      fill(shared);
    }
    if (::testing::Test::HasFatalFailure()) return;
    auto opened = companion::runtime::Companion::open(folder.path(), {});
    ASSERT_TRUE(opened) << opened.error();
    auto database = reminders::db((*opened)->dir());
    ASSERT_TRUE(database) << database.error();
    SQLite::Statement rows(*database,
                           "SELECT r.status,coalesce(r.result,'-'),m.mode FROM task_runs r JOIN task_modes m "
                           "ON m.reminder=r.reminder ORDER BY r.reminder");
    std::vector<std::string> found;
    while (rows.executeStep()) {
      found.push_back(fmt::format("{} {} {}", rows.getColumn(0).getString(), rows.getColumn(1).getString(),
                                  rows.getColumn(2).getString()));
    }
    EXPECT_EQ(found, (std::vector<std::string>{
                         "failed The last run was interrupted when Quimbly quit. Click Run now to try again. agent",
                         "queued - agent"}));
  }
  // A folder without a reminders file has nothing to repair and gets none at the opening: the first
  // reminder operation makes it, with its tables.
  testing::TempDir empty;
  auto opened = companion::runtime::Companion::open(empty.path(), {});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(fs::exists((*opened)->dir() / reminders::kFileName));
  ASSERT_TRUE(reminders::list((*opened)->dir()));
  EXPECT_TRUE(fs::exists((*opened)->dir() / reminders::kFileName));
}

// Each history operation works on a connection its thread keeps, closed when the thread ends. While the
// companion is open that close is never the file's last one, so the write-ahead log stays instead of
// being copied into the file, synced and deleted; the companion's end moves it into the file.
TEST_F(CompanionTest, OnceStartedTheHistoryKeepsItsLogBetweenOperations) {
  auto companion = open();
  ASSERT_TRUE(companion);
  const fs::path dir = companion->dir();
  const fs::path log = dir / "history.sqlite3-wal";
  // Opening the companion makes no history: a first start makes it once the pet is drawn.
  EXPECT_FALSE(fs::exists(dir / "history.sqlite3"));
  companion->keep_history_open();
  // On a thread that ends after it, as the program's workers end.
  EXPECT_TRUE(testing::get(std::async(std::launch::async, [&] { return history::close(dir).has_value(); })));
  EXPECT_TRUE(fs::exists(log));
  companion.reset();
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(CompanionTest, AStartWithTheCompanionOnAndNoKeychainTellsThePagesTheBrainCrashed) {
  testing::Scenario scenario(json::Value::object(), record);
  testing::write_file(data / "brain" / "shared-v1" / "migration.json", R"({"version": 1})");
  testing::write_file(data / "brain" / "shared-v1" / "settings.json", R"({"enabled": true, "language": "en"})");
  keychain.fail(platform::sim::Keychain::Operation::get, std::string(platform::kKeychainUnavailable));
  auto companion = open();
  ASSERT_TRUE(companion);
  app.manage(companion);

  ASSERT_TRUE(companion::runtime::startup(companion, app));
  wait_brain_event("crash", 1);
  json::Record crash = json::Record::object();
  crash["method"] = "crash";
  EXPECT_EQ(desktop.events.all().back().payload, crash);  // no "params"
  EXPECT_EQ(desktop.events.all().back().target, "*");
  // The shortcuts were claimed all the same; no brain runs.
  auto bindings = app.state<shortcuts::Bindings>();
  ASSERT_TRUE(bindings);
  EXPECT_FALSE((*bindings)->table().empty());
  EXPECT_EQ(companion->client(), fail("disabled"));
  EXPECT_TRUE(received("initialize").empty());
}

TEST_F(CompanionTest, TheBrainIsMeteredWithTheSettingsLimitsAndThePagesSeeTheUsage) {
  auto host_call = [](const char* method, json::Value params) {
    return json::Value{{"host", method}, {"params", std::move(params)}};
  };
  testing::Scenario scenario({{"ask",
                               {host_call("host.usage", {{"purpose", "chat"}, {"tokens", 120}, {"cost", 0.5}}),
                                host_call("host.budget", {{"warn", true}}),
                                host_call("host.reserveSearch", json::Value::object()),
                                host_call("host.reserveSearch", json::Value::object()),
                                {{"result_host_answers", true}}}}},
                             record);
  auto companion = open();
  ASSERT_TRUE(companion);
  app.manage(companion);
  companion::Settings settings = companion->settings();
  settings.enabled = true;
  settings.daily_limit = 100;
  settings.search_daily_limit = 1;
  {
    std::lock_guard configuration(companion->configuration());
    ASSERT_TRUE(companion->sync(settings, ""));
  }
  // A chat turn's searches: its token leased and bound to its turn.
  auto lease = host::Host::lease(companion->host(), "turn-1", "pimsy");
  ASSERT_TRUE(lease) << lease.error();
  ASSERT_TRUE(companion->host()->bind_turn("turn-1", 1));
  auto client = companion->client();
  ASSERT_TRUE(client);
  auto answers = testing::get(std::async(std::launch::async, [&] {
    return client->call("ask", json::Value{{"token", "turn-1"}});
  }));
  ASSERT_TRUE(answers) << answers.error();
  std::vector<json::Value> results;
  for (const auto& reply : *answers) results.push_back(reply.value("result", json::Value("no result")));
  EXPECT_EQ(results, (std::vector<json::Value>{nullptr, {{"reached", true}, {"warn", true}}, true, false}));

  // Today's and this month's usage, as the pages read it.
  auto usage = usage::companion_usage(companion->dir(), clock);
  ASSERT_TRUE(usage) << usage.error();
  const char* day =
      R"({"cacheRead":null,"costUsd":0.5,"missingCache":true,"missingCost":false,"missingTokens":false,"tokens":120})";
  EXPECT_EQ(json::compact(*usage), fmt::format(R"({{"month":{0},"today":{0}}})", day));
}

}  // namespace
}  // namespace quimbly
