// Scheduled task runs end to end: queued runs claimed by the clock's pass, carried out on the stand-in
// brain, their answers stored in the history and their outcomes in the reminders database.
#include "reminders/tasks/tasks.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sqlite.h"
#include "history/database.h"
#include "history/turn_records.h"
#include "library/pets.h"
#include "locale/locale.h"
#include "memory/store.h"
#include "persona/persona.h"
#include "pet/pet_action.h"
#include "reminders/alarm.h"
#include "reminders/reminders.h"
#include "reminders/scheduled.h"
#include "testing/companion.h"
#include "testing/page_events.h"
#include "testing/threads.h"
#include "testing/wait.h"
#include "topics/topics.h"

namespace quimbly::scheduled {
namespace {

using json::Value;

constexpr const char* kDaily = R"({"kind":"daily","hour":9,"minute":0,"zone":null})";

class TasksTest : public testing::CompanionFixture {
 protected:
  void SetUp() override {
    CompanionFixture::SetUp();
    write_pet("mochi", "Mochi", "a small cat");
    companion = open();
    ASSERT_TRUE(companion);
    // Connected before any run can start, so that a wake sent by a run lands in this channel,
    // where `alarm_rang` looks for it.
    alarm = std::make_shared<reminders::Channel>();
    reminder_switch().alarm.connect(alarm);
  }

  void TearDown() override {
    // As at the program's exit: the brain first, so that a run still waiting for it ends.
    if (companion) companion->stop_brain();
    // Threads must end before the base fixture goes: a run uses its clock and data directory and,
    // through `TestOffers`, this object.
    join();
    CompanionFixture::TearDown();
  }

  void write_pet(const std::string& id, const std::string& name, const std::string& description) {
    const Value record{{"id", id}, {"displayName", name}, {"description", description},
                       {"spritesheetPath", "sheet.webp"}};
    // Pets live under `data.path()`, while the tests open both databases under `companion->dir()`;
    // `context` passes the data directory separately for this reason.
    testing::write_file(data.path() / "pets" / id / "pet.json", record.dump());
  }

  // What the test offers the brain: its `catalog` and `tool_servers`, when set.
  struct TestOffers final : Offers {
    explicit TestOffers(const TasksTest& test) : test(test) {}
    // The function is looked up at the moment of the call, so a test may set `catalog` at any time
    // before its pass. While it is empty, the base class answers.
    Result<std::string> catalog(const std::filesystem::path& library_dir) const override {
      return test.catalog ? test.catalog(library_dir) : Offers::catalog(library_dir);
    }
    Result<std::vector<Value>> tool_servers(const std::filesystem::path& data_dir) const override {
      return test.tool_servers ? test.tool_servers(data_dir) : Offers::tool_servers(data_dir);
    }
    // A reference, not a copy: the offers must not be used after the fixture is gone, which the
    // `join` in `TearDown` ensures for the runs' threads.
    const TasksTest& test;
  };

  // The runs' threads, kept for `join`, or refused while `refuse_threads`.
  struct KeptThreads final : testing::ThreadsAtOnce {
    explicit KeptThreads(TasksTest& test) : ThreadsAtOnce(test.clock), test(test) {}
    // A refused body is dropped without having run, so the dispatcher learns of the failure from
    // the returned status alone.
    Status start_thread(std::function<void()> body) override {
      std::lock_guard guard(test.threads_mutex);
      if (test.refuse_threads) return fail("failed to spawn thread");
      test.threads.emplace_back(std::move(body));
      return ok();
    }
    TasksTest& test;
  };

