// Keys, tests and activation with the real key store, the real settings file and the stand-in brain:
// the path a new user walks through the commands, tickets, failures that leave everything as it was,
// and keys that never leave the keychain.
#include "model_setup/setup.h"

#include <signal.h>

#include <future>

#include <gtest/gtest.h>

#include "core/commands.h"
#include "fixture.h"
#include "testing/held_threads.h"
#include "testing/page_events.h"
#include "testing/wait.h"

namespace quimbly::model_setup {
namespace {

using namespace std::chrono_literals;
using draft::Draft;
namespace fs = std::filesystem;

using testing::deepseek;

// Shared ground for the tests below, which either call save_key, test, use and clear_key directly
// or send the same work through the shell as page commands. Tests that call directly pass `checks`
// by hand, because a ticket made by test() can only be redeemed by a use() that is given the same
// object.
class KeysTest : public testing::SetupTest {
 protected:
  void TearDown() override {
    // Some tests install a Dispatcher built on `app` as the shell's handler. An empty handler
    // replaces it first, while the rest of the fixture still stands.
    desktop.shell.set_command_handler({});
    SetupTest::TearDown();
  }

  // Gives the revision of the draft as it is now. A failed view is recorded with EXPECT and yields
  // "", because ASSERT needs a function that returns void; the caller goes on with an empty
  // revision.
  std::string revision_of(const Draft& draft) {
    auto shown = state_view(*companion, draft);
    EXPECT_TRUE(shown) << shown.error();
    return shown ? (*shown)["revision"].get<std::string>() : "";
  }

  // Stores a key for the draft and gives its revision.
  std::string saved(const Draft& draft, const std::string& key) {
    auto shown = save_key(*companion, draft, key);
    EXPECT_TRUE(shown) << shown.error();
    return shown ? (*shown)["revision"].get<std::string>() : "";
  }

  // Counts from the start of the test, not from the last look, so a later check for the same
  // number proves that nothing was sent in between.
  std::size_t events(const std::string& name) {
    std::size_t count = 0;
    for (const auto& sent : desktop.events.all()) count += sent.event == name ? 1 : 0;
    return count;
  }

  // The companion's own brain, or none.
  std::optional<pid_t> main_brain() {
    auto client = companion->client();
    if (!client) return std::nullopt;
    // The brain is asked for its own process id over the ordinary call channel. A brain that can't
    // answer counts as none, just like a missing client.
    auto pid = client->call("pid", json::Value::object());
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(pid->get<std::int64_t>());
  }

  // Every running child is the companion's own brain: no one-shot brain is left.
  void expect_no_probe_left() {
    // At most one pid is expected. The scan of the process table includes zombies, so a one-shot
    // brain that was stopped but not reaped fails this too.
    std::vector<pid_t> expected;
    if (auto pid = main_brain()) expected.push_back(*pid);
    EXPECT_EQ(testing::children_of_this_process(), expected);
  }

