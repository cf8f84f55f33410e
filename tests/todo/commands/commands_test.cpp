// The to-do commands as the pages call them, through the command table and the worker pool, over the
// companion's real `todos.sqlite3`: each command's main path and errors, and what each tells the
// windows (only after a success).
#include "todo/commands/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "chat/tips.h"
#include "focus/focus.h"
#include "focus/operations.h"
#include "testing/page_events.h"
#include "todo/local.h"
#include "todo/runtime/todos.h"
#include "testing/companion.h"

namespace quimbly::todo {
namespace {

using json::Value;

class TodoCommands : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    ASSERT_TRUE(use_zone("UTC"));
    quimbly::commands::Table table;
    ASSERT_TRUE(commands::add_rows(table));
    serve(std::move(table), "");
    ASSERT_TRUE(companion);
    ASSERT_TRUE(desktop.shell.create_window({.label = "pet", .url = "pet.html", .title = "pet", .size = {100, 100}}));
    ASSERT_TRUE(desktop.shell.create_window({.label = "quimbly", .url = "quimbly.html", .title = "Quimbly", .size = {800, 600}}));
    app.manage(std::make_shared<tips::Tips>(companion->dir()));
    // The state as `setup` registers it, without the clock: these tests look at the commands alone.
    // The bubble, noting what it is opened on and whether it takes the focus.
    class Bubble final : public Surroundings {
     public:
      explicit Bubble(TodoCommands& test) : test_(test) {}
      Status show(const Value& payload, bool focus) const override {
        test_.shown.emplace_back(payload, focus);
        return ok();
      }

     private:
      TodoCommands& test_;
    };
    todos = std::make_shared<Todos>(companion->dir(), std::make_shared<Bubble>(*this));
    ASSERT_TRUE(app.manage(todos));
  }

  // The focus timer watching the companion folder, its changes heard by the to-dos as the program wires
  // them (here on the thread that sends them).
  void watch_focus() {
    auto timer = std::make_shared<focus::Focus>();
    ASSERT_TRUE(app.manage(timer));
    auto tips = app.state<tips::Tips>();
    ASSERT_TRUE(tips);
    // The to-dos' side of the timer: each change heard books on the focused to-do.
    class Booking final : public focus::Listener {
     public:
      explicit Booking(TodoCommands& test) : test_(test) {}
      void heard(const Value& payload) override { focus_changed(test_.desktop.shell, *test_.todos, payload); }

     private:
      TodoCommands& test_;
    };
    ASSERT_TRUE(focus::watch(app.shell(), app, timer, companion->dir(), {.chat = chat, .tips = *tips},
                             std::make_shared<Booking>(*this)));
  }


  // The command's answer as JSON; the error text as a JSON string prefixed "error: ".
  Value run(const std::string& command, Value args = Value::object()) {
    auto answer = call(command, std::move(args));
    if (!answer) return "error: " + answer.error();
    return Value::parse(answer->dump());
  }

  // The events of `name` sent since the last look at them (or `forget_sent`), each as "<target> <payload>".
  std::vector<std::string> sent(const std::string& name) {
    std::vector<std::string> found;
    const auto all = desktop.events.all();
    for (std::size_t i = std::max(base, seen[name]); i < all.size(); ++i) {
      if (all[i].event == name) found.push_back(all[i].target + " " + all[i].payload.dump());
    }
    seen[name] = all.size();
    return found;
  }
  void forget_sent() { base = desktop.events.size(); }

  std::int64_t add(const std::string& title, Value fields = Value::object()) {
    fields["title"] = title;
    return run("todo_add", {{"fields", fields}})["id"].get<std::int64_t>();
  }

  std::shared_ptr<Todos> todos;
  std::vector<std::pair<Value, bool>> shown;
  std::size_t base = 0;
  std::map<std::string, std::size_t> seen;
};

const std::vector<std::string> kChanged{"* null"};
const std::vector<std::string> kNone{};