  // Built anew for each pass, but `companion`, `clock` and `runs` are the same objects every time;
  // a fresh `Runs` here would hide a run started by an earlier pass.
  Context context() {
    reminder_switch();
    // The alarm pointer made from this one points at a member but shares ownership of the whole
    // `Switch`, which therefore stays alive as long as a context holds the alarm.
    const std::shared_ptr<reminders::Switch> reminders = *app.state<reminders::Switch>();
    return Context{.folder = companion->folder(),
                   .brain = companion,
                   .settings = companion,
                   .alarm = std::shared_ptr<reminders::Alarm>(reminders, &reminders->alarm),
                   .data_dir = data.path(),
                   .clock = clock,
                   .pages = desktop.shell,
                   .offers = std::make_shared<TestOffers>(*this),
                   .threads = kept_threads,
                   .limit = kTaskLimit,
                   .runs = runs};
  }

  // One pass of the clock's dispatcher on a connection of its own.
  Status pass() {
    auto db = reminders::db(companion->dir());
    if (!db) return fail(db.error());
    // Success says only that the dispatch went through. The run it started may still be working on
    // its own thread when this returns.
    return dispatch(context(), *db);
  }

  // Waits until every run started so far has ended.
  void join() {
    std::vector<testing::Thread> started;
    {
      std::lock_guard guard(threads_mutex);
      // The list is taken under the lock but joined outside it, so `start_thread` is not blocked
      // during the wait. A second call finds the list empty and returns at once, as in `TearDown`
      // after a test that has joined already.
      started.swap(threads);
    }
    for (testing::Thread& thread : started) thread.join();
  }

  // Starts the stand-in playing `steps`, with the memory switch `memory`.
  void start_brain(const Value& steps, bool memory = true) {
    // In place before `sync` turns the companion on, so that the first chat already meets the
    // scripted steps.
    scenario.emplace(steps, record);
    companion::Settings settings = companion->settings();
    settings.enabled = true;
    settings.memory = memory;
    companion->replace_settings(settings);
    {
      // `sync` is called with the configuration lock held. The inner block releases it before the
      // wait for the brain below.
      std::lock_guard configuration(companion->configuration());
      // A failed assertion leaves only this helper, not the test that called it, so later failures
      // of the same test may merely follow from this one.
      ASSERT_TRUE(companion->sync(settings, ""));
    }
    // Without this wait a pass could come before the brain is ready, and the run's outcome would
    // depend on timing.
    wait_brain_event("ready", 1);
  }

  void resume(std::int64_t run) {
    auto brain = companion->client();
    ASSERT_TRUE(brain) << brain.error();
    // The token is the one the run's chat request carried, so it picks out the paused chat without
    // any look at the database.
    ASSERT_TRUE(brain->call("stand_in.resume", {{"token", token(run)}}));
  }
  void wait_chats(std::size_t count) {
    // `pass` returns before the request has reached the brain. The count is a lower bound, so a
    // test that needs an exact number checks it separately.
    testing::eventually([&] { return received("chat").size() >= count; });
  }

  // A reminder of `pet` in agent mode with its run for `due` queued: the run's id.
  std::int64_t add_task(const std::string& message, std::int64_t due, const std::string& rule = kDaily,
                        const std::string& pet = "mochi") {
    auto db = reminders::db(companion->dir());
    EXPECT_TRUE(db) << db.error();
    // The message serves as the request key too (the fifth value), and the tests give each of
    // their tasks a message of its own.
    SQLite::Statement insert(*db, "INSERT INTO reminders(pet,message,rule,next_at,request_key) VALUES(?,?,?,?,?)");
    insert.bind(1, pet);
    insert.bind(2, message);
    insert.bind(3, rule);
    insert.bind(4, due);
    insert.bind(5, message);
    insert.exec();
    // Read at once, because any later insert on this connection would change the last row id.
    const std::int64_t reminder = db->getLastInsertRowid();
    EXPECT_TRUE(mode(*db, reminder, kAgent));
    // Exactly one run must be queued, since the query below picks the run by its reminder and
    // takes a single row.
    EXPECT_EQ(enqueue(*db, reminder, due), Result<int>(1));
    return db->execAndGet(fmt::format("SELECT id FROM task_runs WHERE reminder={}", reminder)).getInt64();
  }
  std::int64_t reminder_of(std::int64_t run) {
    // Needs the run's row to exist: for a missing one `tasks_value` gives "" and `stoll` throws.
    return std::stoll(tasks_value(fmt::format("SELECT reminder FROM task_runs WHERE id={}", run)));
  }

