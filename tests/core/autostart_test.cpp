// Login start: the commands ask the desktop's login start (the stand-in) afresh each time and answer
// one localized sentence for any failure.
#include "core/autostart.h"

#include <future>

#include <gtest/gtest.h>

#include "testing/english.h"

#include "locale/locale.h"
#include "platform/sim/login_start.h"
#include "platform/sim/services.h"

namespace quimbly::autostart {
namespace {

// The login start is created here but not registered with the app; each test does that itself. The
// desktop and the clock are declared before the app that is built on them, so they are also
// destroyed after it.
class AutostartTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
  }

  platform::sim::Desktop desktop{platform::Folders{}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 2};
  std::shared_ptr<platform::sim::LoginStart> login = std::make_shared<platform::sim::LoginStart>();
};

TEST_F(AutostartTest, TurningOnAndOffAnswersTheStateReadBack) {
  app.manage<platform::LoginStart>(login);
  EXPECT_EQ(login_start_enabled(app), false);
  EXPECT_EQ(set_login_start(app, true), true);
  EXPECT_EQ(login->arguments(), std::vector<std::string>{"--autostart"});
  // Turning on twice, and off twice below, is no error: the answer is the state, not whether it
  // changed.
  EXPECT_EQ(set_login_start(app, true), true);
  EXPECT_EQ(set_login_start(app, false), false);
  EXPECT_EQ(set_login_start(app, false), false);
  // After turning off there are no arguments at all, which is different from an entry with an
  // empty list.
  EXPECT_FALSE(login->arguments().has_value());
}

TEST_F(AutostartTest, AnyFailureOfTheDesktopIsOneSentence) {
  app.manage<platform::LoginStart>(login);
  // One refusal covers both writing and reading. The system's text must not show up in either
  // answer.
  login->refuse("Permission denied (os error 13)");
  EXPECT_EQ(set_login_start(app, true).error(), "Couldn't change the login item setting");
  EXPECT_EQ(login_start_enabled(app).error(), "Couldn't read the login item setting");

  // A desktop without a login start.
  platform::sim::Desktop other{platform::Folders{}};
  // Nothing is registered with this app. Even turning off fails then, rather than counting as
  // already off.
  app::App bare{other.services(), clock, 1};
  EXPECT_EQ(set_login_start(bare, false).error(), "Couldn't change the login item setting");
  EXPECT_EQ(login_start_enabled(bare).error(), "Couldn't read the login item setting");
}

TEST_F(AutostartTest, TheCommandsRunOnTheWorkers) {
  app.manage<platform::LoginStart>(login);
  commands::Table table;
  ASSERT_TRUE(add_rows(table));
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  auto call = [&](std::string command, json::Value args) {
    // The callback shares ownership of the promise, so the promise lives as long as either side
    // still needs it.
    auto answer = std::make_shared<std::promise<Result<json::Record>>>();
    auto future = answer->get_future();
    desktop.shell.invoke("quimbly", std::move(command), std::move(args),
                         [answer](Result<json::Record> outcome) { answer->set_value(std::move(outcome)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  };
  // The second call reads what the first one set, so the rows have to reach the same login start.
  EXPECT_EQ(call("set_login_start", {{"enabled", true}}), json::Record(true));
  EXPECT_EQ(call("login_start_enabled", json::Value::object()), json::Record(true));
  // Without the key the call is refused; a missing value is not taken as false.
  EXPECT_EQ(call("set_login_start", json::Value::object()).error(),
            "invalid args `enabled` for command `set_login_start`: command set_login_start missing required key enabled");
  desktop.shell.set_command_handler({});
}

}  // namespace
}  // namespace quimbly::autostart
