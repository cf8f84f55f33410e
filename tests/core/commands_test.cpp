// The table and the dispatcher: names, window checks, argument reading, modes and answers.
#include "core/commands.h"
#include "core/core_commands.h"

#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "core/state.h"
#include "locale/locale.h"
#include "platform/sim/services.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::commands {
namespace {

using Outcome = Result<json::Record>;

// Wraps a text as a failed outcome, so that expected errors can be compared with answers directly,
// wording included.
Outcome failure(std::string text) { return std::unexpected(std::move(text)); }

// ---- The table -----------------------------------------------------------------------------------------

TEST(CommandTableTest, TakesAnyNameOnceAndReadsTheRowsWindowCheck) {
  Table table;
  auto noop = [] { return ok(); };
  ASSERT_TRUE(table.add(row("echo_args", Mode::sync, noop)));
  ASSERT_TRUE(table.add(row("reveal_file", Mode::async, noop)));
  // The refused row differs in its mode, so the lookup on the next line shows that the first row
  // stayed and was not replaced.
  EXPECT_EQ(table.add(row("reveal_file", Mode::sync, noop)).error(), "command `reveal_file` is already in the table");
  EXPECT_EQ(table.find("reveal_file")->mode, Mode::async);
  // No check is named here: a row that reads the calling window as an argument is marked as using
  // it all the same.
  ASSERT_TRUE(table.add(row("window_material", Mode::sync, [](const Window&) { return ok(); }, window)));
  // A restriction comes with the key of the sentence that a refused window is told, and both are
  // kept in the row.
  ASSERT_TRUE(table.add(row("save_companion", Mode::async, noop).only_from(WindowCheck::main_only, "host.settingsInMain")));
  EXPECT_EQ(table.find("echo_args")->window, WindowCheck::none);
  EXPECT_EQ(table.find("window_material")->window, WindowCheck::uses_window);
  EXPECT_EQ(table.find("save_companion")->window, WindowCheck::main_only);
  EXPECT_EQ(table.find("save_companion")->refusal_key, "host.settingsInMain");
}

// ---- Dispatching ----------------------------------------------------------------------------------------

class DispatcherTest : public ::testing::Test {
 protected:
  // Calls `command` from window `label` and waits for its one answer.
  Outcome call(std::string command, json::Value args, std::string label = "quimbly") {
    std::promise<Outcome> answer;
    std::atomic<int> answers{0};
    // A promise can be set only once and throws on a second try, so later answers are merely
    // counted. The check below then fails with a number instead of an exception.
    shell().invoke(std::move(label), std::move(command), std::move(args), [&](Outcome outcome) {
      if (++answers == 1) answer.set_value(std::move(outcome));
    });
    auto result = testing::get(answer.get_future());
    EXPECT_EQ(answers.load(), 1);
    return result;
  }

  // The table moves into the dispatcher, so a test adds all its rows before it calls this.
  void install_table(Table table) { commands::install(shell(), std::make_shared<Dispatcher>(app, std::move(table))); }

  platform::sim::Shell& shell() { return desktop.shell; }

  // The order of these members matters: the desktop's folders lie in the temporary directory, and
  // the app is built on the desktop and the clock. Destruction runs the other way round, so the
  // app goes first.
  testing::TempDir dir;
  quimbly::testing::SimDesktop desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, std::nullopt}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 4};
};