  // One value of a query on the reminders / on the history ("" for NULL or no row).
  std::string tasks_value(const std::string& sql) {
    // A new connection for each look, so a test sees only what the run's thread has committed.
    auto db = reminders::db(companion->dir());
    EXPECT_TRUE(db) << db.error();
    return db ? first(*db, sql) : "";
  }
  std::string history_value(const std::string& sql) {
    auto db = history::open(companion->dir());
    EXPECT_TRUE(db) << db.error();
    return db ? first(*db, sql) : "";
  }
  static std::string first(SQLite::Database& db, const std::string& sql) {
    SQLite::Statement query(db, sql);
    // The step comes first because a column can be read only once there is a row. NULL and no row
    // both end as "", so a query that must tell them apart has to do so in its SQL, as `run_row`
    // does.
    if (!query.executeStep() || query.getColumn(0).isNull()) return "";
    return query.getColumn(0).getString();
  }

  // "status|result" of run `run`; "" when its row is gone.
  std::string run_row(std::int64_t run) {
    // Joining text with NULL gives NULL in SQL. Without `coalesce` a waiting run would read as "",
    // the same as a deleted one; with it, it reads "queued|".
    return tasks_value(fmt::format("SELECT status||'|'||coalesce(result,'') FROM task_runs WHERE id={}", run));
  }
  std::string action_of(std::int64_t run) {
    return tasks_value(fmt::format("SELECT action FROM task_actions WHERE run={}", run));
  }
  // A count gives one row even for an empty table, so `stoll` has a number to read.
  std::int64_t turns() { return std::stoll(history_value("SELECT count(*) FROM turns")); }
  // "question|answer|closed" of the newest turn and its topic.
  std::string newest_turn() {
    return history_value(
        "SELECT t.question||'|'||t.answer||'|'||s.closed FROM turns t JOIN sessions s ON s.id=t.session "
        "ORDER BY t.id DESC LIMIT 1");
  }
  std::int64_t newest_topic() {
    // The topic of the newest turn, not the topic made last: an old topic comes back from here
    // once a run adds a turn to it.
    return std::stoll(history_value("SELECT session FROM turns ORDER BY id DESC LIMIT 1"));
  }

  // Whether the reminder clock was woken since the last look.
  bool alarm_rang() {
    // The deadline is the present moment, so this does not wait. It also empties the channel: a
    // second call gives false unless another wake has come in between.
    bool rang = false;
    while (alarm->receive_until(clock, clock.now_ms())) rang = true;
    return rang;
  }

  std::size_t chat_updates() {
    std::size_t count = 0;
    // Counts from the start of the test, so a caller compares it with a count taken earlier.
    for (const auto& sent : desktop.events.all()) count += sent.event == kChatUpdatedEvent ? 1 : 0;
    return count;
  }

  // A failed run shows this wrapped text in two places, as the result in its row and as the answer
  // of its stored turn.
  static std::string failed(const std::string& error) { return locale::tf("host.taskFailed", {{"e", error}}); }

