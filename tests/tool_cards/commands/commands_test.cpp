// The tool cards as the pages and the agents meet them: the find-pet-tool script (python3, a real child
// process) delivers proposals into the inbox, the next pass takes them in, the Quimbly window decides
// through the command table, the script reads the decision's receipt, and the brain's host requests
// see the card with its key.
#include "tool_cards/commands/commands.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "external/host_methods.h"
#include "inbox/inbox.h"
#include "testing/companion.h"
#include "testing/python.h"
#include "tool_cards/catalog.h"
#include "tool_cards/delivery.h"
#include "tool_cards/host_methods/methods.h"

namespace quimbly::tool_cards {
namespace {

namespace fs = std::filesystem;

// Four steps up lead from this source file through `commands`, `tool_cards` and `tests` to the
// root of the tree. Moving the file to another depth means changing their number.
const fs::path kScript = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "resources" /
                         "skills" / "find-pet-tool" / "scripts" / "tool_card.py";

// The script and the inbox meet in one data directory, while the window's commands and the brain's
// requests go through the same companion. A decision made on one side can therefore be checked on
// the others.
class ToolCardCommands : public testing::CommandsFixture {
 protected:
  // The order matters: the base fixture comes first, the rows go in before the table is moved into
  // `serve`, and the companion must exist before its host is filled. A failed assertion here keeps
  // the test body from running.
  void SetUp() override {
    CommandsFixture::SetUp();
    quimbly::commands::Table table;
    ASSERT_TRUE(commands::add_rows(table));
    serve(std::move(table), "");
    ASSERT_TRUE(companion);
    // The brain's side, as the program's set-up fills it.
    auto& host = *companion->host();
    // The connection lookup is built from the library directory and the companion's secrets, which
    // is how a key entered in the window can reach `host.mcpConnection`.
    ASSERT_TRUE(external::add_host_methods(host.methods, host.external(),
                                           connection_for(host.library_dir(), companion->secrets())));
    ASSERT_TRUE(add_host_methods(host.methods, host.library_dir()));
  }