TEST_F(DispatcherTest, ReadsArgumentsByKindAndNamesTheFirstBadOne) {
  std::vector<std::string> ran;
  Table table;
  // The readers after the handler match its parameters one by one. The app reader takes nothing
  // from the page's arguments, while each key reader takes the value under its name.
  ASSERT_TRUE(table.add(row(
      "rename_pet", Mode::sync,
      [&](app::App&, const std::string& id, const std::string& name) -> Status {
        ran.push_back(id + "/" + name);
        return ok();
      },
      commands::app, key<std::string>("id"), key<std::string>("name"))));
  ASSERT_TRUE(table.add(row(
      "delete_chat_topic", Mode::sync,
      [&](std::int64_t id, bool remove_tasks, const std::vector<std::int64_t>& expected) -> Result<std::size_t> {
        // The sign records the boolean, so id 3 with removeTasks true is noted as "3+".
        ran.push_back(std::to_string(id) + (remove_tasks ? "+" : "-"));
        return expected.size();
      },
      key<std::int64_t>("id"), key<bool>("removeTasks"), key<std::vector<std::int64_t>>("expected"))));
  install_table(std::move(table));

  // One text serves two cases below, because a required key that is null is reported just like one
  // that is absent.
  const std::string missing_name = "invalid args `name` for command `rename_pet`: command rename_pet missing required key name";
  struct Case {
    std::string command;
    json::Value args;
    Outcome expected;
  };
  // Readers run in order and the first failure ends the call: with id and name both 5, only id is
  // named. Keys match by exact case and extra ones are ignored, so "ID" does no harm beside "id".
  // The number 1.5 is not rounded, and a bad list element is reported under the key of the whole
  // list.
  const Case cases[] = {
      {"rename_pet", {{"id", "pimsy"}, {"name", "Pim"}}, json::Record(nullptr)},
      {"rename_pet", {{"id", "pimsy"}}, failure(missing_name)},
      {"rename_pet", {{"id", "pimsy"}, {"name", nullptr}}, failure(missing_name)},
      {"rename_pet", json::Value::object(),
       failure("invalid args `id` for command `rename_pet`: command rename_pet missing required key id")},
      {"rename_pet", {{"id", 5}, {"name", 5}},
       failure("invalid args `id` for command `rename_pet`: invalid type: integer `5`, expected a string")},
      {"rename_pet", {{"ID", "pimsy"}, {"id", "pimsy"}, {"name", "P"}, {"extra", true}}, json::Record(nullptr)},
      {"delete_chat_topic", {{"id", 3}, {"removeTasks", true}, {"expected", {1, 2}}}, json::Record(2)},
      {"delete_chat_topic", {{"id", 1.5}, {"removeTasks", true}, {"expected", json::Value::array()}},
       failure("invalid args `id` for command `delete_chat_topic`: invalid type: floating point `1.5`, expected i64")},
      {"delete_chat_topic", {{"id", 1}, {"removeTasks", "yes"}, {"expected", json::Value::array()}},
       failure("invalid args `removeTasks` for command `delete_chat_topic`: invalid type: string \"yes\", expected a boolean")},
      {"delete_chat_topic", {{"id", 1}, {"removeTasks", false}, {"expected", {1, "2"}}},
       failure("invalid args `expected` for command `delete_chat_topic`: invalid type: string \"2\", expected i64")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
  // Only the calls whose arguments all read reached their handlers.
  EXPECT_EQ(ran, (std::vector<std::string>{"pimsy/Pim", "pimsy/P", "3+"}));
}

TEST_F(DispatcherTest, HandsOverTheDesktopSessionAndManagedObjectsThatMayBeMissing) {
  struct Counter {
    int calls = 0;
  };
  Table table;
  ASSERT_TRUE(table.add(row(
      "idle", Mode::sync, [](platform::UserInfo& user) -> Result<std::optional<double>> { return user.idle_seconds(); },
      commands::user_info)));
  // This reader hands over a pointer, null when no such object is registered, so the handler
  // decides what a missing one means. Here it answers -1.
  ASSERT_TRUE(table.add(row(
      "count", Mode::sync,
      [](Counter* counter) -> Result<int> {
        if (counter == nullptr) return -1;
        return ++counter->calls;
      },
      state_if<Counter>)));
  install_table(std::move(table));
  // The idle time is set after the table was installed, so the handler has to ask the session at
  // the time of the call.
  desktop.session.user_info.set_idle_seconds(42.5);
  EXPECT_EQ(call("idle", json::Value::object()), json::Record(42.5));
  // Not registered: the handler runs and sees none.
  EXPECT_EQ(call("count", json::Value::object()), json::Record(-1));
  // Registered only now, with the table long in use: the object is looked up at each call, not
  // once at installation. The count seen through the test's own pointer shows that the handler got
  // this very object.
  auto counter = std::make_shared<Counter>();
  app.manage(counter);
  EXPECT_EQ(call("count", json::Value::object()), json::Record(1));
  EXPECT_EQ(counter->calls, 1);
}

TEST_F(DispatcherTest, HandsOverTheDesktopsTrash) {
  Table table;
  // The handler returns the trash's own status unchanged, and a success without a value reaches
  // the page as null.
  ASSERT_TRUE(table.add(row(
      "throw_away", Mode::sync,
      [](platform::Trash& trash, const std::string& path) { return trash.trash(std::filesystem::path(path)); },
      commands::trash, key<std::string>("path"))));
  install_table(std::move(table));
  testing::write_file(dir / "old.txt", "old");
  EXPECT_EQ(call("throw_away", {{"path", (dir / "old.txt").string()}}), json::Record(nullptr));
  ASSERT_EQ(desktop.trash.trashed().size(), 1u);
  EXPECT_EQ(desktop.trash.trashed()[0].from, dir / "old.txt");
  EXPECT_EQ(desktop.trash.trashed()[0].bytes, "old");
}

TEST_F(DispatcherTest, OptionalArgumentsTakeMissingAndNullAsNoValue) {
  Table table;
  // The handler tells three states of sleep apart: no value adds nothing, true adds "asleep" and
  // false adds "awake". A missing value must therefore not turn into false.
  ASSERT_TRUE(table.add(row(
      "read_sprite", Mode::async,
      [](app::App&, const std::string& id, std::optional<bool> sleep, std::optional<std::string> outfit) -> Result<std::string> {
        return id + (sleep ? (*sleep ? " asleep" : " awake") : "") + (outfit ? " in " + *outfit : "");
      },
      commands::app, key<std::string>("id"), optional<bool>("sleep"), optional<std::string>("outfit"))));
  ASSERT_TRUE(table.add(row("preview_on_desktop", Mode::sync, [](json::Value preview) { return Result<json::Value>(preview); },
                            key<json::Value>("preview"))));
  install_table(std::move(table));

  EXPECT_EQ(call("read_sprite", {{"id", "pimsy"}, {"sleep", nullptr}}), json::Record("pimsy"));
  EXPECT_EQ(call("read_sprite", {{"id", "pimsy"}, {"sleep", true}, {"outfit", "raincoat"}}), json::Record("pimsy asleep in raincoat"));
  // Optional covers only missing and null. A value of the wrong type is still an error, so 1 does
  // not pass for true.
  EXPECT_EQ(call("read_sprite", {{"id", "pimsy"}, {"sleep", 1}}),
            failure("invalid args `sleep` for command `read_sprite`: invalid type: integer `1`, expected a boolean"));
  // "Any JSON value" is handed on unread, null included.
  EXPECT_EQ(call("preview_on_desktop", {{"preview", nullptr}}), json::Record(nullptr));
  EXPECT_EQ(call("preview_on_desktop", {{"preview", {{"b", 1}, {"a", 2}}}}), json::Record(json::Value{{"a", 2}, {"b", 1}}));
}

TEST_F(DispatcherTest, UnknownOrMisspeltNamesAreNotFoundAndNothingRuns) {
  Table table;
  ASSERT_TRUE(core_commands::add_rows(table));
  install_table(std::move(table));
  // Near misses of real names: another case, a trailing space, a shortened name, nothing at all, a
  // trailing line break. None is trimmed or folded, and the answer repeats the name exactly as it
  // was sent.
  for (std::string name : {"Quit_app", "quit_app ", "quit", "", "get_settings\n"}) {
    EXPECT_EQ(call(name, json::Value::object()), failure("Command " + name + " not found"));
  }
  EXPECT_FALSE(shell().exit_status().has_value());  // the program keeps running
  // A name that exists in the list but has no row in the table is not found either.
  EXPECT_EQ(call("clip_search", {{"query", "x"}, {"offset", 0}}), failure("Command clip_search not found"));
}

TEST_F(DispatcherTest, WindowChecksCompareTheWholeLabelBeforeArgumentsOrHandler) {
  std::vector<std::string> ran;
  // Makes a handler that notes its own name. The name is captured by value because the returned
  // closure outlives this call's parameter; the list is captured by reference so that all rows
  // write to the same one.
  auto handler = [&](const std::string& command) {
    return [&ran, command](const std::string&) -> Status {
      ran.push_back(command);
      return ok();
    };
  };
  Table table;
  ASSERT_TRUE(table.add(row("save_companion", Mode::async, handler("save_companion"), key<std::string>("x"))
                            .only_from(WindowCheck::main_only, "host.settingsInMain")));
  ASSERT_TRUE(table.add(row("remove_document", Mode::sync, handler("remove_document"), key<std::string>("x"))
                            .only_from(WindowCheck::main_or_chat, "host.docWhere")));
  ASSERT_TRUE(table.add(row("reveal_file", Mode::sync, handler("reveal_file"), key<std::string>("x"))));
  install_table(std::move(table));

  struct Case {
    std::string command, label;
    std::string_view refusal_key;  // empty: accepted
  };
  // The label has to match whole and in the same case: "quimbly " with a space, the empty label
  // and "Chat" are refused. The row without a check answers the pet window too.
  const Case cases[] = {
      {"save_companion", "quimbly", ""},
      {"save_companion", "chat", "host.settingsInMain"},
      {"save_companion", "quimbly ", "host.settingsInMain"},
      {"save_companion", "", "host.settingsInMain"},
      {"remove_document", "chat", ""},
      {"remove_document", "quimbly", ""},
      {"remove_document", "Chat", "host.docWhere"},
      {"remove_document", "snip-1-2", "host.docWhere"},
      {"reveal_file", "pet", ""},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the list shows whether this one call reached its handler.
    ran.clear();
    // The row stores only a key, so the expected sentence is looked up the same way, in whatever
    // language is current.
    Outcome expected = c.refusal_key.empty() ? Outcome(json::Record(nullptr)) : failure(locale::t(c.refusal_key));
    EXPECT_EQ(call(c.command, {{"x", "y"}}, c.label), expected) << c.command << " from " << c.label;
    EXPECT_EQ(ran, c.refusal_key.empty() ? std::vector<std::string>{c.command} : std::vector<std::string>{}) << c.label;
  }
  // A refused window is told so, whatever its arguments.
  EXPECT_EQ(call("save_companion", json::Value::object(), "pet"), failure(locale::t("host.settingsInMain")));
}

// A row names the slice of the shell it uses; each is the program's own shell, seen through that slice.
TEST_F(DispatcherTest, HandsOverEachSliceOfTheShell) {
  Table table;
  // Each handler below asks for one narrow interface and acts through it; the checks then look for
  // the effect on the whole shell.
  ASSERT_TRUE(table.add(row(
      "make", Mode::sync,
      [](platform::Windows& windows, const std::string& label) {
        platform::WindowConfig config;
        config.label = label;
        config.url = "pet.html";
        return windows.create_window(config);
      },
      commands::windows, key<std::string>("label"))));
  ASSERT_TRUE(table.add(row(
      "tell", Mode::sync,
      [](platform::PageChannel& pages, const std::string& label) {
        return pages.emit_to(label, "told", json::Record(true));
      },
      commands::pages, key<std::string>("label"))));
  ASSERT_TRUE(table.add(row(
      "count_displays", Mode::sync,
      [](platform::Displays& displays) -> Result<std::size_t> { return displays.displays().size(); },
      commands::displays)));
  ASSERT_TRUE(table.add(row(
      "data_dir", Mode::sync,
      [](platform::AppFolders& folders) -> Result<std::string> { return folders.app_data_dir()->string(); },
      commands::folders)));
  ASSERT_TRUE(table.add(row(
      "leave", Mode::sync,
      [](platform::EventLoop& loop) -> Status {
        // Asking the loop to exit does not cut the handler short: it goes on to return, and the
        // call still gets its answer.
        loop.exit(3);
        return ok();
      },
      commands::event_loop)));
  install_table(std::move(table));

  EXPECT_EQ(call("make", {{"label", "pet"}}), json::Record(nullptr));
  EXPECT_TRUE(shell().has_window("pet"));
  // The window made by the call before is the one addressed here, so these two calls belong in
  // this order.
  EXPECT_EQ(call("tell", {{"label", "pet"}}), json::Record(nullptr));
  ASSERT_FALSE(desktop.events.all().empty());
  EXPECT_EQ(desktop.events.all().back().target, "pet");
  EXPECT_EQ(desktop.events.all().back().event, "told");
  EXPECT_EQ(call("count_displays", json::Value::object()), json::Record(shell().displays().size()));
  EXPECT_EQ(call("data_dir", json::Value::object()), json::Record(shell().app_data_dir()->string()));
  EXPECT_EQ(call("leave", json::Value::object()), json::Record(nullptr));
  EXPECT_EQ(shell().exit_status(), 3);
}

TEST_F(DispatcherTest, CoreRowsAnswerSettingsAndQuit) {
  Table table;
  ASSERT_TRUE(core_commands::add_rows(table));
  install_table(std::move(table));

  // The settings row needs its state, unlike a row that takes a pointer: without it the handler
  // does not run and the call fails as if an argument were bad.
  EXPECT_EQ(call("get_settings", json::Value::object(), "pet"),
            failure("invalid args `state` for command `get_settings`: state `State` is not managed"));

  Settings settings;
  // Only these two fields are set; the rest of the answer shows the defaults, such as a size of
  // 160 and a null position.
  settings.activeId = "pimsy";
  settings.petHorizontalFlip["pimsy"] = true;
  app.manage(std::make_shared<State>(dir.path(), settings));
  auto answer = call("get_settings", json::Value::object(), "pet");
  ASSERT_TRUE(answer) << answer.error();
  // Compared as text, so the order of the fields counts, and fields without a value have to be
  // written as null rather than left out.
  EXPECT_EQ(json::compact(*answer),
            R"({"activeId":"pimsy","visible":false,"paused":false,"size":160,"position":null,"positionScale":null,)"
            R"("behaviors":{},"theme":"system","skin":"native","homeCards":null,"petHorizontalFlip":{"pimsy":true}})");

  EXPECT_EQ(call("quit_app", json::Value::object()), json::Record(nullptr));
  EXPECT_EQ(shell().exit_status(), 0);
}

TEST_F(DispatcherTest, AsynchronousCallsRunOffTheDeliveringThreadAndMayAnswerInAnyOrder) {
  std::promise<void> second_answered;
  // A shared future, because the handler that waits on it is one callable used for both calls.
  auto second_done = second_answered.get_future().share();
  std::thread::id delivering = std::this_thread::get_id();
  // Both workers update this flag, and it stays true only if neither call ran on the delivering
  // thread.
  std::atomic<bool> off_thread{true};
  Table table;
  // The first call blocks a worker until the second has answered, so this needs two workers at
  // once. The fixture's app allows four; with a single one the second call would never start.
  ASSERT_TRUE(table.add(row(
      "import_pet", Mode::async,
      [&](const std::string& path) -> Result<std::string> {
        off_thread = off_thread && std::this_thread::get_id() != delivering;
        if (path == "first") testing::wait(second_done);  // holds its worker until the later call has answered
        return path;
      },
      key<std::string>("path"))));
  install_table(std::move(table));

  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> both;
  // Both callbacks come here, possibly from different threads. The one that adds the second entry
  // reports the end, so the list is complete when the test reads it.
  auto record = [&](Outcome outcome) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      order.push_back(outcome ? outcome->get<std::string>() : outcome.error());
      last = order.size() == 2;
    }
    // Outside the lock: once `both` is set the test may end and take the mutex with it.
    if (last) both.set_value();
  };
  shell().invoke("quimbly", "import_pet", {{"path", "first"}}, record);
  shell().invoke("quimbly", "import_pet", {{"path", "second"}}, [&](Outcome outcome) {
    record(std::move(outcome));
    // Set only after the answer was recorded. The first call can go on no earlier than this, which
    // makes the order "second", "first" certain rather than likely.
    second_answered.set_value();
  });
  testing::wait(both.get_future());
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
  EXPECT_TRUE(off_thread);
}

