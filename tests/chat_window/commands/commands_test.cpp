// The chat panel page's commands over the history, called as the page calls them, on the in-process
// desktop with the companion open on real database files: the topic list and a topic's turns, the
// current topic, deleting a topic with or without its tasks, opening one again, and the files from the
// holding area.
#include "chat_window/commands/commands.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "chat/chat.h"
#include "chat_window/chat_window.h"
#include "core/commands.h"
#include "history/database.h"
#include "history/turn_records.h"
#include "locale/locale.h"
#include "reminders/reminders.h"
#include "testing/companion.h"
#include "testing/page_events.h"

namespace quimbly::chat_window::commands {
namespace {

// The test clock's start, 2026-01-01T00:00:00Z.
constexpr std::int64_t kNow = 1'767'225'600'000;

// Commands go through `call`, as a page's would, while `sql`, `tasks_sql`, `query` and `task_ids`
// prepare and check the same database files from outside. `held` and `woken` stand in for the two
// neighbours a command can reach.
class PanelCommands : public testing::CommandsFixture {
 protected:
  // The order counts: the pet is written before it is served by name, the table has both sets of
  // rows before it is moved into `serve`, and `companion` is checked before a helper asks for its
  // folder.
  void SetUp() override {
    CommandsFixture::SetUp();
    write_pet("mochi", "Mochi", "");
    app.manage(panel);
    quimbly::commands::Table table;
    ASSERT_TRUE(chat_window::add_rows(table));
    // Unqualified, this is the `add_rows` of the namespace under test; the one above belongs to
    // the window. The neighbours keep a reference to this fixture.
    ASSERT_TRUE(add_rows(table, std::make_shared<NotedNeighbours>(*this)));
    serve(std::move(table), "mochi");
    ASSERT_TRUE(companion);
    ASSERT_TRUE(chat::ensure(desktop.shell));
  }

  // Opens a connection for this one call. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void sql(const std::string& statements) {
    auto db = history::open(companion->dir());
    ASSERT_TRUE(db) << db.error();
    db->exec(statements);
  }
  void tasks_sql(const std::string& statements) {
    auto db = reminders::db(companion->dir());
    ASSERT_TRUE(db) << db.error();
    db->exec(statements);
  }
  // Gives the first column of each row followed by ";", so closed states 2, 1 and 1 read "2;1;1;"
  // and no rows read "". It returns a value, which rules out ASSERT, so a failed open is noted by
  // EXPECT and also gives "".
  std::string query(const std::string& select) {
    auto db = history::open(companion->dir());
    EXPECT_TRUE(db) << db.error();
    if (!db) return "";
    SQLite::Statement statement(*db, select);
    std::string out;
    while (statement.executeStep()) out += statement.getColumn(0).getString() + ";";
    return out;
  }
  // Has the same form as `query`, but reads the reminders' own database: tasks 1 and 2 read
  // "1;2;".
  std::string task_ids() {
    auto db = reminders::db(companion->dir());
    EXPECT_TRUE(db) << db.error();
    if (!db) return "";
    SQLite::Statement statement(*db, "SELECT id FROM reminders ORDER BY id");
    std::string out;
    while (statement.executeStep()) out += statement.getColumn(0).getString() + ";";
    return out;
  }

  // Topic 1 of mochi, open and used just now, with turns 1 and 2; topic 2 of mochi, closed, with turn
  // 3; topic 3 of luna, closed, with turn 4; tasks 1 and 2 made from topic 1.
  void history_of_two_pets() {
    // `last_at` falls by a minute from topic to topic while the ids rise, so 1, 2, 3 is also
    // newest first. Only topic 1 has `closed` 0.
    sql(fmt::format(
        "INSERT INTO sessions(id,pet,last_at,closed) VALUES(1,'mochi',{0},0),(2,'mochi',{1},1),(3,'luna',{2},1);"
        "INSERT INTO turns(id,session,question,answer,at,time_note) VALUES"
        "(1,1,'water the plants?','yes',{0},''),(2,1,'how often?','weekly',{0},''),"
        "(3,2,'a poem','roses',{1},''),(4,3,'plants again','sure',{2},'');",
        kNow, kNow - 60'000, kNow - 120'000));
    // This text does not pass through `fmt::format`, so '{}' is stored as it stands. Inside the
    // call above it would be taken for a placeholder.
    tasks_sql(
        "INSERT INTO reminders(id,pet,message,rule,request_key) VALUES(1,'mochi','water','{}','k1'),"
        "(2,'mochi','feed','{}','k2');"
        "INSERT INTO task_origins VALUES(1,1),(2,1);");
  }