TEST_F(TodoCommands, AddingStoresTheToDoTellsTheWindowsAndCountsTheTip) {
  forget_sent();
  const auto added = call("todo_add", {{"fields", {{"title", "  Buy   tea "}, {"time", "9:05"}}}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->dump(), R"({"id":1,"title":"Buy tea","day":"2026-01-01","time":"09:05","repeat":null,)"
                          R"("doneAt":null,"tomatoes":0,"due":false,"group":"today","carried":false})");
  EXPECT_EQ(sent("todos-changed"), kChanged);
  EXPECT_EQ(sent("tips-changed").size(), 1u);

  // The source: "app" unless the page names another; stored as given.
  run("todo_add", {{"fields", Value::array({"Post", nullptr, nullptr, nullptr})}, {"source", "plan"}});
  auto db = store::open(companion->dir());
  ASSERT_TRUE(db);
  SQLite::Statement sources(*db, "SELECT source FROM todos ORDER BY id");
  std::vector<std::string> stored;
  while (sources.executeStep()) stored.push_back(sources.getColumn(0).getString());
  EXPECT_EQ(stored, (std::vector<std::string>{"app", "plan"}));
}

TEST_F(TodoCommands, ACommandThatFailsChangesNothingAndTellsNothing) {
  const std::int64_t tea = add("Tea");
  struct Case {
    std::string command;
    Value args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"todo_add", {{"fields", {{"title", "   "}}}}, "A to-do needs 1 to 200 characters"},
      {"todo_add", {{"fields", {{"title", std::string(201, 'a')}}}}, "A to-do needs 1 to 200 characters"},
      {"todo_add", {{"fields", {{"title", "Tea"}, {"repeat", "Daily"}}}}, "That date, time or repeat is not valid"},
      {"todo_add", {{"fields", {{"title", "Tea"}, {"time", "24:00"}}}}, "That date, time or repeat is not valid"},
      {"todo_add", {{"fields", "Tea"}}, "invalid args `fields` for command `todo_add`: "},
      {"todo_add", Value::object(), "invalid args `fields` for command `todo_add`: "},
      {"todo_update", {{"id", 99}, {"fields", {{"title", "x"}}}}, "No such to-do"},
      {"todo_update", {{"id", tea}, {"fields", {{"day", "2026-02-30"}}}}, "That date, time or repeat is not valid"},
      {"todo_update", {{"id", "1"}, {"fields", Value::object()}}, "invalid args `id` for command `todo_update`: "},
      {"todo_complete", {{"id", 99}}, "No such to-do"},
      {"todo_complete", {{"id", 1.5}}, "invalid args `id` for command `todo_complete`: "},
      {"todo_reopen", {{"id", 99}}, "No such to-do"},
      {"todo_answer", {{"ids", {tea}}, {"action", "later"}}, "No such to-do"},
      {"todo_answer", {{"ids", {99}}, {"action", "done"}}, "No such to-do"},
      {"todo_answer", {{"ids", {tea}}}, "invalid args `action` for command `todo_answer`: "},
      {"todo_move", {{"id", 99}, {"today", true}}, "No such to-do"},
      {"todo_move", {{"id", tea}, {"today", true}, {"before", 99}}, "No such to-do"},
      {"todo_move", {{"id", tea}}, "invalid args `today` for command `todo_move`: "},
      {"todo_focus_set", {{"id", 99}}, "No such to-do"},
      {"todo_spent", Value::object(), "invalid args `from` for command `todo_spent`: "},
  };
  const Value before = run("todo_list");
  forget_sent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const Value answer = run(c.command, c.args);
    ASSERT_TRUE(answer.is_string()) << answer.dump();
    EXPECT_TRUE(answer.get<std::string>().starts_with("error: " + c.error)) << answer.get<std::string>();
  }
  EXPECT_EQ(run("todo_list"), before);
  EXPECT_EQ(sent("todos-changed"), kNone);
  EXPECT_EQ(sent("todo-done"), kNone);
}