  std::shared_ptr<companion::runtime::Companion> companion;
  std::shared_ptr<reminders::Channel> alarm;
  // Holds the runs under way apart from the database, so a run still counts after its row is
  // deleted, and a "running" row can be recognised as having no owner.
  std::shared_ptr<Runs> runs = std::make_shared<Runs>();
  // Left empty, this and `tool_servers` let the base `Offers` answer.
  std::function<Result<std::string>(const std::filesystem::path&)> catalog;
  std::function<Result<std::vector<Value>>(const std::filesystem::path&)> tool_servers;
  std::optional<testing::Scenario> scenario;
  // Guards `threads`, which `start_thread` fills and `join` empties.
  std::mutex threads_mutex;
  std::vector<testing::Thread> threads;
  bool refuse_threads = false;
  // Takes `*this` while the fixture is still being built. That works because the base class, whose
  // clock it passes on, is already complete, and the members it uses are declared above it.
  KeptThreads kept_threads{*this};
};

TEST_F(TasksTest, AnsweredRunIsStoredInItsTopicAndDone) {
  start_brain({{"chat", {{{"result", {{"text", "Tea is ready."},
                                      {"petAction", {{"action", "wave"}}},
                                      {"sources", {{{"title", "Tea"}, {"url", "https://tea.example/"}}}},
                                      {"steps", {{{"status", "done"}, {"title", "Look"}}}}}}}}}});
  const std::int64_t run = add_task("Make tea", 1000);
  // Taken after the brain has started and the task is queued, so that only the run's own update is
  // counted below.
  const std::size_t updates = chat_updates();

  ASSERT_TRUE(pass());
  join();

  EXPECT_EQ(run_row(run), "done|Tea is ready.");
  EXPECT_EQ(action_of(run), "wave");
  // A reminder that came from no topic gets a new closed one, which its later runs keep.
  EXPECT_EQ(newest_turn(), "Make tea|Tea is ready.|1");
  EXPECT_EQ(tasks_value(fmt::format("SELECT topic FROM task_origins WHERE reminder={}", reminder_of(run))),
            std::to_string(newest_topic()));
  EXPECT_EQ(history_value("SELECT data FROM turn_steps"), R"([{"status":"done","title":"Look"}])");
  EXPECT_EQ(history_value("SELECT data FROM turn_sources"), R"([{"title":"Tea","url":"https://tea.example/"}])");
  EXPECT_EQ(chat_updates(), updates + 1);
  // The wake lets the clock look at the queue again once the run is over.
  EXPECT_TRUE(alarm_rang());
  EXPECT_FALSE(runs->any());
  // The token lives no longer than the run; one left behind would still be known to the host after
  // the answer is stored.
  EXPECT_FALSE(companion->host()->has_token(token(run)));
}

TEST_F(TasksTest, RequestCarriesTheTaskThePetAndTheMemory) {
  testing::write_file(companion->dir() / memory::books::kFile,
                      R"({"user":["Likes green tea"],"notes":["Asked about tea twice"],"profile":"Sam, a baker"})");
  catalog = [](const std::filesystem::path&) { return Result<std::string>("1. recipes.pdf"); };
  tool_servers = [](const std::filesystem::path&) {
    return Result<std::vector<Value>>(std::vector<Value>{{{"name", "cards"}, {"url", "http://127.0.0.1:9/"}}});
  };
  start_brain(Value::object());
  const std::int64_t run =
      add_task("Plan the week", 1000, R"({"kind":"daily","hour":9,"minute":0,"zone":"Asia/Tokyo"})");

  ASSERT_TRUE(pass());
  join();

  // Read back through the store, so the expected sections follow its own formatting instead of a
  // copy of it here.
  const auto books = memory::read(companion->dir(), "mochi");
  ASSERT_TRUE(books) << books.error();
  // Guards the comparison below: with empty books it would pass even if the request carried no
  // memory at all.
  ASSERT_FALSE(books->user_text().empty());
  ASSERT_FALSE(books->notes_text().empty());
  const auto persona = persona::get(companion->dir(), "mochi", "a small cat");
  ASSERT_TRUE(persona) << persona.error();
  Value actions = Value::array();
  for (const pet_action::Choice& choice : pet_action::choices(data.path(), "mochi")) actions.push_back(to_json(choice));

  const auto chats = received("chat");
  ASSERT_EQ(chats.size(), 1u);
  const Value expected{
      {"token", token(run)},
      {"scheduled", true},
      {"taskZone", "Asia/Tokyo"},
      {"topic", newest_topic()},
      {"text", "Plan the week"},
      {"webUrls", Value::array()},
      {"libraryEnabled", true},
      {"mcpServers", {{{"name", "cards"}, {"url", "http://127.0.0.1:9/"}}}},
      {"pet", {{"displayName", "Mochi"}, {"description", "a small cat"}, {"personality", *persona}}},
      {"petActions", actions},
      {"sections", {{"profile", "Sam, a baker"},
                    {"user", books->user_text()},
                    {"notes", books->notes_text()},
                    {"catalog", "1. recipes.pdf"}}},
  };
  // The whole request is compared, so a field added to it or dropped from it fails here too.
  EXPECT_EQ(chats[0], expected);
  EXPECT_EQ(run_row(run), "done|You said: Plan the week");
}

TEST_F(TasksTest, MemoryOffSendsTheProfileOnly) {
  testing::write_file(companion->dir() / memory::books::kFile,
                      R"({"user":["Likes green tea"],"notes":["Asked about tea twice"],"profile":"Sam, a baker"})");
  start_brain(Value::object(), /*memory=*/false);
  add_task("Plan the week", 1000);

  ASSERT_TRUE(pass());
  join();

  const auto chats = received("chat");
  ASSERT_EQ(chats.size(), 1u);
  // `user` and `notes` are empty although the file has an entry for each, because memory is off.
  // `catalog` is empty for another reason: this test sets none, so the base `Offers` answers.
  EXPECT_EQ(chats[0]["sections"],
            (Value{{"profile", "Sam, a baker"}, {"user", ""}, {"notes", ""}, {"catalog", ""}}));
}

TEST_F(TasksTest, TaskZoneIsTheRulesFixedZoneOnly) {
  struct Case {
    const char* rule;
    Value zone;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"daily","hour":9,"minute":0,"zone":null})", nullptr},
      {R"({"kind":"daily","hour":9,"minute":0,"zone":"local"})", nullptr},
      {R"({"kind":"weekly","weekdays":[1],"hour":8,"minute":30,"zone":"Europe/Paris"})", "Europe/Paris"},
      {R"({"kind":"once","at":1767225600000})", nullptr},
  };
  start_brain(Value::object());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].rule);
    // Due times rise by one millisecond per case, 1000, 1001 and so on, and each run ends before
    // the next is queued.
    add_task("task " + std::to_string(i), 1000 + static_cast<std::int64_t>(i), cases[i].rule);
    ASSERT_TRUE(pass());
    join();
    const auto chats = received("chat");
    // One brain serves all the cases and its list of chats keeps growing, so case `i` is found at
    // index `i`.
    ASSERT_EQ(chats.size(), i + 1);
    EXPECT_EQ(chats[i]["taskZone"], cases[i].zone);
  }
}

