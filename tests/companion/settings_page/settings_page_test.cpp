// The settings page's commands over the companion's running state, with the real stand-in brain: the
// translation partner does not wait behind a long change of the configuration, and the rows answer
// what the functions do.
#include "companion/settings_page/settings_page.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/commands.h"
#include "locale/locale.h"
#include "testing/companion.h"
#include "testing/page_events.h"
#include "testing/wait.h"
#include "usage/usage.h"

namespace quimbly::companion {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using SettingsPageTest = testing::CompanionFixture;

// Brain events fix the order here, not sleeps: the first configuration finishes, the second is
// seen to reach the brain, and only then does the test thread call the command while the other
// thread sits in its save.
TEST_F(SettingsPageTest, TheTranslationTargetAnswersAtOnceWhileASaveHoldsTheConfiguration) {
  // The second reconfiguration hangs, as a brain that tests a slow model would.
  testing::Scenario scenario({{"configure#1", {{{"notify", "brain.got"}}, {{"hang", true}}}}}, record);
  auto companion = open();
  ASSERT_TRUE(companion);
  companion::Settings settings = companion->settings();
  settings.enabled = true;
  {
    // The caller of sync holds the configuration lock, here and in the thread below. The inner
    // block ends this hold; without it the save thread could never take the lock.
    std::lock_guard configuration(companion->configuration());
    ASSERT_TRUE(companion->sync(settings, ""));
  }
  wait_brain_event("ready", 1);

  std::promise<Status> saved;
  testing::Thread save([&] {
    std::lock_guard configuration(companion->configuration());
    auto changed = settings;
    changed.model = "slow-model";
    saved.set_value(companion->sync(changed, ""));
  });
  // The scenario sends "brain.got" just before it hangs, so from here on the save holds the lock
  // and waits for an answer that does not come.
  wait_brain_event("brain.got", 1);

  // Held by the save: answered at once, nothing written.
  EXPECT_EQ(settings_page::set_translation_partner(desktop.shell, *companion, "ja"),
            fail("Another settings change is still running. Try again in a moment."));
  // One sync has already succeeded by now and the file still does not exist, so its absence shows
  // that the refused command stored nothing.
  EXPECT_FALSE(fs::exists(companion->dir() / "settings.json"));

  // The save's "configure" runs out after 70 s on the clock; then the lock is free again.
  clock.advance(70s);
  EXPECT_EQ(testing::get(saved.get_future()), fail("timeout"));
  // The thread fills the promise while its lock guard is still alive. Without the join the next
  // command could still find the configuration locked and be refused.
  save.join();
  ASSERT_TRUE(settings_page::set_translation_partner(desktop.shell, *companion, "  ja  "));
  EXPECT_EQ(companion->settings().translation_target, "ja");
  // Memory and file are checked separately: the trimmed "ja" has to be in both, and the page has
  // to be told of it last.
  auto stored = companion::read_text(testing::read_file(companion->dir() / "settings.json"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->translation_target, "ja");
  EXPECT_EQ(desktop.events.all().back().event, "companion-settings");
}

TEST_F(SettingsPageTest, TheTranslationTargetIsTrimmedAndCountedInCharacters) {
  auto companion = open();
  ASSERT_TRUE(companion);
  struct Case {
    std::string target;
    std::string error;  // empty: accepted
  };
  // Each of these characters takes three bytes in UTF-8, so the accepted text is 180 bytes long. A
  // limit of 60 counted in bytes would already refuse it.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "语";
  // The cases share one companion and run in order. The wide space U+3000 is trimmed like an ASCII
  // one, 61 characters are one too many, and a target of nothing but blanks is refused as empty.
  const std::vector<Case> cases = {
      {"  ja\u3000", ""}, {sixty, ""}, {sixty + "语", "Couldn't save the settings"}, {" \t ", "Couldn't save the settings"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto set = settings_page::set_translation_partner(desktop.shell, *companion, c.target);
    if (c.error.empty()) {
      EXPECT_TRUE(set) << set.error();
    } else {
      EXPECT_EQ(set, fail(c.error));
    }
  }
  // The two refused cases came after the sixty characters and left that value standing.
  EXPECT_EQ(companion->settings().translation_target, sixty);
  // The same target again writes nothing and tells nobody.
  const auto events = desktop.events.size();
  // With the file gone, any write by the repeated command would show as a new file.
  fs::remove(companion->dir() / "settings.json");
  EXPECT_TRUE(settings_page::set_translation_partner(desktop.shell, *companion, sixty));
  EXPECT_FALSE(fs::exists(companion->dir() / "settings.json"));
  EXPECT_EQ(desktop.events.size(), events);
}

TEST_F(SettingsPageTest, TheRowsAnswerWhatTheFunctionsGive) {
  auto companion = open();
  ASSERT_TRUE(companion);
  app.manage(companion);
  commands::Table table;
  ASSERT_TRUE(settings_page::add_rows(table));
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  // The answer's promise lives in this call and the callback refers to it, so the lambda blocks
  // until the answer is there before it returns.
  auto call = [&](std::string command, json::Value args) {
    std::promise<Result<json::Record>> answer;
    desktop.shell.invoke("quimbly", std::move(command), std::move(args),
                         [&](Result<json::Record> outcome) { answer.set_value(std::move(outcome)); });
    return testing::get(answer.get_future());
  };
  struct Case {
    std::string command;
    json::Value args;
    Result<json::Record> expected;
  };
  // The expected values are computed while this list is built, before any row runs. The row that
  // changes the target stands last, so the reading rows still meet the state they are compared
  // with. A command without a result answers null.
  const std::vector<Case> cases = {
      {"companion_settings", json::Value::object(), json::Record(to_json(companion->settings()))},
      {"app_language", json::Value::object(), json::Record(settings_page::app_language(*companion))},
      {"companion_usage", json::Value::object(), json::Record(*usage::companion_usage(companion->dir(), clock))},
      {"set_translation_partner", {{"target", " "}}, fail("Couldn't save the settings")},
      {"set_translation_partner", {{"target", "ja"}}, json::Record(nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.expected) << c.command;
  EXPECT_EQ(companion->settings().translation_target, "ja");
  EXPECT_EQ(desktop.events.all().back().event, "companion-settings");
  // The handler shares ownership of the dispatcher, which was built on the fixture's app, so it is
  // taken out before the test ends.
  desktop.shell.set_command_handler({});
}

}  // namespace
}  // namespace quimbly::companion
