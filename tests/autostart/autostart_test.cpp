// Login start: the commands ask the desktop's login start (the stand-in) afresh each time and answer
// one localized sentence for any failure.
#include "autostart/autostart.h"

#include <future>

#include <gtest/gtest.h>

#include "testing/english.h"

#include "locale/locale.h"
#include "platform/sim/login_start.h"
#include "platform/sim/services.h"

namespace quimbly::autostart {
namespace {

// The answer of `command` on `app`, its rows installed on `desktop`'s shell for the call.
Result<json::Record> ask(app::App& app, platform::sim::Desktop& desktop, std::string command, json::Value args) {
  // The table is moved into the dispatcher, so each call fills a new one.
  commands::Table table;
  EXPECT_TRUE(add_rows(table));
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  // The callback shares ownership of the promise, so an answer that comes after the wait below has
  // given up still has somewhere to go.
  auto answer = std::make_shared<std::promise<Result<json::Record>>>();
  auto future = answer->get_future();
  desktop.shell.invoke("quimbly", std::move(command), std::move(args),
                       [answer](Result<json::Record> outcome) { answer->set_value(std::move(outcome)); });
  const bool ready = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The handler is taken off before either return, so a timeout does not leave it installed for
  // the next call.
  desktop.shell.set_command_handler({});
  // Checked before the get, which would otherwise block for as long as no answer comes.
  if (!ready) return fail("no answer within 30 s");
  return future.get();
}

// The app is not given the login start here: two tests pass it to the functions directly, and the
// command test registers it itself.
class AutostartTest : public testing::EnglishTest {
 protected:

  platform::sim::Desktop desktop{platform::Folders{}};
  clock::TestClock clock;
  // Built from the two members above, so it must stay declared after them.
  app::App app{desktop.services(), clock, 2};
  std::shared_ptr<platform::sim::LoginStart> login = std::make_shared<platform::sim::LoginStart>();
};

TEST_F(AutostartTest, TurningOnAndOffAnswersTheStateReadBack) {
  // Compared with the value, because testing the result as a bool would only tell whether the call
  // succeeded.
  EXPECT_EQ(login_start_enabled(*login), false);
  EXPECT_EQ(set_login_start(*login, true), true);
  EXPECT_EQ(login->arguments(), std::vector<std::string>{"--autostart"});
  // Asking for the state it already has is no error, in either direction.
  EXPECT_EQ(set_login_start(*login, true), true);
  EXPECT_EQ(set_login_start(*login, false), false);
  EXPECT_EQ(set_login_start(*login, false), false);
  EXPECT_FALSE(login->arguments().has_value());
}

TEST_F(AutostartTest, AnyFailureOfTheDesktopIsOneSentence) {
  // The refusal stays in force for both calls, and its system wording does not appear in the
  // answers.
  login->refuse("Permission denied (os error 13)");
  EXPECT_EQ(set_login_start(*login, true).error(), "Couldn't change the login item setting");
  EXPECT_EQ(login_start_enabled(*login).error(), "Couldn't read the login item setting");

  // A desktop without a login start: its commands answer the same sentences.
  platform::sim::Desktop other{platform::Folders{}};
  // Nothing is managed on this app, so the commands find no login start to ask.
  app::App bare{other.services(), clock, 1};
  EXPECT_EQ(ask(bare, other, "set_login_start", {{"enabled", false}}).error(),
            "Couldn't change the login item setting");
  EXPECT_EQ(ask(bare, other, "login_start_enabled", json::Value::object()).error(),
            "Couldn't read the login item setting");
}

TEST_F(AutostartTest, TheCommandsRunOnTheWorkers) {
  app.manage<platform::LoginStart>(login);
  EXPECT_EQ(ask(app, desktop, "set_login_start", {{"enabled", true}}), json::Record(true));
  // Each call has its own table and dispatcher, so the state seen here was kept by the login
  // start.
  EXPECT_EQ(ask(app, desktop, "login_start_enabled", json::Value::object()), json::Record(true));
  EXPECT_EQ(ask(app, desktop, "set_login_start", json::Value::object()).error(),
            "invalid args `enabled` for command `set_login_start`: command set_login_start missing required key enabled");
}

}  // namespace
}  // namespace quimbly::autostart