TEST_F(TasksTest, RunsGoOneAtATimeByDueTime) {
  start_brain({{"chat#1", {{{"pause", true}}, {{"result", {{"text", "first"}}}}}}});
  // Queued first but due second, so an order by row id would fail the checks below.
  const std::int64_t later = add_task("later", 2000);
  const std::int64_t sooner = add_task("sooner", 1000);

  ASSERT_TRUE(pass());
  // Makes sure the first run is really at the brain, held by its pause, when the second pass
  // comes.
  wait_chats(1);
  ASSERT_TRUE(pass());  // the first run is under way: nothing more starts
  EXPECT_EQ(run_row(sooner), "running|");
  EXPECT_EQ(run_row(later), "queued|");
  resume(sooner);
  join();
  EXPECT_EQ(run_row(sooner), "done|first");
  // The end of a run does not start the next one by itself; that takes another pass.
  EXPECT_EQ(run_row(later), "queued|");

  ASSERT_TRUE(pass());
  join();
  EXPECT_EQ(run_row(later), "done|You said: later");
  const auto chats = received("chat");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0]["text"], "sooner");
  EXPECT_EQ(chats[1]["text"], "later");
}

TEST_F(TasksTest, AnswerWithoutTextFailsWithNoResult) {
  // Blank text, a number as text, no text and an answer that is no object. The first three carry a
  // pet action as well, which must be dropped along with the answer.
  const std::vector<Value> answers = {
      {{"text", " \n\t "}, {"petAction", {{"action", "wave"}}}},
      {{"text", 42}, {"petAction", {{"action", "wave"}}}},
      {{"petAction", {{"action", "wave"}}}},
      "just a text",
  };
  Value steps = Value::object();
  for (std::size_t i = 0; i < answers.size(); ++i) steps[fmt::format("chat#{}", i + 1)] = {{{"result", answers[i]}}};
  start_brain(steps);
  const std::string no_result = locale::t("host.taskNoResult");
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(answers[i].dump());
    const std::int64_t run = add_task("task " + std::to_string(i), 1000 + static_cast<std::int64_t>(i));
    ASSERT_TRUE(pass());
    join();
    // This text stands alone, without the wrapping that `failed` gives to errors.
    EXPECT_EQ(run_row(run), "failed|" + no_result);
    EXPECT_EQ(action_of(run), "");
    EXPECT_EQ(newest_turn(), "task " + std::to_string(i) + "|" + no_result + "|1");
  }
}