  // `from` is the number of events noted before the call under test. Each entry is target and
  // name, such as "* chat-updated"; payloads are left out.
  std::vector<std::string> sent_since(std::size_t from) {
    std::vector<std::string> sent;
    const auto all = desktop.events.all();
    for (std::size_t i = from; i < all.size(); ++i) sent.push_back(all[i].target + " " + all[i].event);
    return sent;
  }

  // The ids of a list answer's items, in order, read from the answer's text as the page reads it.
  static std::vector<std::int64_t> ids(const json::Record& list) {
    auto read = json::parse(json::compact(list));
    EXPECT_TRUE(read) << read.error();
    std::vector<std::int64_t> found;
    if (!read) return found;
    for (const auto& item : *read) found.push_back(item.at("id").get<std::int64_t>());
    return found;
  }

  // The holding area holding `held`, and the reminder clock counting its wake-ups in `woken`.
  class NotedNeighbours final : public Neighbours {
   public:
    // Holding the fixture by reference lets a test change `held` after SetUp and have the next
    // command see it, and lets `woken` be read or reset directly.
    explicit NotedNeighbours(PanelCommands& test) : test_(test) {}
    std::vector<std::string> held_paths() const override { return test_.held; }
    void reminders_changed() override { ++test_.woken; }

   private:
    PanelCommands& test_;
  };

