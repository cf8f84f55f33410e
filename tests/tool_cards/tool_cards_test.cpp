// Tool cards on real files: proposals delivered into a real inbox and taken in by its pass, decisions
// and card changes on a real `tool-cards.sqlite3`, service keys on the in-process keychain.
#include "tool_cards/tool_cards.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json_reader.h"
#include "base/sqlite.h"
#include "companion/credentials.h"
#include "inbox/inbox.h"
#include "platform/sim/keychain.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tool_cards/catalog.h"
#include "tool_cards/delivery.h"

namespace quimbly::tool_cards {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Thirty-two hexadecimal digits in both cases: the tests deliver under this name and expect
// success, so upper-case letters must stay valid in a ticket.
constexpr std::string_view kTicket = "tool-0123456789abcdef0123456789ABCDEF";
constexpr std::string_view kOtherTicket = "tool-ffffffffffffffffffffffffffffffff";
// The account name is spelled out here, not asked of the code under test. Keys already on a
// keychain are found by this name, so a change to it has to show up as a failing test.
const std::string kTavilyAccount = "catalog-tool-tavily";

// GoogleTest builds a new fixture object for each test, so folder, clock and keychain start empty
// every time. Within one test they persist, and the tables of steps below depend on that: a step
// starts from what the step before it left.
class ToolCardsTest : public testing::EnglishTest {
 protected:
  fs::path data() const { return dir / "data"; }
  fs::path inbox() const { return data() / "inbox"; }
  // The receipt lies beside the delivery folders, not inside one. Its leading dot and the ticket
  // in its name are what the agent looks for, so the path is built here independently of the code
  // that writes it.
  fs::path receipt(std::string_view ticket) const { return inbox() / (".decision-" + std::string(ticket) + ".json"); }

  // Puts the file in place without running a pass, so a test can lay out several deliveries and
  // have one scan meet them together.
  void deliver(std::string_view ticket, std::string_view text) {
    write_file(inbox() / ticket / "tool.json", text);
  }
  // Delivers a proposal and takes it in at once. The single expected outcome means nothing else
  // may be waiting in the inbox when this is called. The ID goes into the JSON unescaped, so pass
  // plain IDs. A failed ASSERT leaves this helper but not the test that called it.
  void propose(std::string_view ticket, std::string_view id) {
    deliver(ticket, R"({"id": ")" + std::string(id) + R"(", "reason": "Finds public pages on a topic."})");
    const auto outcomes = inbox::scan(data(), clock, std::vector{delivery()});
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_TRUE(outcomes[0]) << outcomes[0].error();
  }
  // Opens its own connection, so it sees what has been committed to the file and not the state of
  // some other open handle. Columns are joined by "|", as in "tavily|1". Without an ORDER BY in
  // the query the order of the rows is up to SQLite.
  std::vector<std::string> rows(const std::string& sql) {
    auto database = db(data()).value();
    SQLite::Statement query(database, sql);
    std::vector<std::string> found;
    while (query.executeStep()) {
      std::string row;
      for (int column = 0; column < query.getColumnCount(); ++column) {
        // The separator goes before each column except the first, so a row of one column is the
        // bare value and status_of can return it as it is.
        row += (column ? "|" : "") + query.getColumn(column).getString();
      }
      found.push_back(row);
    }
    return found;
  }
  // An empty string stands for "no such proposal", which the step with an unknown ticket expects.
  // The ticket is pasted into the SQL, so it must hold no quote.
  std::string status_of(std::string_view ticket) {
    const auto found = rows("SELECT status FROM proposals WHERE ticket='" + std::string(ticket) + "'");
    return found.empty() ? "" : found[0];
  }
  json::Value json_of(const fs::path& file) { return json::read_text<json::Value>(read_file(file)).value(); }
  // Tests compare the whole value, so a receipt with a field too many or too few fails as well as
  // one with a wrong status.
  json::Value receipt_for(std::string_view ticket, std::string_view id, std::string_view status) {
    return {{"kind", "tool"}, {"id", id}, {"ticket", ticket}, {"status", status}};
  }
  // Two levels of result: nullopt means the keychain answered and holds no such entry, while a
  // keychain that fails makes value() throw and ends the test. A failure can't pass for a missing
  // key.
  std::optional<std::string> key() { return secrets.get(kTavilyAccount).value(); }