TEST_F(TasksTest, DeliveryFollowsTheOriginTopicAndMovesOnWhenItIsDeleted) {
  start_brain(Value::object());
  auto first_turn = history::begin_topic_turn(companion->dir(), clock, "mochi", "hello", clock.now_ms(),
                                              history::TopicChoice::fresh(), nullptr);
  ASSERT_TRUE(first_turn) << first_turn.error();
  const std::int64_t gone_topic = newest_topic();
  auto second_turn = history::begin_topic_turn(companion->dir(), clock, "mochi", "hi again", clock.now_ms(),
                                               history::TopicChoice::fresh(), nullptr);
  ASSERT_TRUE(second_turn) << second_turn.error();
  const std::int64_t kept_topic = newest_topic();

  const std::int64_t run = add_task("water the plants", 1000);
  const std::int64_t sibling = add_task("feed the cat", 5000);
  const std::int64_t elsewhere = add_task("call mum", 6000);
  {
    auto db = reminders::db(companion->dir());
    ASSERT_TRUE(db);
    // The first two reminders point to the topic about to be deleted, and the third to the one
    // that stays.
    db->exec(fmt::format("INSERT INTO task_origins(reminder,topic) VALUES({},{}),({},{}),({},{})", reminder_of(run),
                         gone_topic, reminder_of(sibling), gone_topic, reminder_of(elsewhere), kept_topic));
  }
  const std::vector<std::int64_t> linked{reminder_of(run), reminder_of(sibling)};
  // With `false` the linked reminders outlive their topic: their queued runs are still carried out
  // below.
  ASSERT_TRUE(topics::delete_with_tasks(companion->dir(), gone_topic, false, linked));

  ASSERT_TRUE(pass());
  join();
  const std::int64_t new_topic = newest_topic();
  EXPECT_NE(new_topic, gone_topic);
  EXPECT_NE(new_topic, kept_topic);
  EXPECT_EQ(newest_turn(), "water the plants|You said: water the plants|1");
  const std::string origins =
      fmt::format("SELECT group_concat(topic) FROM (SELECT topic FROM task_origins WHERE reminder IN ({},{},{}) "
                  "ORDER BY reminder)",
                  reminder_of(run), reminder_of(sibling), reminder_of(elsewhere));
  // One run moves both reminders of the deleted topic to the new one, though the sibling's own run
  // is still waiting. The third keeps its topic.
  EXPECT_EQ(tasks_value(origins), fmt::format("{},{},{}", new_topic, new_topic, kept_topic));

  // A topic still there takes the run's turn itself, its state unchanged.
  const std::string state_before = history_value(fmt::format("SELECT closed FROM sessions WHERE id={}", kept_topic));
  // Two passes are needed: the sibling is due at 5000 and goes before the run due at 6000.
  ASSERT_TRUE(pass());
  join();
  ASSERT_TRUE(pass());
  join();
  EXPECT_EQ(run_row(elsewhere), "done|You said: call mum");
  EXPECT_EQ(newest_topic(), kept_topic);
  EXPECT_EQ(history_value(fmt::format("SELECT closed FROM sessions WHERE id={}", kept_topic)), state_before);
  EXPECT_EQ(tasks_value(origins), fmt::format("{},{},{}", new_topic, new_topic, kept_topic));
}