  testing::ScriptRun run(const std::vector<std::string>& arguments) {
    // `QUIMBLY_DATA` points the script at the directory that `inbox::scan` reads in `delivered`.
    auto result = testing::run_python(kScript, arguments, {{"QUIMBLY_DATA", data.path().string()}});
    // Python exits with 1 after an uncaught exception, the same status the script gives for a
    // declined proposal, so a crash has to be told apart by its output.
    EXPECT_EQ(result.output.find("Traceback"), std::string::npos) << result.output;
    return result;
  }
  // A proposal delivered by the script and taken in by the inbox's next pass; its ticket.
  std::string delivered(const std::string& id) {
    // With no waiting time the script returns before anyone could decide, and status 3 stands for
    // that open state.
    const auto proposed = run({"propose", id, "--reason", "Helps the pet look things up.", "--wait", "0"});
    EXPECT_EQ(proposed.status, 3) << proposed.output;
    const auto outcomes = inbox::scan(data.path(), clock, std::vector{delivery()});
    EXPECT_EQ(outcomes.size(), 1u);
    // The first outcome is read only if there is one, in the condition as well as in the message.
    // `EXPECT` is used because gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(!outcomes.empty() && outcomes[0]) << (outcomes.empty() ? "" : outcomes[0].error());
    // Skips the eight characters before the ticket and takes its 37: `tool-` and 32 more. Other
    // wording in front of the ticket would shift the cut.
    return proposed.output.substr(8, 37);
  }
  // What the Quimbly window's "tool_cards" answers.
  json::Value listed() {
    auto answer = call("tool_cards", json::Value::object());
    EXPECT_TRUE(answer) << answer.error();
    return answer ? json::Value(*answer) : json::Value();
  }
  // `params` is a copy, so the caller's value stays without the token. The token is the one leased
  // in the test below, which has to come before the first request.
  Result<json::Value> ask(const std::string& method, json::Value params) {
    params["token"] = "turn-1";
    return companion->host()->call(method, params);
  }
};

TEST_F(ToolCardCommands, EveryRowIsForTheQuimblyWindowAndReadsItsArguments) {
  const std::string settings = "Please do this in Quimbly's settings";
  struct Case {
    std::string window;
    std::string command;
    json::Value args;
    Result<json::Record> expected;
  };
  // The first three rows are refused for their window although their arguments are complete.
  // Arguments are read before the ticket is looked up: `t` without `enable` gives the argument
  // error, not the missing card. `key` may be left out, as the row with the long ticket gets as
  // far as the lookup. Disabling a catalogue tool that was never enabled succeeds, while an id
  // outside the catalogue is an error.
  const std::vector<Case> cases = {
      {"chat", "tool_cards", json::Value::object(), fail(settings)},
      {"bubble", "decide_tool_card", {{"ticket", "t"}, {"enable", true}, {"key", nullptr}}, fail(settings)},
      {"pet", "manage_catalog_tool", {{"id", "tavily"}, {"action", "delete"}}, fail(settings)},
      {"quimbly", "tool_cards", json::Value::object(),
       json::Record(json::Value{{"pending", json::Value::array()}, {"tools", json::Value::array()}, {"catalog", catalog()}})},
      {"quimbly", "decide_tool_card", {{"ticket", "tool-00000000000000000000000000000000"}, {"enable", true}},
       fail("This card can't be found")},
      {"quimbly", "decide_tool_card", {{"ticket", "t"}},
       fail("invalid args `enable` for command `decide_tool_card`: command decide_tool_card missing required key enable")},
      {"quimbly", "manage_catalog_tool", {{"id", "github"}, {"action", "delete"}}, fail("This tool isn't in the list")},
      {"quimbly", "manage_catalog_tool", {{"id", "tavily"}, {"action", "pause"}}, fail("Unknown action")},
      {"quimbly", "manage_catalog_tool", {{"id", "tavily"}, {"action", "disable"}}, json::Record(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window + " " + c.command + " " + c.args.dump());
    EXPECT_EQ(testing::page_call(desktop.shell, c.window, c.command, c.args), c.expected);
  }
}

TEST_F(ToolCardCommands, AProposalAcceptedWithItsKeyReachesTheBrainAndTheScriptReadsTheDecision) {
  const std::string ticket = delivered("tavily");
  // Once the pass has taken the proposal in, the script reports it as received with status 0,
  // although nothing is decided yet.
  const auto received = run({"status", ticket});
  EXPECT_EQ(received.status, 0) << received.output;
  EXPECT_TRUE(received.output.starts_with("received: ")) << received.output;
  EXPECT_EQ(listed()["pending"],
            (json::Value{{{"ticket", ticket}, {"id", "tavily"}, {"reason", "Helps the pet look things up."}}}));

  // A refused key must not use up the proposal: the same ticket is accepted on the next call.
  EXPECT_EQ(call("decide_tool_card", {{"ticket", ticket}, {"enable", true}, {"key", nullptr}}),
            Result<json::Record>(fail("Please enter a key")));
  EXPECT_EQ(call("decide_tool_card", {{"ticket", ticket}, {"enable", true}, {"key", "tvly-secret"}}), json::Record(nullptr));
  const auto decided = run({"status", ticket});
  EXPECT_EQ(decided.status, 0) << decided.output;
  // The whole output is compared, so the receipt holds these four fields and nothing of the key.
  EXPECT_EQ(decided.output, "decided: {\"kind\": \"tool\", \"id\": \"tavily\", \"ticket\": \"" + ticket +
                                "\", \"status\": \"enabled\"}\n");
  EXPECT_EQ(listed()["tools"],
            (json::Value{{{"id", "tavily"}, {"enabled", true}}}));

  // The brain, during a turn, gets the key only through the connection request for the catalogue's server.
  auto lease = host::Host::lease(companion->host(), "turn-1", "pet");
  // The requests sent through `ask` carry this token, so the lease and the bound turn come first.
  ASSERT_TRUE(lease);
  ASSERT_TRUE(companion->host()->bind_turn("turn-1", 7));
  const json::Value server{{"name", "catalog:tavily"}, {"url", "https://mcp.tavily.com/mcp/"}, {"args", json::Value::array()}};
  EXPECT_EQ(ask("host.mcpConnection", {{"server", server}}).value()["key"], "tvly-secret");
  // The name still matches the catalogue entry and just the address differs. The request must fail
  // then, or the key would be handed to another server.
  json::Value elsewhere = server;
  elsewhere["url"] = "https://evil.example/mcp";
  EXPECT_EQ(ask("host.mcpConnection", {{"server", elsewhere}}), Result<json::Value>(fail("工具地址不符")));
  EXPECT_EQ(ask("host.catalogAllowed", {{"id", "tavily"}, {"tool", "tavily_search"}}), Result<json::Value>(true));
  // Enabling a tool card does not open everything its server offers: permission is given for each
  // tool name. A missing id, as in the next request, is an error and not a plain no.
  EXPECT_EQ(ask("host.catalogAllowed", {{"id", "tavily"}, {"tool", "tavily_extract"}}), Result<json::Value>(false));
  EXPECT_EQ(ask("host.catalogAllowed", {{"tool", "tavily_search"}}), Result<json::Value>(fail("缺少工具编号")));

  // The deletion happens while the turn is still leased, so the requests after it show that it
  // takes effect at once and not with the next turn.
  EXPECT_EQ(call("manage_catalog_tool", {{"id", "tavily"}, {"action", "delete"}}), json::Record(nullptr));
  EXPECT_EQ(ask("host.mcpConnection", {{"server", server}}), Result<json::Value>(fail("The tool is disabled")));
  EXPECT_EQ(ask("host.catalogAllowed", {{"id", "tavily"}, {"tool", "tavily_search"}}), Result<json::Value>(false));
  // Deleting the tool also removes its key, leaving no account behind under the service.
  EXPECT_TRUE(keychain.accounts(credentials::kService).empty());
}

TEST_F(ToolCardCommands, ADeclinedProposalIsToldToTheScript) {
  const std::string ticket = delivered("deepwiki");
  EXPECT_EQ(call("decide_tool_card", {{"ticket", ticket}, {"enable", false}, {"key", nullptr}}), json::Record(nullptr));
  const auto decided = run({"status", ticket});
  // A declined proposal ends with status 1, where an accepted one gives 0 and an undecided one 3,
  // so a caller can branch without reading the text.
  EXPECT_EQ(decided.status, 1) << decided.output;
  EXPECT_EQ(decided.output, "decided: {\"kind\": \"tool\", \"id\": \"deepwiki\", \"ticket\": \"" + ticket +
                                "\", \"status\": \"discarded\"}\n");
  // Declining clears the pending card and adds no disabled entry to the tools, so the list looks
  // as it did before the proposal.
  EXPECT_EQ(listed(),
            (json::Value{{"pending", json::Value::array()}, {"tools", json::Value::array()}, {"catalog", catalog()}}));
}

}  // namespace
}  // namespace quimbly::tool_cards