  // Tickets issued by test() and not yet spent or swept, with what use() needs to know about each.
  Checks checks;
};

TEST_F(KeysTest, ANewUserChoosesAServiceSavesAKeyListsModelsTestsAndUsesIt) {
  const std::string key = "sk-new-user-0123456789";
  testing::Scenario scenario({{"models", {{{"result", {{"models", {"deepseek-chat", "deepseek-reasoner"}}}}}}},
                              {"test", {{{"result", {{"canSee", false}, {"firstMs", 812}, {"model", "deepseek-chat"}}}}}},
                              {"test_tools", {{{"result", {{"toolStatus", "yes"}}}}}}},
                             record);
  commands::Table table;
  ASSERT_TRUE(add_rows(table));
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  std::vector<std::string> answers;
  // Sends a command as the main window does and waits for its outcome. The promise is shared with
  // the callback so that it lives as long as either side needs it. Each answer or error text is
  // also kept in `answers`, which is searched for the key at the end.
  auto call = [&](std::string command, json::Value args) -> Result<json::Record> {
    auto answer = std::make_shared<std::promise<Result<json::Record>>>();
    auto future = answer->get_future();
    desktop.shell.invoke("quimbly", std::move(command), std::move(args),
                         [answer](Result<json::Record> outcome) { answer->set_value(std::move(outcome)); });
    auto outcome = testing::get(std::move(future));
    answers.push_back(outcome ? json::compact(*outcome) : outcome.error());
    return outcome;
  };

  // The service chosen: its catalogue default, no key yet.
  auto shown = call("model_setup_view", {{"service", "deepseek"}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["hasKey"], false);
  EXPECT_EQ((*shown)["revision"], "");
  // A separate copy, since `shown` is assigned again below while this draft goes on being edited
  // and sent.
  json::Value draft = json::Value((*shown)["draft"]);
  draft["model"] = "deepseek-chat";

  // The key saved: a new revision.
  shown = call("model_setup_save_key", {{"draft", draft}, {"key", "  " + key + "\n"}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["hasKey"], true);
  // Saving only stores the key under a new revision; the draft becomes active through
  // model_setup_use and not before.
  EXPECT_EQ((*shown)["active"], false);
  const std::string revision = (*shown)["revision"];

  auto listed = call("model_setup_models", {{"draft", draft}, {"revision", revision}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["models"][1], "deepseek-reasoner");

  auto tested = call("model_setup_test", {{"draft", draft}, {"revision", revision}});
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_EQ((*tested)["firstMs"], 812);
  EXPECT_EQ((*tested)["toolStatus"], "yes");
  const std::string ticket = (*tested)["ticket"];
  // A ticket is the time of the test in milliseconds, a dash and a counter. The test clock moves
  // only when told to, so the time read here is still the one in the ticket.
  EXPECT_TRUE(ticket.starts_with(std::to_string(clock.now_ms()) + "-")) << ticket;
  expect_no_probe_left();

  // The ticket is the only argument: the draft, the key's revision and the tool result all have to
  // come from what the test stored under it.
  auto used = call("model_setup_use", {{"ticket", ticket}});
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ((*used)["enabled"], true);
  EXPECT_EQ((*used)["modelVerified"], true);
  // The settings name the version of the key, never the key itself, which is why the settings file
  // can pass the search further down.
  EXPECT_EQ((*used)["credentialRef"], revision);
  // The tool result is stored together with the address, model and protocol it was measured for,
  // so it can be told apart from a result for another set-up. The comparison is on text, so the
  // order of the fields counts as well.
  EXPECT_EQ(json::compact((*used)["toolCheck"]),
            R"({"baseUrl":"https://api.deepseek.com","model":"deepseek-chat","protocol":"openai-completions","status":"yes"})");

  // In force, on disk and in memory; the brain runs with the key; the pages were told.
  auto stored = companion::read_text(testing::read_file(companion->dir() / "settings.json"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, companion->settings());
  EXPECT_EQ(stored->service, "deepseek");
  // The key was sent with two spaces before it and a line break after it; the brain gets it
  // trimmed.
  EXPECT_EQ(received("initialize").back()["apiKey"], key);
  EXPECT_EQ(received("initialize").back()["model"], "deepseek-chat");
  // One event for the whole path so far: viewing, saving, listing and testing sent none, and the
  // use sent exactly one.
  EXPECT_EQ(events("companion-settings"), 1u);
  shown = call("model_setup_view", json::Value::object());
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["active"], true);
  expect_no_probe_left();

  // Another model of the same service, tested and used: the running brain is reconfigured.
  draft["model"] = "deepseek-reasoner";
  // The revision from the first save still holds, because using a model neither replaces the key
  // nor makes a new version of it.
  tested = call("model_setup_test", {{"draft", draft}, {"revision", revision}});
  ASSERT_TRUE(tested) << tested.error();
  ASSERT_TRUE(call("model_setup_use", {{"ticket", (*tested)["ticket"]}}));
  // The first use started the brain through initialize, so this is the first configure it has
  // received. The key goes along again with the new model.
  ASSERT_EQ(received("configure").size(), 1u);
  EXPECT_EQ(received("configure")[0]["model"], "deepseek-reasoner");
  EXPECT_EQ(received("configure")[0]["apiKey"], key);

  // The key is in the keychain, under the version in use, and nowhere else.
  EXPECT_EQ(keychain.accounts(credentials::kService), std::vector<std::string>{revision});
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    if (!entry.is_regular_file() || entry.path() == record) continue;  // the stand-in's own record of its input
    EXPECT_EQ(testing::read_file(entry.path()).find(key), std::string::npos) << entry.path();
  }
  // Shows that the search above really had a brain log to read; without the file it would have
  // passed without looking at one.
  EXPECT_TRUE(fs::exists(companion->dir() / "logs" / "brain.log"));
  for (const auto& answer : answers) EXPECT_EQ(answer.find(key), std::string::npos) << answer;
  for (const auto& sent : desktop.events.all()) {
    EXPECT_EQ(json::compact(sent.payload).find(key), std::string::npos) << sent.event;
  }
}

TEST_F(KeysTest, OnlyTheQuimblyWindowSetsUpModels) {
  commands::Table table;
  ASSERT_TRUE(add_rows(table));
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  const json::Value draft = draft::to_value(deepseek());
  // The arguments are well formed for each command, so the refusal can only come from the window
  // that asks. Six commands from three windows make 18 refused calls.
  const std::vector<std::pair<std::string, json::Value>> calls = {
      {"model_setup_view", json::Value::object()},
      {"model_setup_models", {{"draft", draft}, {"revision", ""}}},
      {"model_setup_save_key", {{"draft", draft}, {"key", "sk-x"}}},
      {"model_setup_clear_key", {{"draft", draft}, {"revision", ""}}},
      {"model_setup_test", {{"draft", draft}, {"revision", ""}}},
      {"model_setup_use", {{"ticket", "1-1"}}},
  };
  for (const auto& [command, args] : calls) {
    for (const std::string window : {"pet", "chat", "bubble"}) {
      std::promise<Result<json::Record>> answer;
      desktop.shell.invoke(window, command, args, [&](Result<json::Record> outcome) { answer.set_value(std::move(outcome)); });
      EXPECT_EQ(testing::get(answer.get_future()), fail("Models can only be set up in the main window")) << command;
    }
  }
  // The refused save got as far as neither the keychain nor the index file.
  EXPECT_EQ(keychain.size(), 0u);
  EXPECT_FALSE(fs::exists(companion->dir() / credentials::kIndexFile));
}

TEST_F(KeysTest, AFailedTimedOutOrCrashedTestLeavesTheSettingsAndNoBrainBehind) {
  // The companion runs with a model of its own.
  companion::Settings settings = companion->settings();
  settings.enabled = true;
  settings.language = "en";
  put_in_force(settings);
  {
    // sync is called with the configuration lock held, here and in the other tests that start the
    // companion's brain by hand.
    std::lock_guard configuration(companion->configuration());
    ASSERT_TRUE(companion->sync(settings, ""));
  }
  // Read before the key is saved, so the comparisons below also show that saving a key leaves the
  // settings file alone.
  const std::string file_before = testing::read_file(companion->dir() / "settings.json");
  const std::string revision = saved(deepseek(), "sk-tested");

  struct Case {
    std::string name;
    json::Value steps;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused", {{{"error", {{"code", 1}, {"message", "auth"}}}}}, "auth"},
      {"no answer", {{{"hang", true}}}, "timeout"},
      {"crashed", {{{"signal", "KILL"}}}, "crash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Scenario scenario({{"test", c.steps}}, record);
    // The count is compared, rather than checked for being above zero, so that a request from an
    // earlier case can't be taken for this one.
    const auto asked = received("test").size();
    auto result = std::async(std::launch::async, [&] { return test(clock, *companion, checks, deepseek(), revision); });
    if (c.error == "timeout") {
      // The clock may move only once the request has reached the brain. Moved earlier, the time
      // limit could be counted from the later time, and the call would wait on a clock that nobody
      // advances again.
      testing::eventually([&] { return received("test").size() > asked; });
      clock.advance(420s);
    }
    EXPECT_EQ(testing::get(std::move(result)), fail(c.error));
    // A failed test issues no ticket, so there is nothing that use() could put in force.
    EXPECT_TRUE(checks.entries.empty());
    EXPECT_EQ(testing::read_file(companion->dir() / "settings.json"), file_before);
    EXPECT_EQ(companion->settings(), settings);
    expect_no_probe_left();
  }
  // Needed besides expect_no_probe_left, which would also pass with no brain at all. The
  // companion's own brain has outlived the three cases and was never reconfigured, as the tests
  // ran on brains of their own.
  EXPECT_TRUE(main_brain().has_value());
  EXPECT_TRUE(received("configure").empty());
}

TEST_F(KeysTest, TheToolCheckNeverFailsTheTest) {
  const std::string revision = saved(deepseek(), "sk-tools");
  struct Case {
    std::string name;
    json::Value steps;
    std::string status;
  };
  // How the second probe's outcome becomes a status: a string is taken as it is, the error
  // unsupportedTools means "no", and another error or a value that isn't a string, such as 3,
  // means "unknown". The test succeeds in all four cases.
  const std::vector<Case> cases = {
      {"a word of the brain", {{{"result", {{"toolStatus", "partial"}}}}}, "partial"},
      {"no tools", {{{"error", {{"code", 1}, {"message", "unsupportedTools"}}}}}, "no"},
      {"another error", {{{"error", {{"code", 1}, {"message", "network"}}}}}, "unknown"},
      {"no word", {{{"result", {{"toolStatus", 3}}}}}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Scenario scenario({{"test", {{{"result", {{"model", "m"}}}}}}, {"test_tools", c.steps}}, record);
    auto tested = test(clock, *companion, checks, deepseek(), revision);
    ASSERT_TRUE(tested) << tested.error();
    EXPECT_EQ((*tested)["toolStatus"], c.status);
    EXPECT_EQ((*tested)["model"], "m");
    // The scenario answers with a model name only. Fields the brain left out are present as null,
    // so a page can tell "not reported" from false or 0.
    EXPECT_TRUE((*tested)["canSee"].is_null());
    EXPECT_TRUE((*tested)["firstMs"].is_null());
    EXPECT_EQ(checks.entries.at((*tested)["ticket"]).tool_status, c.status);
  }
}

TEST_F(KeysTest, ATicketServesOneUseWithinSixtySeconds) {
  testing::Scenario scenario(json::Value::object(), record);
  const std::string revision = saved(deepseek(), "sk-ticket");
  // Runs a whole test and gives its ticket; without an argument it uses the first revision, which
  // stays current until "sk-newer" is saved.
  auto ticket = [&](const std::string& with = "") {
    auto tested = test(clock, *companion, checks, deepseek(), with.empty() ? revision : with);
    EXPECT_TRUE(tested) << tested.error();
    return tested ? (*tested)["ticket"].get<std::string>() : "";
  };
  const std::string expired = "The test result has expired. Please test again";

  // 60 s after the test: expired. Just before: it passes the ticket check.
  const std::string late = ticket();
  clock.advance(60s);
  EXPECT_EQ(use(desktop.shell, clock, *companion, checks, late), fail(expired));
  const std::string in_time = ticket();
  // The limit is exclusive: at an age of 59,999 ms a ticket is good, at 60,000 ms it is refused.
  // Spent and unknown tickets get the same message as expired ones.
  clock.advance(59'999ms);
  ASSERT_TRUE(use(desktop.shell, clock, *companion, checks, in_time));
  EXPECT_EQ(use(desktop.shell, clock, *companion, checks, in_time), fail(expired));
  EXPECT_EQ(use(desktop.shell, clock, *companion, checks, "never-issued"), fail(expired));

  // A later test sweeps the expired ones.
  const std::string old = ticket();
  clock.advance(61s);
  const std::string fresh = ticket();
  EXPECT_EQ(checks.entries.count(old), 0u);
  EXPECT_EQ(checks.entries.count(fresh), 1u);

  // A key saved after the test: the use is refused, and the ticket is spent all the same.
  const std::string newer = saved(deepseek(), "sk-newer");
  // The clock hasn't moved since `fresh` was issued, so this refusal comes from the changed
  // revision and not from age.
  EXPECT_EQ(use(desktop.shell, clock, *companion, checks, fresh), fail("The model setup has changed. Please refresh and try again"));
  EXPECT_EQ(use(desktop.shell, clock, *companion, checks, fresh), fail(expired));
  // Tickets count up.
  const auto dash = fresh.rfind('-');
  // The new revision has to be given, as the first is no longer current. The refused uses above
  // took no number, so the counter is exactly one higher than in `fresh`.
  const auto next = ticket(newer);
  EXPECT_EQ(std::stoull(next.substr(next.rfind('-') + 1)), std::stoull(fresh.substr(dash + 1)) + 1);
  // A clock before 1970 gives 0 for the time.
  EXPECT_TRUE(new_ticket(-1).starts_with("0-"));
}

TEST_F(KeysTest, AKeySavedWhileTheProbesRunIsNoticedAndTheLockIsFreeMeanwhile) {
  // Two steps for one call: the brain first waits for a signal, which holds the test open as long
  // as needed, and then answers normally.
  testing::Scenario scenario({{"test", {{{"wait_signal", true}}, {{"result", {{"model", "m"}}}}}}}, record);
  const std::string revision = saved(deepseek(), "sk-first");
  auto result = std::async(std::launch::async, [&] { return test(clock, *companion, checks, deepseek(), revision); });
  testing::eventually([&] { return !received("test").empty(); });
  // The test's brain runs: the configuration lock is free for another key.
  const std::string newer = saved(deepseek(), "sk-second");
  EXPECT_NE(newer, revision);
  // This test never starts the companion's own brain, so the single child must be the one-shot
  // brain and can be signalled by its pid.
  const auto children = testing::children_of_this_process();
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(::kill(children[0], SIGUSR1), 0);
  // The model answered, but the revision is compared again after the probes. The result belongs to
  // a key that is no longer current, so it is dropped and no ticket is issued.
  EXPECT_EQ(testing::get(std::move(result)), fail("The key changed during the test. Please test again"));
  EXPECT_TRUE(checks.entries.empty());
  expect_no_probe_left();
}

TEST_F(KeysTest, ClearingAKeyTakesTheModelsThatUseIt) {
  testing::Scenario scenario(json::Value::object(), record);
  const Draft draft = deepseek();
  const std::string revision = saved(draft, "sk-shared");
  companion::Settings settings = companion->settings();
  draft.install(settings, revision);
  settings.enabled = true;
  settings.model_verified = true;
  settings.language = "en";
  // Two of the three share the draft's service and address, one with the key's revision and one
  // with an empty reference. Both go when the key is cleared, so fallbacks are matched by service
  // and address and not by reference alone; only the openai entry is left.
  settings.fallbacks = {{"deepseek", "https://api.deepseek.com", "deepseek-reasoner", false, revision},
                        {"openai", "https://api.openai.com/v1", "gpt", false, ""},
                        {"deepseek", "https://api.deepseek.com", "deepseek-chat", false, ""}};
  put_in_force(settings);
  {
    std::lock_guard configuration(companion->configuration());
    ASSERT_TRUE(companion->sync(settings, "sk-shared"));
  }
  ASSERT_TRUE(main_brain());

  // A stale revision: nothing happens.
  EXPECT_EQ(clear_key(desktop.shell, *companion, draft, "stale"), fail("The key changed. Refresh before clearing it"));
  EXPECT_EQ(keychain.accounts(credentials::kService).size(), 1u);

  auto cleared = clear_key(desktop.shell, *companion, draft, revision);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ((*cleared)["hasKey"], false);
  EXPECT_EQ((*cleared)["canClear"], false);
  EXPECT_EQ(keychain.size(), 0u);
  const companion::Settings now = companion->settings();
  // The reference becomes the word "none" and not an empty string, so a cleared key stays distinct
  // from settings that name no version.
  EXPECT_EQ(now.credential_ref, "none");
  EXPECT_FALSE(now.enabled);
  EXPECT_FALSE(now.model_verified);
  ASSERT_EQ(now.fallbacks.size(), 1u);
  EXPECT_EQ(now.fallbacks[0].service, "openai");
  EXPECT_EQ(companion::read_text(testing::read_file(companion->dir() / "settings.json")), now);
  EXPECT_EQ(events("companion-settings"), 1u);
  EXPECT_FALSE(main_brain());  // switched off: the brain is stopped

  // A binding nothing uses: its keys go, the settings are neither written nor sent.
  Draft other = deepseek();
  other.base_url = "https://proxy.example.com/v1";
  // Another address gives another binding, so this key has a revision of its own although the
  // service is the same.
  const std::string other_revision = saved(other, "sk-other");
  // With the file gone, any write of the settings would bring it back, which makes the missing
  // file below the proof that none happened.
  fs::remove(companion->dir() / "settings.json");
  ASSERT_TRUE(clear_key(desktop.shell, *companion, other, other_revision));
  EXPECT_EQ(keychain.size(), 0u);
  EXPECT_FALSE(fs::exists(companion->dir() / "settings.json"));
  EXPECT_EQ(events("companion-settings"), 1u);
}

TEST_F(KeysTest, AUseWhoseBrainRefusesTheNewSettingsPutsTheOldOnesBack) {
  // The running brain refuses its first reconfiguration and takes the second (the old settings).
  testing::Scenario scenario({{"configure#1", {{{"error", {{"code", 1}, {"message", "badConfig"}}}}}}}, record);
  companion::Settings settings = companion->settings();
  settings.enabled = true;
  settings.language = "en";
  settings.model = "old-model";
  put_in_force(settings);
  {
    std::lock_guard configuration(companion->configuration());
    ASSERT_TRUE(companion->sync(settings, ""));
  }
  const std::string revision = saved(deepseek(), "sk-refused");
  auto tested = test(clock, *companion, checks, deepseek(), revision);
  ASSERT_TRUE(tested) << tested.error();

  EXPECT_EQ(use(desktop.shell, clock, *companion, checks, (*tested)["ticket"].get<std::string>()), fail("badConfig"));
  EXPECT_EQ(companion->settings(), settings);
  EXPECT_EQ(companion::read_text(testing::read_file(companion->dir() / "settings.json")), settings);
  auto configured = received("configure");
  // The new settings were tried first and then the old ones were sent again, so the running brain,
  // the file and the memory agree once more.
  ASSERT_EQ(configured.size(), 2u);
  EXPECT_EQ(configured[0]["model"], "deepseek-chat");
  EXPECT_EQ(configured[1]["model"], "old-model");
  // The pages are told only after the brain has accepted the settings; a use that is rolled back
  // sends them nothing.
  EXPECT_EQ(events("companion-settings"), 0u);
  // The new key stays pending, not in use.
  EXPECT_EQ(revision_of(deepseek()), revision);
  EXPECT_EQ((*state_view(*companion, deepseek()))["active"], false);
}

// A double-click on the pet that no learned action answers opens the Quimbly window: on the model set-up
// while the companion has no model in use (switched off, or no companion at all), else where it was.
TEST_F(KeysTest, ThePetsDoubleClickOpensTheQuimblyWindowOnTheModelSetUpUntilAModelIsInUse) {
  testing::HeldThreads builds{app};  // the window's build threads, never run here
  struct Case {
    const char* name;
    bool enabled;
    bool companion_there;
    bool on_model_setup;
  };
  for (const Case& c : {Case{"switched off", false, true, true}, Case{"a model in use", true, true, false},
                        Case{"no companion", false, false, true}}) {
    SCOPED_TRACE(c.name);
    // A new window object for each case, so its queue starts empty and holds only what this
    // double-click put there.
    quimbly_window::Quimbly quimbly(app.shell(), builds, std::nullopt);
    companion::Settings settings = companion->settings();
    settings.enabled = c.enabled;
    put_in_force(settings);
    ASSERT_TRUE(open_from_pet(quimbly, c.companion_there ? companion.get() : nullptr));
    // The build threads are held, so the window is never built. The request to show it and the
    // event for its page stay waiting, and can be read here.
    EXPECT_TRUE(quimbly.is_show_pending());
    std::vector<quimbly_window::Queued> expected;
    if (c.on_model_setup) expected.push_back({"quimbly-block", json::Record("model")});
    EXPECT_EQ(quimbly.queued(), expected);
  }
  // The pet's page may ask for it.
  quimbly::commands::Table table;
  ASSERT_TRUE(add_rows(table));
  // The pet window may send this one command, although the commands that view or change the model
  // set-up refuse it.
  EXPECT_TRUE(table.find("open_quimbly_from_pet")->accepts("pet"));
}

}  // namespace
}  // namespace quimbly::model_setup