TEST_F(TasksTest, BrainThatNeverAnswersFailsTheRunAtTheLimitAndTheQueueMovesOn) {
  start_brain({{"chat#1", {{{"hang", true}}}}});
  const std::int64_t stuck = add_task("stuck", 1000);
  const std::int64_t next = add_task("next", 2000);

  ASSERT_TRUE(pass());
  // The request must be out before the clock moves; a run that set its limit only after the jump
  // would go on waiting.
  wait_chats(1);
  // One millisecond past the limit. The clock is moved by hand, so the test does not wait out the
  // real time.
  clock.advance(kTaskLimit + std::chrono::milliseconds(1));
  join();
  EXPECT_EQ(run_row(stuck), "failed|" + failed("timeout"));
  EXPECT_EQ(newest_turn(), "stuck|" + failed("timeout") + "|1");

  ASSERT_TRUE(pass());
  join();
  EXPECT_EQ(run_row(next), "done|You said: next");
}

// One way for a run to fail, with the error text expected in its row and whether the history gets
// a turn for it.
struct Failure {
  const char* name;
  std::optional<Value> steps;  // none: the companion is off
  bool pet_exists;
  std::string error;           // "": the pet reader's
  bool turn_stored;
};

class FailureTest : public TasksTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailureTest, BecomesTheRunsText) {
  const Failure& c = GetParam();
  // Without steps the companion is never enabled, which leads to the "disabled" error.
  if (c.steps) start_brain(*c.steps);
  // Removed after the brain has started, so the missing pet is the only thing wrong when the run
  // begins.
  if (!c.pet_exists) std::filesystem::remove_all(data.path() / "pets" / "mochi");
  const auto pet = library::read_pet(data.path(), "mochi");
  // The pet reader is asked for its own message, so no wording is repeated here. If the pet can
  // still be read, the placeholder text matches no result and the test fails.
  const std::string error = c.error.empty() ? (pet ? std::string("the pet is there") : pet.error()) : c.error;
  const std::int64_t run = add_task("Make tea", 1000);

  ASSERT_TRUE(pass());
  join();
  EXPECT_EQ(run_row(run), "failed|" + failed(error));
  EXPECT_EQ(action_of(run), "");
  // A missing pet ends the run before any turn is stored; a crash or a companion that is off still
  // leaves one with the error as its answer.
  EXPECT_EQ(turns(), c.turn_stored ? 1 : 0);
  if (c.turn_stored) {
    EXPECT_EQ(newest_turn(), "Make tea|" + failed(error) + "|1");
  }
  EXPECT_TRUE(alarm_rang());
  EXPECT_FALSE(runs->any());
  EXPECT_FALSE(companion->host()->has_token(token(run)));
}