TEST_F(DispatcherTest, EveryCallIsAnsweredOnceEvenWhenItsHandlerThrows) {
  Table table;
  // One handler throws a standard exception on a synchronous row, the other a plain number on an
  // asynchronous one. An exception escaping on a worker thread would end the whole program, so it
  // has to become an answer there as well.
  ASSERT_TRUE(table.add(row("reveal_file", Mode::sync, [](const std::string&) -> Status { throw std::runtime_error("disk gone"); },
                            key<std::string>("path"))));
  ASSERT_TRUE(table.add(row("export_pet", Mode::async, [](const std::string&) -> Status { throw 42; }, key<std::string>("id"))));
  install_table(std::move(table));
  // A standard exception gives its own text to the page. A thrown 42 carries none, so the answer
  // is a general sentence with the command's name.
  EXPECT_EQ(call("reveal_file", {{"path", "/x"}}), failure("disk gone"));
  EXPECT_EQ(call("export_pet", {{"id", "pimsy"}}), failure("command `export_pet` failed"));
}

TEST_F(DispatcherTest, AnswersWriteValuesInTheirJsonForms) {
  Table table;
  // A pair inside an optional has two layers: a present value is written as a plain array of two
  // numbers, with no sign of the optional around it.
  ASSERT_TRUE(table.add(row("take_chat_turn", Mode::sync, [] {
    return Result<std::optional<std::pair<std::int64_t, std::int64_t>>>(std::pair<std::int64_t, std::int64_t>{4, 9});
  })));
  ASSERT_TRUE(table.add(row("system_idle_seconds", Mode::sync, [] { return Result<std::optional<double>>(std::nullopt); })));
  ASSERT_TRUE(table.add(row("copy_key_access", Mode::sync, [] { return Result<bool>(true); })));
  install_table(std::move(table));
  EXPECT_EQ(call("take_chat_turn", json::Value::object()), json::Record::array({4, 9}));
  // An optional without a value is still a success. It answers null, which the page can tell from
  // a failure.
  EXPECT_EQ(call("system_idle_seconds", json::Value::object()), json::Record(nullptr));
  EXPECT_EQ(call("copy_key_access", json::Value::object()), json::Record(true));
}

}  // namespace
}  // namespace quimbly::commands