  // Built from members of the base fixture, which exist before this class's own. It is shared
  // because SetUp also hands it to `app`.
  std::shared_ptr<ChatWindow> panel = std::make_shared<ChatWindow>(app.shell(), app, chat);
  std::vector<std::string> held;
  int woken = 0;
};

TEST_F(PanelCommands, TopicsAreListedReadAndTheActivePetsOpenOneFound) {
  history_of_two_pets();

  // An empty query lists the topics of both pets, closed ones included, not just those of the
  // active pet.
  auto all = call("chat_topics", {{"query", ""}});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::int64_t>{1, 2, 3}));
  // The spaces around the word do not count. "plants" stands in a question of topic 1 and of topic
  // 3, while topic 2 has only the poem.
  auto found = call("chat_topics", {{"query", " plants "}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(ids(*found), (std::vector<std::int64_t>{1, 3}));

  auto turns = call("chat_topic_turns", {{"id", 1}});
  ASSERT_TRUE(turns) << turns.error();
  EXPECT_EQ(ids(*turns), (std::vector<std::int64_t>{1, 2}));

  // Topic 1 qualifies because it belongs to the active pet, is open and was used at the clock's
  // present time.
  auto current = call("current_chat_topic", json::Value::object());
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(current->at("id"), 1);
  EXPECT_EQ(ids(current->at("turns")), (std::vector<std::int64_t>{1, 2}));

  auto tasks = call("linked_topic_tasks", {{"id", 1}});
  ASSERT_TRUE(tasks) << tasks.error();
  EXPECT_EQ(ids(*tasks), (std::vector<std::int64_t>{1, 2}));

  // Half an hour later the open topic is no longer the current one.
  clock.advance(std::chrono::milliseconds(history::kRecentTopicMs + 1));
  // One millisecond past the limit is enough, although the row still says open. Having no current
  // topic is an answer with a null id and no turns, not an error.
  EXPECT_EQ(call("current_chat_topic", json::Value::object()),
            json::Record(json::Value{{"id", nullptr}, {"turns", json::Value::array()}}));

  // Having no active pet, unlike having no recent topic, is an error.
  ASSERT_TRUE(state->update_settings([](Settings& settings) { settings.activeId = std::nullopt; }));
  EXPECT_EQ(call("current_chat_topic", json::Value::object()), fail(locale::t("host.pickPet")));
}

TEST_F(PanelCommands, AnUnreadableHistoryAnswersThatTopicsCouldNotBeRead) {
  // An active pet is set so that a missing one cannot be the reason `current_chat_topic` fails.
  ASSERT_TRUE(state->update_settings([](Settings& settings) { settings.activeId = "mochi"; }));
  // SQLite cannot open a folder as a database. The file has to go first, as a folder cannot be
  // made where a file of that name stands.
  std::filesystem::remove(companion->dir() / "history.sqlite3");
  std::filesystem::create_directories(companion->dir() / "history.sqlite3");
  const std::pair<const char*, json::Value> calls[] = {
      {"chat_topics", {{"query", ""}}},
      {"chat_topic_turns", {{"id", 1}}},
      {"current_chat_topic", json::Value::object()},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    EXPECT_EQ(call(command, args), fail(locale::t("host.topicsRead")));
  }
}

TEST_F(PanelCommands, DeletingATopicTellsThePagesAndWakesTheRemindersOnlyWithItsTasks) {
  struct Case {
    const char* name;
    bool turn_running;
    bool remove_tasks;
    std::vector<std::int64_t> expected;
    Status answer;
    std::string topics_left;  // closed state of topics 1..3
    std::string tasks_left;
    std::vector<std::string> sent;
  };
  // `expected` is the page's idea of the linked tasks. With {1} sent and tasks 1 and 2 stored, the
  // request is refused and neither topic nor tasks change. Without `removeTasks` the tasks stay
  // and no reminder event is sent.
  const Case cases[] = {
      {"while a reply streams", true, true, {1, 2}, fail(locale::t("host.finishReply")), "0;1;1;", "1;2;", {}},
      {"when the tasks changed", false, true, {1}, fail(locale::t("host.tasksChanged")), "0;1;1;", "1;2;", {}},
      {"without its tasks", false, false, {1, 2}, ok(), "2;1;1;", "1;2;", {"* chat-updated"}},
      {"with its tasks", false, true, {1, 2}, ok(), "2;1;1;", "", {"* reminders-changed", "* chat-updated"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case inserts the same ids again, so the rows of the case before must be gone first.
    sql("DELETE FROM turns; DELETE FROM turn_search; DELETE FROM sessions; DELETE FROM deleted_turn_limit;");
    tasks_sql("DELETE FROM reminders;");
    history_of_two_pets();
    woken = 0;
    // Lives until the end of this pass of the loop, so the cases after the first start with no
    // reply running.
    std::optional<chat::RunningTurn> running;
    if (c.turn_running) running.emplace(*chat::RunningTurn::begin(*chat, "t1"));
    // Taken after the preparation, so only what the command itself sends is compared.
    const std::size_t from = desktop.events.size();

    auto answer = call("delete_chat_topic", {{"id", 1}, {"removeTasks", c.remove_tasks}, {"expected", c.expected}});

    EXPECT_EQ(testing::status_of(answer), c.answer);
    // Deleting keeps the topic's row and sets `closed` to 2, so "0;1;1;" becomes "2;1;1;".
    EXPECT_EQ(query("SELECT closed FROM sessions ORDER BY id"), c.topics_left);
    EXPECT_EQ(task_ids(), c.tasks_left);
    // `&&` binds tighter than `?:`, so one wake-up is expected only when tasks were to go and the
    // command succeeded.
    EXPECT_EQ(woken, c.remove_tasks && c.answer ? 1 : 0);
    // The order is compared too: `reminders-changed` comes before `chat-updated`.
    EXPECT_EQ(sent_since(from), c.sent);
  }
}

TEST_F(PanelCommands, ReopeningMakesTheTopicTheActivePetsOpenOne) {
  history_of_two_pets();
  // Gives topic 2 the mark that deleting leaves, for the case that must refuse it.
  sql("UPDATE sessions SET closed=2 WHERE id=2");
  struct Case {
    const char* name;
    bool turn_running;
    std::int64_t id;
    Status answer;
    std::string sessions;  // pet:closed of topics 1..3
  };
  // The cases share one history, so the one that succeeds comes last. It moves luna's topic 3 to
  // mochi and opens it, and closes mochi's topic 1, going from "mochi:0;mochi:2;luna:1;" to
  // "mochi:1;mochi:2;mochi:0;".
  const Case cases[] = {
      {"while a reply streams", true, 3, fail(locale::t("chat.stopFirst")), "mochi:0;mochi:2;luna:1;"},
      {"a deleted topic", false, 2, fail(locale::t("host.topicDeleted")), "mochi:0;mochi:2;luna:1;"},
      {"another pet's topic", false, 3, ok(), "mochi:1;mochi:2;mochi:0;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<chat::RunningTurn> running;
    if (c.turn_running) running.emplace(*chat::RunningTurn::begin(*chat, "t1"));
    const std::size_t from = desktop.events.size();

    EXPECT_EQ(testing::status_of(call("reopen_chat_topic", {{"id", c.id}})), c.answer);

    EXPECT_EQ(query("SELECT pet || ':' || closed FROM sessions ORDER BY id"), c.sessions);
    EXPECT_EQ(sent_since(from), c.answer ? std::vector<std::string>{"* chat-updated"} : std::vector<std::string>{});
  }
}

// Only files the holding area holds reach the panel: a page cannot hand it any other path.
TEST_F(PanelCommands, OnlyHeldFilesAreAttachedEachOnce) {
  struct Case {
    const char* name;
    bool switched_on;
    std::vector<std::string> held;
    std::vector<std::string> paths;
    Status answer;
    json::Value pending;
  };
  // One path that is not held refuses the whole request, the held ones with it. Repeats are
  // dropped at their second place and the page's order is kept: b, a, b gives b, a, although the
  // holding area lists a first.
  const Case cases[] = {
      {"switched off", false, {"/held/a.txt"}, {"/held/a.txt"}, fail("disabled"), json::Value::array()},
      {"no path", true, {"/held/a.txt"}, {}, fail(locale::t("host.noFileName")), json::Value::array()},
      {"a path the holding area does not hold", true, {"/held/a.txt", "/held/b.txt"},
       {"/held/a.txt", "/etc/passwd", "/held/b.txt"}, fail(locale::t("host.fileBad")), json::Value::array()},
      {"nothing held", true, {}, {"/held/a.txt"}, fail(locale::t("host.fileBad")), json::Value::array()},
      {"held paths, one twice", true, {"/held/a.txt", "/held/b.txt"}, {"/held/b.txt", "/held/a.txt", "/held/b.txt"},
       ok(), json::Value::array({"/held/b.txt", "/held/a.txt"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are read, changed in one field and put back whole, so the others keep their
    // values.
    companion::Settings settings = companion->settings();
    settings.enabled = c.switched_on;
    companion->replace_settings(settings);
    held = c.held;
    const std::size_t from = desktop.events.size();

    EXPECT_EQ(testing::status_of(call("attach_files_to_chat", {{"paths", c.paths}})), c.answer);

    const std::vector<std::string> events = sent_since(from);
    // Only the last event is looked at, so others may come before it. After a refusal the list may
    // be empty or end in something else.
    EXPECT_EQ(!events.empty() && events.back() == "chat chat-files-attached", bool(c.answer));
    // After a refusal nothing may be waiting, not even the paths that were held.
    EXPECT_EQ(call("take_pending_chat_files", json::Value::object()), json::Record(c.pending));
  }
}

}  // namespace
}  // namespace quimbly::chat_window::commands