INSTANTIATE_TEST_SUITE_P(Tasks, FailureTest,
                         ::testing::Values(
                             Failure{"BrainCrashes", Value{{"chat", {{{"exit", 3}}}}}, true, "crash", true},
                             Failure{"CompanionOff", std::nullopt, true, "disabled", true},
                             Failure{"PetDeleted", Value::object(), false, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TasksTest, OutcomeThatCannotBeStoredStillEndsTheRun) {
  // "chat" without a number answers all three runs of this test alike.
  start_brain({{"chat", {{{"result", {{"text", "Tea is ready."}, {"petAction", {{"action", "wave"}}}}}}}}});
  auto db = reminders::db(companion->dir());
  ASSERT_TRUE(db);

  // The run's outcome is refused: it is marked failed with its text by the plain update.
  db->exec("CREATE TRIGGER refuse_done BEFORE UPDATE OF status ON task_runs WHEN NEW.status='done' "
           "BEGIN SELECT RAISE(ABORT,'refused'); END");
  const std::int64_t refused = add_task("Make tea", 1000);
  ASSERT_TRUE(pass());
  join();
  // The trigger refuses only "done", so the plain update to "failed" gets through and the answer's
  // text is kept. The pet action is not.
  EXPECT_EQ(run_row(refused), "failed|Tea is ready.");
  EXPECT_EQ(action_of(refused), "");
  EXPECT_FALSE(runs->any());
  db->exec("DROP TRIGGER refuse_done");

  // Every update of its status is refused: the row stays "running" without an owner, and the next pass
  // marks it interrupted instead of waiting on it for ever.
  db->exec("CREATE TRIGGER refuse_end BEFORE UPDATE OF status ON task_runs WHEN NEW.status<>'running' "
           "BEGIN SELECT RAISE(ABORT,'refused'); END");
  const std::int64_t stuck = add_task("Bake bread", 2000);
  ASSERT_TRUE(pass());
  join();
  EXPECT_EQ(run_row(stuck), "running|");
  // With nothing listed here, the next pass can tell that the "running" row belongs to no live
  // run.
  EXPECT_FALSE(runs->any());
  EXPECT_TRUE(alarm_rang());
  // Dropped before the next pass, whose update of the stuck row to "failed" would otherwise be
  // refused as well.
  db->exec("DROP TRIGGER refuse_end");

  const std::int64_t next = add_task("Sweep", 3000);
  ASSERT_TRUE(pass());
  join();
  // A single pass does both: it closes the ownerless row and starts the run behind it.
  EXPECT_EQ(run_row(stuck), "failed|" + locale::t("host.taskInterrupted"));
  EXPECT_EQ(run_row(next), "done|Tea is ready.");
  EXPECT_EQ(action_of(next), "wave");
}

TEST_F(TasksTest, RunWhoseThreadCannotStartIsQueuedAgain) {
  start_brain(Value::object());
  const std::int64_t run = add_task("Make tea", 1000);

  refuse_threads = true;
  EXPECT_EQ(pass(), fail("failed to spawn thread"));
  // The run had been claimed by then, so it has to be put back; left as "running" it would have no
  // thread to end it.
  EXPECT_EQ(run_row(run), "queued|");
  EXPECT_FALSE(runs->any());
  EXPECT_TRUE(received("chat").empty());

  refuse_threads = false;
  // The same row is claimed again, with nothing queued anew.
  ASSERT_TRUE(pass());
  join();
  EXPECT_EQ(run_row(run), "done|You said: Make tea");
}

TEST_F(TasksTest, ReminderDeletedMidRunHoldsTheQueueUntilTheRunEnds) {
  const Value answer{{"text", "done anyway"}, {"petAction", {{"action", "wave"}}}};
  start_brain({{"chat#1", {{{"pause", true}}, {{"result", answer}}}}});
  const std::int64_t cut = add_task("cut off", 1000);
  const std::int64_t next = add_task("next", 2000);

  ASSERT_TRUE(pass());
  wait_chats(1);
  {
    auto db = reminders::db(companion->dir());
    ASSERT_TRUE(db);
    // `reminder_of` reads the run's row while the statement is being put together, before the
    // delete takes that row away.
    db->exec(fmt::format("DELETE FROM reminders WHERE id={}", reminder_of(cut)));
  }
  EXPECT_EQ(run_row(cut), "");
  // No row says "running" any more, yet this pass starts nothing, because the run is still at the
  // brain.
  ASSERT_TRUE(pass());
  EXPECT_EQ(run_row(next), "queued|");
  EXPECT_EQ(received("chat").size(), 1u);

  resume(cut);
  join();
  EXPECT_EQ(run_row(cut), "");
  // The late answer must not leave an action for a run that no longer exists.
  EXPECT_EQ(tasks_value("SELECT count(*) FROM task_actions"), "0");
  EXPECT_EQ(run_row(next), "queued|");

  ASSERT_TRUE(pass());
  join();
  EXPECT_EQ(run_row(next), "done|You said: next");
}

}  // namespace
}  // namespace quimbly::scheduled