TEST_F(TodoCommands, EditingCompletingReopeningAndRemoving) {
  const std::int64_t tea = add("Tea", {{"time", "10:00"}});
  const std::int64_t walk = add("Walk", {{"repeat", "daily"}});
  forget_sent();

  const Value edited = run("todo_update", {{"id", tea}, {"fields", {{"title", "Green tea"}}}});
  EXPECT_EQ(edited["title"], "Green tea");
  EXPECT_EQ(edited["time"], "10:00");  // not given: kept
  EXPECT_EQ(sent("todos-changed"), kChanged);

  // A repeating to-do moves on to its next day and stays open; the pet cheers all the same.
  const Value walked = run("todo_complete", {{"id", walk}});
  EXPECT_EQ(walked["day"], "2026-01-02");
  EXPECT_EQ(walked["doneAt"], nullptr);
  EXPECT_EQ(sent("todo-done"), std::vector<std::string>{"pet null"});
  EXPECT_EQ(sent("todos-changed"), kChanged);

  const Value done = run("todo_complete", {{"id", tea}});
  EXPECT_EQ(done["doneAt"], clock.now_ms());
  EXPECT_EQ(done["group"], "done");
  const Value reopened = run("todo_reopen", {{"id", tea}});
  EXPECT_EQ(reopened["doneAt"], nullptr);
  EXPECT_EQ(reopened["group"], "today");
  forget_sent();

  EXPECT_EQ(run("todo_remove", {{"id", tea}}), nullptr);
  EXPECT_EQ(run("todo_remove", {{"id", 12345}}), nullptr);  // no row: no error, told all the same
  EXPECT_EQ(sent("todos-changed"), (std::vector<std::string>{"* null", "* null"}));
  const Value listed = run("todo_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "Walk");
}

TEST_F(TodoCommands, TheListRollsOverdueRepeatsAndKeepsThePagesOrder) {
  auto db = store::open(companion->dir());
  ASSERT_TRUE(db);
  // A daily to-do left from three days ago, added then.
  const store::Now before{.local = local, .now = clock.now_ms() - 3 * 86'400'000, .today = local_day(clock.now_ms() - 3 * 86'400'000)};
  ASSERT_TRUE(store::add(*db, {"Stretch", "2025-12-29", std::nullopt, "daily"}, "app", std::nullopt, before));
  add("Later");
  add("Now", {{"day", "2026-01-01"}});
  const Value listed = run("todo_list");
  std::vector<std::string> titles;
  for (const Value& todo : listed) titles.push_back(todo["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Stretch", "Now", "Later"}));
  EXPECT_EQ(listed[0]["day"], "2026-01-01");
  EXPECT_EQ(listed[0]["carried"], false);

  const Value moved = run("todo_move", {{"id", 2}, {"today", true}, {"before", 1}});
  EXPECT_EQ(moved["group"], "today");
  titles.clear();
  for (const Value& todo : run("todo_list")) titles.push_back(todo["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Later", "Stretch", "Now"}));
}

TEST_F(TodoCommands, AnsweringDueToDosAnswersWhatIsStillDue) {
  const std::int64_t tea = add("Tea");
  const std::int64_t post = add("Post");
  auto db = store::open(companion->dir());
  ASSERT_TRUE(db);
  db->exec("UPDATE todos SET due_since=1");
  EXPECT_EQ(run("todo_pending").size(), 2u);
  forget_sent();

  const Value left = run("todo_answer", {{"ids", {tea}}, {"action", "snooze10"}});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], post);
  EXPECT_EQ(sent("todo-done"), kNone);
  EXPECT_EQ(sent("todos-changed"), kChanged);

  EXPECT_EQ(run("todo_answer", {{"ids", {post}}, {"action", "done"}}), Value::array());
  EXPECT_EQ(sent("todo-done"), std::vector<std::string>{"pet null"});

  // No ids: nothing changes whatever the action, yet the windows hear of it.
  EXPECT_EQ(run("todo_answer", {{"ids", Value::array()}, {"action", "nonsense"}}), Value::array());
  EXPECT_EQ(sent("todos-changed"), (std::vector<std::string>{"* null", "* null"}));
}

TEST_F(TodoCommands, TheFocusLinkAndTheTimeBookedOnIt) {
  const std::int64_t tea = add("Tea", {{"day", "2026-01-01"}});
  add("Post");
  EXPECT_EQ(run("todo_focus_state"),
            (Value{{"candidates", Value::array({run("todo_list")[0]})}, {"current", nullptr}}));
  forget_sent();
  EXPECT_EQ(run("todo_focus_set", {{"id", tea}}), nullptr);
  EXPECT_EQ(sent("todos-changed"), kChanged);
  EXPECT_EQ(run("todo_focus_state")["current"]["id"], tea);

  // What the focus timer tells: a round that ran out books its time and counts a tomato, once told;
  // one given up books only its time; a payload that makes no sense books nothing.
  const std::int64_t start = clock.now_ms();
  focus_changed(desktop.shell, *todos, {{"moment", "FinishedAway"}, {"ended", {{"at", start}}}, {"state", Value::object()}});
  EXPECT_EQ(sent("todos-changed"), kChanged);
  focus_changed(desktop.shell, *todos, {{"moment", "GaveUp"}, {"ended", {{"at", start + 1}}}});
  focus_changed(desktop.shell, *todos, {{"moment", "GaveUp"}, {"ended", {{"at", 1.5}}}});
  focus_changed(desktop.shell, *todos, "not an object");
  EXPECT_EQ(sent("todos-changed"), kChanged);
  EXPECT_EQ(run("todo_focus_state")["current"]["tomatoes"], 1);
  EXPECT_EQ(run("todo_spent", {{"from", start}}),
            (Value{{{"at", start}, {"title", "Tea"}}, {{"at", start + 1}, {"title", "Tea"}}}));
  EXPECT_EQ(run("todo_spent", {{"from", start + 1}}).size(), 1u);

  // Cleared: the round books nothing, yet the statements ran.
  EXPECT_EQ(run("todo_focus_set", Value::object()), nullptr);
  EXPECT_EQ(run("todo_focus_state")["current"], nullptr);
  forget_sent();
  focus_changed(desktop.shell, *todos, {{"moment", "Finished"}, {"ended", {{"at", start + 2}}}});
  EXPECT_EQ(sent("todos-changed"), kChanged);
  EXPECT_EQ(run("todo_spent", {{"from", start + 2}}), Value::array());
}

