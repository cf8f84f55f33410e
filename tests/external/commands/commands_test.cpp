// The pages' commands over the outside tool servers, through the command table on the in-process
// desktop, with the companion's running state and the real stand-in brain.
#include "external/commands/commands.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/commands.h"
#include "testing/companion.h"
#include "testing/wait.h"

namespace quimbly::external {
namespace {

using namespace std::chrono_literals;

// The fixture never switches the locale, so some expected messages below are English and others
// Chinese, exactly as the commands answer them. The empty argument list matters too:
// external_config writes it out as an empty array.
const Server kWeb{"w", "https://w.example/mcp", {}};

class ExternalCommands : public testing::CompanionFixture {
 protected:
  // The rows must be in the table before install, because the table is moved into the dispatcher
  // there and cannot be added to afterwards. A failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    CompanionFixture::SetUp();
    companion = open_managed();
    ASSERT_TRUE(companion);
    quimbly::commands::Table table;
    ASSERT_TRUE(commands::add_rows(table));
    quimbly::commands::install(desktop.shell, std::make_shared<quimbly::commands::Dispatcher>(app, std::move(table)));
  }
  // The handler is replaced by an empty one before the base fixture is torn down, so the shell
  // stops holding the dispatcher built from app first.
  void TearDown() override {
    desktop.shell.set_command_handler({});
    CompanionFixture::TearDown();
  }

  // Turns the shell's callback into a plain return value. The callback refers to the local
  // promise, so it has to run before this function returns, and only once, since a second
  // set_value would throw.
  Result<json::Record> call(std::string window, std::string command, json::Value args) {
    std::promise<Result<json::Record>> answer;
    desktop.shell.invoke(std::move(window), std::move(command), std::move(args),
                         [&](Result<json::Record> outcome) { answer.set_value(std::move(outcome)); });
    return testing::get(answer.get_future());
  }

  std::shared_ptr<companion::runtime::Companion> companion;
};

// All rows run against one companion, so their order is part of the test. Enabling w first fails
// with "Service not found", then works once set_mcp has stored it. The last row finds w listed but
// not enabled, because the row that switched it off came earlier.
TEST_F(ExternalCommands, TheRowsCheckTheWindowAndTheirArguments) {
  const json::Value web = to_json(kWeb);
  // No row ever adds this grant, so its revocation shows that removing an absent grant succeeds.
  const json::Value grant = to_json(Grant{kWeb, "search"});
  struct Case {
    std::string window;
    std::string command;
    json::Value args;
    Result<json::Record> expected;
  };
  const json::Record none(nullptr);
  const std::vector<Case> cases = {
      {"chat", "set_mcp", {{"server", web}, {"remove", false}}, fail("Set up tools in Settings")},
      {"bubble", "set_mcp", json::Value::object(), fail("Set up tools in Settings")},
      {"chat", "enable_mcp", {{"server", web}, {"enabled", true}}, fail("Please confirm in Settings")},
      {"quimbly", "set_mcp", {{"server", web}},
       fail("invalid args `remove` for command `set_mcp`: command set_mcp missing required key remove")},
      {"quimbly", "set_mcp", {{"server", {{"name", "w"}}}, {"remove", false}},
       fail("invalid args `server` for command `set_mcp`: missing field `url`")},
      {"quimbly", "set_mcp", {{"server", {{"name", "w"}, {"url", "https://"}}}, {"remove", false}},
       fail("Invalid address")},
      {"quimbly", "enable_mcp", {{"server", web}, {"enabled", true}}, fail("Service not found")},
      // Without a running brain there is no connection to drop.
      {"quimbly", "set_mcp", {{"server", web}, {"remove", false}}, none},
      {"quimbly", "enable_mcp", {{"server", web}, {"enabled", true}}, none},
      {"quimbly", "enable_mcp", {{"server", web}, {"enabled", false}}, none},
      {"bubble", "revoke_tool", {{"grant", grant}}, none},
      {"bubble", "revoke_tool", {{"grant", web}},
       fail("invalid args `grant` for command `revoke_tool`: missing field `server`")},
      {"bubble", "approve_tool", {{"id", "t"}},
       fail("invalid args `choice` for command `approve_tool`: command approve_tool missing required key choice")},
      {"bubble", "approve_tool", {{"id", "t"}, {"choice", "later"}}, fail("未知授权选择")},
      {"bubble", "approve_tool", {{"id", "t"}, {"choice", "once"}}, fail("请求已结束")},
      {"chat", "external_config", json::Value::object(),
       json::Record::parse(R"({"servers": [{"name": "w", "url": "https://w.example/mcp", "args": []}],
                               "grants": [], "enabled": []})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + " " + c.command + " " + c.args.dump());
    EXPECT_EQ(call(c.window, c.command, c.args), c.expected);
  }
}