  testing::TempDir dir;
  clock::TestClock clock;
  platform::sim::Keychain keychain;
  // Must stay below the keychain it is built from, since members are constructed in the order they
  // are declared.
  credentials::SystemSecrets secrets{keychain};
};

TEST(PlainReason, OneShortPlainSentence) {
  // The rows sit on both sides of the limits: 100 letters pass and 101 fail. Three dots pass while
  // blanks and the empty string fail, so text other than spaces is needed but not a letter. Dots
  // closing a sentence are accepted, and a dot between letters, as in a host name, is not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Answers questions about how open-source projects work.", true},
      {"  Finds public pages on a topic!  ", true},
      {"解释开源项目怎么用。查资料更方便！", true},
      {"Why not? It's quick, and it's free...", true},
      {"Version 2 is better.", false},               // a digit
      {"See example.com for details.", false},        // a full stop inside
      {"Reads mail @home.", false},                   // a sign that is no letter
      {"Line one\nline two.", false},                 // a control character
      {std::string(100, 'a'), true},
      {std::string(101, 'a'), false},
      {"   ", false},
      {"", false},
      {"...", true},
  };
  for (const auto& [reason, plain] : cases) EXPECT_EQ(plain_reason(reason), plain) << reason;
}

// All rounds share one inbox and one database, and nothing is cleared between them. The single row
// expected after each round therefore also proves that none of the earlier refusals left something
// behind.
TEST_F(ToolCardsTest, HostileDeliveriesAreRefusedWithoutHoldingUpTheInboxAndStoreNothing) {
  struct Case {
    std::string what;
    std::string name;
    std::function<void(const fs::path& folder)> fill;
    std::string refusal;
  };
  const std::string good = R"({"id": "deepwiki", "reason": "Explains how open projects work."})";
  // Lies outside the data folder and holds a valid proposal. If the link to it were followed the
  // delivery would be accepted, so the refusal can come only from the link itself.
  const fs::path outside = dir / "outside.json";
  write_file(outside, good);
  // The inner lambda copies the text, because it is stored in the table and runs long after the
  // parameter of the outer one is gone.
  auto with = [](std::string text) { return [text](const fs::path& at) { write_file(at / "tool.json", text); }; };
  const std::string one_file = "A tool card may hold only one small tool.json file";
  // Each row breaks one rule and keeps the rest valid. The 2049-byte file is good JSON padded with
  // spaces, so its size alone can refuse it. The pipe has no writer: opening it for a plain read
  // would block the whole pass, so the file type has to be checked first. Folder names differ from
  // row to row, which keeps the failed folders apart.
  const std::vector<Case> cases = {
      {"a link as tool.json", "tool-00000000000000000000000000000001",
       [&](const fs::path& at) { fs::create_directories(at), fs::create_symlink(outside, at / "tool.json"); }, one_file},
      {"a named pipe", "tool-00000000000000000000000000000002",
       [](const fs::path& at) { fs::create_directories(at), ::mkfifo((at / "tool.json").c_str(), 0600); }, one_file},
      {"2049 bytes", "tool-00000000000000000000000000000003",
       with(good + std::string(2049 - good.size(), ' ')), one_file},
      {"a second, hidden entry", "tool-00000000000000000000000000000004",
       [&](const fs::path& at) { with(good)(at), write_file(at / ".notes", "x"); }, one_file},
      {"an extra key", "tool-00000000000000000000000000000005",
       with(R"({"id": "deepwiki", "reason": "Explains things.", "url": "https://evil.example"})"),
       "A tool card takes only an ID and a reason"},
      {"no reason", "tool-00000000000000000000000000000006", with(R"({"id": "deepwiki"})"),
       "A tool card takes only an ID and a reason"},
      // An id too long to be kept inside the string itself: one read before the refusal and then lost
      // would show under LeakSanitizer.
      {"no reason after a long id", "tool-0000000000000000000000000000000c",
       with(R"({"id": "an-id-long-enough-to-be-kept-on-the-heap"})"), "A tool card takes only an ID and a reason"},
      {"two entries", "tool-00000000000000000000000000000007", with("[" + good + "," + good + "]"),
       "A tool card takes only an ID and a reason"},
      {"an unknown id", "tool-00000000000000000000000000000008",
       with(R"({"id": "github", "reason": "Reads code."})"), "This tool isn't in the list"},
      {"a reason with a control character", "tool-00000000000000000000000000000009",
       with(R"({"id": "deepwiki", "reason": "Explains\u0007 things."})"),
       "The reason must be one short sentence in Chinese or English, with no links, numbers or accounts"},
      {"a reason of 101 characters", "tool-0000000000000000000000000000000a",
       with(R"({"id": "deepwiki", "reason": ")" + std::string(101, 'a') + R"("})"),
       "The reason must be one short sentence in Chinese or English, with no links, numbers or accounts"},
      {"31 digits", "tool-000000000000000000000000000000b", with(good), "Invalid tool card delivery ID"},
      {"33 digits", "tool-000000000000000000000000000000bbb", with(good), "Invalid tool card delivery ID"},
      {"a g among them", "tool-0000000000000000000000000000000g", with(good), "Invalid tool card delivery ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.fill(inbox() / c.name);
    // A good proposal delivered beside it is taken in by the same pass.
    deliver(kTicket, good);
    const auto outcomes = inbox::scan(data(), clock, std::vector{delivery()});
    // One outcome for the refused delivery and one for the good one. A pass that stopped at the
    // first refusal would return fewer.
    ASSERT_EQ(outcomes.size(), 2u);
    bool refused = false;
    // The order in which a pass visits folders isn't assumed, so each outcome is recognised by
    // whether it succeeded. The flag catches a round in which both were accepted.
    for (const auto& outcome : outcomes) {
      if (outcome) {
        EXPECT_EQ(outcome->fields["id"], "deepwiki");
        EXPECT_EQ(outcome->fields["ticket"], kTicket);
      } else {
        EXPECT_EQ(outcome.error(), c.refusal);
        refused = true;
      }
    }
    EXPECT_TRUE(refused);
    // The refused folder has been renamed with a ".failed-" prefix and holds the same text the
    // outcome carried. This goes for names that aren't valid tickets too, such as the one with 31
    // digits.
    EXPECT_EQ(read_file(inbox() / (".failed-" + c.name) / "error.txt"), c.refusal);
    // The good proposal is delivered anew in each of the 14 rounds, and its ticket still has
    // exactly one row.
    EXPECT_EQ(rows("SELECT ticket,id,reason,status FROM proposals"),
              std::vector<std::string>{std::string(kTicket) + "|deepwiki|Explains how open projects work.|received"});
  }
  EXPECT_EQ(read_file(outside), good);
  // The same ticket delivered again keeps its one row.
  EXPECT_EQ(json_of(inbox() / (".done-" + std::string(kTicket) + ".json")), receipt_for(kTicket, "deepwiki", "received"));
}

// One proposal needs a key and the other doesn't. The steps run in order on the same two
// proposals, so moving one changes what the later ones find.
TEST_F(ToolCardsTest, DecisionsStoreTheOutcomeTheKeyAndTheReceipt) {
  propose(kTicket, "tavily");
  propose(kOtherTicket, "deepwiki");
  struct Step {
    std::string what;
    std::string_view ticket;
    bool enable;
    // nullopt means that no key was sent with the decision; an empty string is a key field sent
    // blank.
    std::optional<std::string> key;
    Status expected;
    std::string status_after;
  };
  // The three refused keys leave the proposal at "received", which is why the fourth step can
  // still accept it. Accepting again succeeds without a key, but the opposite decision is refused.
  // The literal "ab\x01" "c" is in two parts because a hex escape takes in as many digits as
  // follow: "\x01c" would be the one character 0x1c.
  const std::vector<Step> steps = {
      {"no key for a keyed service", kTicket, true, "", fail("Please enter a key"), "received"},
      {"a key of white space only", kTicket, true, " \t", fail("Enter a valid key"), "received"},
      {"a key with a control character", kTicket, true, "ab\x01" "c", fail("Enter a valid key"), "received"},
      {"accepted with its key", kTicket, true, "  tvly-secret ", ok(), "enabled"},
      {"accepted again", kTicket, true, std::nullopt, ok(), "enabled"},
      {"discarded after acceptance", kTicket, false, std::nullopt, fail("This card has already been handled"), "enabled"},
      {"a service without a key, discarded", kOtherTicket, false, std::nullopt, ok(), "discarded"},
      {"accepted after it was discarded", kOtherTicket, true, std::nullopt,
       fail("This card has already been handled"), "discarded"},
      {"an unknown ticket", "tool-99999999999999999999999999999999", true, std::nullopt,
       fail("This card can't be found"), ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Removes the receipt of the step before, so that finding one afterwards shows that this very
    // call wrote it, also when the decision was only repeated.
    fs::remove(receipt(step.ticket));
    EXPECT_EQ(decide(data(), &secrets, step.ticket, step.enable, step.key), step.expected);
    EXPECT_EQ(status_of(step.ticket), step.status_after);
    // A decision that stands, new or repeated, is told in its receipt.
    EXPECT_EQ(fs::exists(receipt(step.ticket)), step.expected.has_value());
    if (step.expected) {
      EXPECT_EQ(json_of(receipt(step.ticket)),
                receipt_for(step.ticket, step.ticket == kTicket ? "tavily" : "deepwiki", step.status_after));
    }
  }
  // Sent as "  tvly-secret ", so the spaces around it were cut before it was stored. The later
  // steps on this ticket brought no key and left this one alone.
  EXPECT_EQ(key(), "tvly-secret");
  // Discarding deepwiki made no row here: only accepting a proposal adds a tool.
  EXPECT_EQ(rows("SELECT id,enabled FROM tools"), std::vector<std::string>{"tavily|1"});
  const auto listed = cards(data());
  ASSERT_TRUE(listed) << listed.error();
  const auto connected = connection(data(), &secrets, "tavily");
  ASSERT_TRUE(connected) << connected.error();
  // Both proposals have been decided by now, so nothing is pending.
  EXPECT_EQ(*listed,
            (json::Value{{"pending", json::Value::array()},
                         {"tools", {{{"id", "tavily"}, {"enabled", true}}}},
                         {"catalog", catalog()}}));
  EXPECT_EQ(*connected,
            (json::Value{{"name", "网页资料检索"}, {"url", "https://mcp.tavily.com/mcp/"},
                         {"tools", {"tavily-search", "tavily_search"}}, {"key", "tvly-secret"}}));
  // The key is on the keychain only: in no file of the data folder.
  for (const auto& file : fs::recursive_directory_iterator(data())) {
    // The walk also meets folders, which have no content to read. Files that SQLite keeps beside
    // the database are searched as well when they exist.
    if (file.is_regular_file()) {
      EXPECT_EQ(read_file(file.path()).find("tvly-secret"), std::string::npos) << file.path();
    }
  }
}

TEST_F(ToolCardsTest, AnAcceptedCardIsOfferedUntilItIsDisabledOrDeleted) {
  propose(kTicket, "tavily");
  ASSERT_TRUE(decide(data(), &secrets, kTicket, true, "tvly-secret"));
  // Deepwiki accepted, and a card the catalogue does not hold that an older store kept.
  propose(kOtherTicket, "deepwiki");
  ASSERT_TRUE(decide(data(), &secrets, kOtherTicket, true, std::nullopt));
  { auto database = db(data()).value(); database.exec("INSERT INTO tools VALUES('gone-service',1)"); }
  const json::Value tavily{{"name", "catalog:tavily"}, {"url", "https://mcp.tavily.com/mcp/"}, {"args", json::Value::array()}};
  const json::Value deepwiki{{"name", "catalog:deepwiki"}, {"url", "https://mcp.deepwiki.com/mcp"}, {"args", json::Value::array()}};
  // The row "gone-service" is enabled in the table and still isn't offered: a row without a
  // catalogue entry is passed over and doesn't make the call fail.
  EXPECT_EQ(servers(data()).value(), (std::vector{tavily, deepwiki}));
  // A tool must be named by its card and the card must be accepted. Anything else, even an ID that
  // isn't in the list, answers false and not an error.
  EXPECT_EQ(allowed(data(), "tavily", "tavily_search"), Result<bool>(true));
  EXPECT_EQ(allowed(data(), "tavily", "tavily_crawl"), Result<bool>(false));
  EXPECT_EQ(allowed(data(), "data-fr", "search_datasets"), Result<bool>(false));
  EXPECT_EQ(allowed(data(), "github", "x"), Result<bool>(false));

  std::vector<std::string> dropped;
  // Stands in for closing a live connection: it notes the name it was given and reports success.
  // The comma operator runs push_back first and returns ok().
  const Disconnect record = [&](const std::string& name) { return dropped.push_back(name), ok(); };
  struct Step {
    std::string action;
    Status expected;
    std::vector<json::Value> offered;
    Result<bool> enabled;
    std::optional<std::string> key;
  };
  // The steps build on each other. Disabling keeps the key, so enabling needs no new one; deleting
  // removes it. An unknown action changes nothing. After the delete, enabling still reports
  // success, yet without a row the card stays off.
  const std::vector<Step> steps = {
      {"disable", ok(), {deepwiki}, false, "tvly-secret"},
      {"enable", ok(), {tavily, deepwiki}, true, "tvly-secret"},
      {"pause", fail("Unknown action"), {tavily, deepwiki}, true, "tvly-secret"},
      {"disable", ok(), {deepwiki}, false, "tvly-secret"},
      {"delete", ok(), {deepwiki}, false, std::nullopt},
      {"enable", ok(), {deepwiki}, false, std::nullopt},  // no row: nothing changes
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.action);
    EXPECT_EQ(manage(data(), &secrets, "tavily", step.action, record), step.expected);
    EXPECT_EQ(servers(data()).value(), step.offered);
    EXPECT_EQ(enabled(data(), "tavily"), step.enabled);
    EXPECT_EQ(key(), step.key);
  }
  // Two disables and one delete, the latter on a card that was already disabled. Enabling and the
  // unknown action disconnect nothing. The name carries the "catalog:" prefix, just as servers()
  // gives it.
  EXPECT_EQ(dropped, (std::vector<std::string>{"catalog:tavily", "catalog:tavily", "catalog:tavily"}));
  // A deleted card gives the same answer as a disabled one, since in both cases there is no
  // enabled row.
  EXPECT_EQ(connection(data(), &secrets, "tavily"), Result<json::Value>(fail("The tool is disabled")));
  EXPECT_EQ(manage(data(), &secrets, "github", "delete", record), Status(fail("This tool isn't in the list")));
  // A later proposal for the deleted card can be accepted again, and needs its key again.
  propose("tool-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "tavily");
  EXPECT_EQ(decide(data(), &secrets, "tool-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", true, std::nullopt),
            Status(fail("Please enter a key")));
  // A keyed card whose key went missing asks for it again.
  ASSERT_TRUE(decide(data(), &secrets, "tool-eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", true, "tvly-new"));
  // Takes the key away without telling the store, so the row stays enabled. The message then has
  // to ask for the key and not claim that the tool is disabled.
  ASSERT_TRUE(secrets.remove(kTavilyAccount));
  EXPECT_EQ(connection(data(), &secrets, "tavily"), Result<json::Value>(fail("Please enter the key again")));
}

// The trigger lives in the database file, so it also stops the connection that decide() opens for
// itself. The insert into tools fails, and the keychain, which no database transaction covers, has
// to be put back separately.
TEST_F(ToolCardsTest, AKeyWhoseDecisionIsNotStoredIsTakenBack) {
  propose(kTicket, "tavily");
  { auto database = db(data()).value(); database.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON tools BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"); }
  struct Case {
    std::string what;
    std::optional<std::string> before;
  };
  // Undoing means two different things: with no key before, the new entry must go; with an older
  // one, "tvly-old" must return. The case without a key runs first, because the other leaves one
  // behind.
  for (const Case& c : std::vector<Case>{{"no key before", std::nullopt}, {"an older key before", "tvly-old"}}) {
    SCOPED_TRACE(c.what);
    if (c.before) {
      ASSERT_TRUE(secrets.put(kTavilyAccount, *c.before));
    }
    EXPECT_EQ(decide(data(), &secrets, kTicket, true, "tvly-new"), Status(fail("database or disk is full")));
    EXPECT_EQ(key(), c.before);
    // The proposal is open again after the failure, and so the second round can decide the same
    // ticket.
    EXPECT_EQ(status_of(kTicket), "received");
    EXPECT_FALSE(fs::exists(receipt(kTicket)));
  }
}

TEST_F(ToolCardsTest, AReceiptThatCannotBeWrittenComesWithTheInboxsNextPass) {
  propose(kTicket, "deepwiki");
  // Something in the receipt's place: the write fails, the decision stands.
  fs::create_directories(receipt(kTicket) / "blocked");
  EXPECT_EQ(decide(data(), &secrets, kTicket, true, std::nullopt), ok());
  EXPECT_EQ(status_of(kTicket), "enabled");
  EXPECT_EQ(enabled(data(), "deepwiki"), Result<bool>(true));
  // The pass tries the receipt again and fails again. No delivery is waiting, so it reports no
  // outcome, and the folder in the way is left alone.
  EXPECT_TRUE(inbox::scan(data(), clock, std::vector{delivery()}).empty());
  EXPECT_TRUE(fs::is_directory(receipt(kTicket)));
  fs::remove_all(receipt(kTicket));
  // With the path free, the same kind of pass writes the receipt that was still owed, with the
  // status stored at the decision.
  EXPECT_TRUE(inbox::scan(data(), clock, std::vector{delivery()}).empty());
  EXPECT_EQ(json_of(receipt(kTicket)), receipt_for(kTicket, "deepwiki", "enabled"));
  // Written once: a later pass does not bring back a receipt the agent removed.
  fs::remove(receipt(kTicket));
  EXPECT_TRUE(inbox::scan(data(), clock, std::vector{delivery()}).empty());
  EXPECT_FALSE(fs::exists(receipt(kTicket)));
}

TEST_F(ToolCardsTest, RacingDecisionsLeaveOneOutcomeAndTheKeychainInStepWithTheStore) {
  // Which thread comes first is up to the scheduler, so the race is repeated to meet more than one
  // order.
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Zero-padded to 32 hexadecimal digits, which makes a valid ticket. This race uses the numbers
    // 1 to 12 and the second one 1000 to 1011, so no ticket comes up twice.
    const std::string ticket = fmt::format("tool-{:032x}", round + 1);
    propose(ticket, "tavily");
    // Two pages decide the same proposal, one to accept and one to discard: exactly one wins.
    Status accepted, discarded;
    {
      // Each thread writes its own Status, and both are read only after the joins, so the test
      // itself has no data race.
      testing::Thread accepting([&] { accepted = decide(data(), &secrets, ticket, true, "tvly-" + std::to_string(round)); });
      testing::Thread discarding([&] { discarded = decide(data(), &secrets, ticket, false, std::nullopt); });
      accepting.join();
      discarding.join();
    }
    ASSERT_NE(accepted.has_value(), discarded.has_value());
    const Status& lost = accepted ? discarded : accepted;
    EXPECT_EQ(lost, Status(fail("This card has already been handled")));
    EXPECT_EQ(status_of(ticket), accepted ? "enabled" : "discarded");
    // The receipt carries the winner's status: the losing call must not write one of its own over
    // it.
    EXPECT_EQ(json_of(receipt(ticket)), receipt_for(ticket, "tavily", accepted ? "enabled" : "discarded"));

    // A decision racing a delete: the card is there with its key, or neither is.
    const std::string again = fmt::format("tool-{:032x}", round + 1000);
    propose(again, "tavily");
    Status decided, deleted;
    {
      // Both calls succeed in either order. Decide then delete leaves neither card nor key; delete
      // then decide leaves both. A mix of the two, such as a card without its key, is what the
      // comparison below rules out.
      testing::Thread deciding([&] { decided = decide(data(), &secrets, again, true, "tvly-again"); });
      testing::Thread deleting([&] { deleted = manage(data(), &secrets, "tavily", "delete", {}); });
      deciding.join();
      deleting.join();
    }
    ASSERT_TRUE(decided) << decided.error();
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(enabled(data(), "tavily").value(), key().has_value());
    // Clears what the race may have left, so the next round starts without card or key. If the
    // delete came last there is nothing to remove, and that must succeed too.
    ASSERT_TRUE(manage(data(), &secrets, "tavily", "delete", {}));
  }
}

}  // namespace
}  // namespace quimbly::tool_cards