TEST_F(TodoCommands, TheBubblesToDoViewAndTheBrainsReadiness) {
  EXPECT_EQ(run("todo_today_from_menu"), nullptr);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, (Value{{"at", clock.now_ms()}, {"mode", "todo"}, {"todo", "today"}}));
  EXPECT_TRUE(shown[0].second);  // the keyboard focus
  // The companion is off: no brain runs.
  EXPECT_EQ(run("todo_ai_ready"), false);
}

TEST_F(TodoCommands, AFocusRoundOnAToDoCountsItsTomatoWhenItRunsOut) {
  watch_focus();
  const std::int64_t tea = add("Tea", {{"day", "2026-01-01"}});
  const Value refused = run("todo_focus", {{"id", 99}});
  EXPECT_EQ(refused, "error: No such to-do");
  EXPECT_EQ(json::Value((*focus::snapshot(**app.state<focus::Focus>()))["phase"]), "idle");  // no round started

  const Value started = run("todo_focus", {{"id", tea}});
  EXPECT_EQ(started["phase"], "focus");
  EXPECT_EQ(started["length"], 25 * 60'000);  // the settings' length
  EXPECT_EQ(run("todo_focus_state")["current"]["id"], tea);

  // The round runs out on the timer's own tick; the to-do hears of it.
  clock.advance(std::chrono::minutes(25));
  testing::eventually([&] { return run("todo_focus_state")["current"]["tomatoes"] == 1; });
  EXPECT_EQ(run("todo_spent", {{"from", 0}}), (Value{{{"at", started["endsAt"].get<std::int64_t>() - 25 * 60'000},
                                                      {"title", "Tea"}}}));
}

TEST_F(TodoCommands, TheMenusFocusOffersTheToDosOfTodayOrStartsARoundOnNone) {
  watch_focus();
  add("Later");
  EXPECT_EQ(run("todo_focus_set", {{"id", 1}}), nullptr);
  // The focused to-do is offered (from "later" too): the picker opens and nothing starts.
  EXPECT_EQ(run("todo_start_from_menu"), nullptr);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, (Value{{"at", clock.now_ms()}, {"mode", "todo"}, {"todo", "pick"}}));
  EXPECT_TRUE(shown[0].second);
  EXPECT_EQ(json::Value((*focus::snapshot(**app.state<focus::Focus>()))["phase"]), "idle");

  // Nothing to offer: the link is cleared and a round starts on no to-do.
  EXPECT_EQ(run("todo_complete", {{"id", 1}})["group"], "done");
  EXPECT_EQ(run("todo_start_from_menu"), nullptr);
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(json::Value((*focus::snapshot(**app.state<focus::Focus>()))["phase"]), "focus");
  EXPECT_EQ(run("todo_focus_state"), (Value{{"candidates", Value::array()}, {"current", nullptr}}));
}

// During a round (and its break) the pet's menu offers stopping it in place of starting one.
TEST_F(TodoCommands, ThePetsMenuOffersStoppingARoundWhileOneRuns) {
  watch_focus();
  auto timer = *app.state<focus::Focus>();
  pet_menu::Menu menu;
  ASSERT_TRUE(menu.add(commands::pet_menu_entries(timer)));
  const auto texts = [&menu] {
    std::vector<std::string> read;
    for (const auto& entry : menu.entries()) read.push_back(entry.text + " → " + entry.command);
    return read;
  };
  const std::vector<std::string> idle = {"Focus with me → todo_start_from_menu", "Today's to-dos → todo_today_from_menu"};
  const std::vector<std::string> running = {"Stop focusing → focus_stop", "Today's to-dos → todo_today_from_menu"};
  EXPECT_EQ(texts(), idle);
  EXPECT_EQ(run("todo_start_from_menu"), nullptr);  // nothing to pick: a round starts
  EXPECT_EQ(texts(), running);
  ASSERT_TRUE(focus::focus_stop(*timer));
  EXPECT_EQ(texts(), idle);
  // No timer at all: starting is always offered.
  pet_menu::Menu bare;
  ASSERT_TRUE(bare.add(commands::pet_menu_entries(nullptr)));
  EXPECT_EQ(bare.entries().front().command, "todo_start_from_menu");
}

}  // namespace
}  // namespace quimbly::todo