TEST_F(ExternalCommands, TheBubbleAnswersAQuestion) {
  ASSERT_TRUE(commands::set_mcp(*companion, kWeb, false));
  ASSERT_TRUE(commands::enable_mcp(*companion, kWeb, true));
  // Two promises order the threads: asked fires once the question is out, allowed carries the
  // verdict back.
  std::promise<void> asked;
  std::promise<Result<bool>> allowed;
  // authorize waits for an answer, so it needs a thread of its own while the test thread plays the
  // bubble.
  testing::Thread asking([&] {
    auto notify = [&](const std::string& name, const json::Value&) {
      if (name == "approval.ask") asked.set_value();
    };
    allowed.set_value(commands::of(*companion).authorize(
        {{"token", "turn"}, {"ticket", "t"}, {"grant", to_json(Grant{kWeb, "search"})}}, notify, 120s, clock, {}));
  });
  // Answering before the question exists would get the "request ended" refusal seen in the table
  // above.
  testing::wait(asked.get_future());
  EXPECT_EQ(call("bubble", "approve_tool", {{"id", "t"}, {"choice", "deny"}}), json::Record(nullptr));
  // A denial is a successful result holding false, not an error.
  EXPECT_EQ(testing::get(allowed.get_future()), false);
}

TEST_F(ExternalCommands, AChangedOrSwitchedOffServerIsDroppedByTheRunningBrain) {
  testing::Scenario scenario(json::Value::object(), record);
  companion::Settings settings = companion->settings();
  settings.enabled = true;
  {
    // sync is called with the configuration lock held, and the block releases it before any
    // command is invoked.
    std::lock_guard configuration(companion->configuration());
    ASSERT_TRUE(companion->sync(settings, ""));
  }
  // The commands wait until the brain is ready, since without a running one they have no
  // connection to drop.
  wait_brain_event("ready", 1);
  const json::Value dropped_w{{"name", "w"}};
  EXPECT_EQ(call("quimbly", "set_mcp", {{"server", to_json(kWeb)}, {"remove", false}}), json::Record(nullptr));
  // Even a server added for the first time is dropped once. The received list keeps growing
  // through the test, so later checks compare the whole history: one entry here, still one after
  // switching on, two after switching off.
  EXPECT_EQ(received("disconnect_mcp"), std::vector{dropped_w});
  // Switching on leaves the connection alone; switching off drops it.
  EXPECT_EQ(call("quimbly", "enable_mcp", {{"server", to_json(kWeb)}, {"enabled", true}}), json::Record(nullptr));
  EXPECT_EQ(received("disconnect_mcp"), std::vector{dropped_w});
  EXPECT_EQ(call("quimbly", "enable_mcp", {{"server", to_json(kWeb)}, {"enabled", false}}), json::Record(nullptr));
  EXPECT_EQ(received("disconnect_mcp"), (std::vector{dropped_w, dropped_w}));
  // A refused change asks nothing of the brain.
  EXPECT_EQ(call("quimbly", "set_mcp", {{"server", {{"name", "w"}, {"url", " "}}}, {"remove", false}}),
            Result<json::Record>(fail("Enter the service name and an address or program")));
  EXPECT_EQ(received("disconnect_mcp"), (std::vector{dropped_w, dropped_w}));
}

}  // namespace
}  // namespace quimbly::external
