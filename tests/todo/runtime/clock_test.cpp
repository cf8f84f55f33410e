// The to-do clock, pass by pass on the test clock, over a real `todos.sqlite3` and the in-process
// desktop: what a pass announces and to whom, how long it then waits, and that nothing is said twice or
// lost (an announcement that fails, a restart). Then the clock's own thread, woken by a change.
#include "todo/runtime/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app.h"
#include "platform/sim/services.h"
#include "testing/page_events.h"
#include "todo/local.h"
#include "todo/runtime/todos.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::todo {
namespace {

using namespace std::chrono_literals;

class TodoClock : public testing::EnglishTest {
 protected:
  // The bubble, the focus timer and the voice as the test sets them, noting what reaches them.
  class Noted final : public Surroundings {
   public:
    explicit Noted(TodoClock& test) : test_(test) {}
    Status show(const json::Value& payload, bool focus) const override {
      EXPECT_FALSE(focus);
      if (test_.show_fails) return fail("no bubble");
      test_.shown.push_back(payload);
      return ok();
    }
    bool holds_reminders() const override { return test_.holds; }
    bool active() const override { return test_.active; }
    void speak(std::string_view text) const override { test_.spoken.emplace_back(text); }

   private:
    TodoClock& test_;
  };

  void SetUp() override {
    EnglishTest::SetUp();
    ASSERT_TRUE(use_zone("UTC"));
    ASSERT_TRUE(desktop.shell.create_window({.label = "pet", .url = "pet.html", .title = "pet", .size = {100, 100}}));
    todos = std::make_shared<Todos>(data.path(), std::make_shared<Noted>(*this));
    ASSERT_TRUE(app.manage(todos));
  }

  // A to-do of today (2026-01-01, UTC) with its alert at `time`, added `at` now.
  std::int64_t add(const std::string& title, const std::string& time) {
    auto db = store::open(data.path());
    EXPECT_TRUE(db) << db.error();
    auto added = store::add(*db, {title, "2026-01-01", time, std::nullopt}, "app", std::nullopt, now(clock));
    EXPECT_TRUE(added) << added.error();
    return added ? added->id : 0;
  }

  std::int64_t pass() { return clock::pass(app.clock(), app.shell(), *todos, state); }

  // The events of `name` sent since the last look, with their targets.
  std::vector<std::string> sent(const std::string& name) {
    std::vector<std::string> targets;
    const auto all = desktop.events.all();
    for (std::size_t i = seen; i < all.size(); ++i) {
      if (all[i].event == name) targets.push_back(all[i].target + " " + all[i].payload.dump());
    }
    return targets;
  }
  void forget_sent() { seen = desktop.events.size(); }

  testing::TempDir data;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  quimbly::clock::TestClock clock;  // 2026-01-01T00:00:00Z
  app::App app{desktop.services(), clock, 2};
  std::shared_ptr<Todos> todos;
  clock::State state;
  bool show_fails = false;
  bool holds = false;
  bool active = false;
  std::vector<json::Value> shown;
  std::vector<std::string> spoken;
  std::size_t seen = 0;
};

TEST_F(TodoClock, ADueToDoIsAnnouncedOnceAndTheClockWaitsForTheNextAlert) {
  EXPECT_EQ(pass(), kIdleWait);  // nothing pending
  add("Tea", "00:10");
  add("Post", "00:10");
  add("Walk", "01:00");
  EXPECT_EQ(pass(), kPendingWait);  // alerts pending, the first 10 minutes ahead
  clock.advance(9min + 50s);
  EXPECT_EQ(pass(), 10'000);  // the next pass is at the alert
  EXPECT_TRUE(shown.empty());

  clock.advance(10s);
  forget_sent();
  EXPECT_EQ(pass(), kPendingWait);
  // Two to-dos falling due in one pass are one announcement; the voice says the one due longest (by id
  // among equals).
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (json::Value{{"at", clock.now_ms()}, {"mode", "todo"}, {"todo", "due"}}));
  EXPECT_EQ(sent("companion-motion"), std::vector<std::string>{R"(pet {"kind":"reminder"})"});
  EXPECT_EQ(sent("todos-changed"), std::vector<std::string>{"* null"});
  EXPECT_EQ(spoken, std::vector<std::string>{"Tea"});

  // The next passes find nothing new: nothing shown, moved, spoken or told.
  forget_sent();
  EXPECT_EQ(pass(), kPendingWait);
  clock.advance(1min);
  EXPECT_EQ(pass(), kPendingWait);
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_TRUE(sent("companion-motion").empty());
  EXPECT_TRUE(sent("todos-changed").empty());
  EXPECT_EQ(spoken.size(), 1u);

  auto db = store::open(data.path());
  ASSERT_TRUE(db);
  auto due = store::pending(*db, now(clock).today);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].title, "Tea");
  EXPECT_TRUE((*due)[0].due);
}

TEST_F(TodoClock, AFailedAnnouncementIsMadeAgainAtALaterPass) {
  add("Tea", "00:10");
  clock.advance(10min);
  show_fails = true;
  forget_sent();
  EXPECT_EQ(pass(), kRetryWait);
  EXPECT_TRUE(sent("companion-motion").empty());
  EXPECT_TRUE(sent("todos-changed").empty());
  EXPECT_TRUE(spoken.empty());
  EXPECT_EQ(pass(), kRetryWait);  // still failing: tried again, still not lost

  show_fails = false;
  clock.advance(5s);
  EXPECT_EQ(pass(), kIdleWait);
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(spoken, std::vector<std::string>{"Tea"});
  EXPECT_EQ(pass(), kIdleWait);
  EXPECT_EQ(shown.size(), 1u);
}

// At each start the pet tells what is due, what it told before the start included; while the program
// runs nothing is told twice, even when the clock's connection closes after a failure and opens again.
TEST_F(TodoClock, AStartAnnouncesWhatIsStillDueAndWhatFellDueMeanwhile) {
  add("Tea", "00:10");
  add("Post", "02:00");
  clock.advance(10min);
  pass();
  ASSERT_EQ(shown.size(), 1u);

  // A connection closed after a failed pass and opened at the next one: no start, nothing told again.
  state.db.reset();
  EXPECT_EQ(pass(), kPendingWait);
  EXPECT_EQ(shown.size(), 1u);

  // The program ends and starts again: a new connection and nothing in memory. Tea is still due.
  state = {};
  forget_sent();
  EXPECT_EQ(pass(), kPendingWait);
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(spoken, (std::vector<std::string>{"Tea", "Tea"}));
  EXPECT_EQ(sent("todos-changed"), std::vector<std::string>{"* null"});
  pass();
  EXPECT_EQ(shown.size(), 2u);

  // Two hours later, another start: Tea, still due, and Post, which fell due meanwhile, in one
  // announcement that says the one due longest.
  state = {};
  clock.advance(2h);
  pass();
  EXPECT_EQ(shown.size(), 3u);
  EXPECT_EQ(spoken, (std::vector<std::string>{"Tea", "Tea", "Tea"}));
  pass();
  EXPECT_EQ(shown.size(), 3u);

  // Once answered, a to-do is not told at a start.
  auto db = store::open(data.path());
  ASSERT_TRUE(db);
  auto due = store::pending(*db, now(clock).today);
  ASSERT_TRUE(due);
  std::vector<std::int64_t> ids;
  for (const auto& todo : *due) ids.push_back(todo.id);
  ASSERT_TRUE(store::answer(*db, ids, "done", now(clock)));
  state = {};
  EXPECT_EQ(pass(), kIdleWait);
  EXPECT_EQ(shown.size(), 3u);
}

TEST_F(TodoClock, AToDoThatFallsDueAgainIsAnnouncedAgain) {
  const std::int64_t tea = add("Tea", "00:10");
  clock.advance(10min);
  pass();
  ASSERT_EQ(shown.size(), 1u);
  auto db = store::open(data.path());
  ASSERT_TRUE(db);
  const std::vector<std::int64_t> ids{tea};
  ASSERT_TRUE(store::answer(*db, ids, "snooze10", now(clock)));
  EXPECT_EQ(pass(), kPendingWait);  // no longer due: its snooze is pending
  clock.advance(9min + 59s);
  EXPECT_EQ(pass(), 1'000);
  EXPECT_EQ(shown.size(), 1u);
  clock.advance(1s);
  pass();
  EXPECT_EQ(shown.size(), 2u);
}

TEST_F(TodoClock, WhileTheFocusTimerHoldsRemindersNothingIsAnnouncedUntilItEnds) {
  add("Tea", "00:10");
  clock.advance(10min);
  holds = true;
  forget_sent();
  EXPECT_EQ(pass(), kRetryWait);
  EXPECT_EQ(pass(), kRetryWait);
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(sent("todos-changed").empty());
  // Marked due all the same.
  auto db = store::open(data.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(store::pending(*db, now(clock).today)->size(), 1u);

  holds = false;
  EXPECT_EQ(pass(), kIdleWait);
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(TodoClock, DuringAFocusRoundTheBubbleOpensButThePetNeitherMovesNorSpeaks) {
  add("Tea", "00:10");
  clock.advance(10min);
  active = true;
  forget_sent();
  pass();
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_TRUE(sent("companion-motion").empty());
  EXPECT_TRUE(spoken.empty());
  EXPECT_EQ(sent("todos-changed").size(), 1u);
}

TEST_F(TodoClock, AShowingBubbleIsToldTheToDosAreDueInsteadOfBeingOpenedOnThem) {
  ASSERT_TRUE(desktop.shell.create_window({.label = "bubble", .url = "plain.html", .title = "bubble", .size = {320, 140}}));
  add("Tea", "00:10");
  clock.advance(10min);
  forget_sent();
  pass();
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(sent("todo-due"), std::vector<std::string>{"bubble null"});
  EXPECT_EQ(sent("companion-motion").size(), 1u);
  EXPECT_EQ(spoken, std::vector<std::string>{"Tea"});

  // A hidden bubble is opened on them.
  ASSERT_TRUE(desktop.shell.hide("bubble"));
  add("Post", "00:20");
  clock.advance(10min);
  forget_sent();
  pass();
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_TRUE(sent("todo-due").empty());
}

TEST_F(TodoClock, AStoreThatCannotBeOpenedIsTriedAgainEveryFiveSeconds) {
  testing::write_file(data.path() / "todos.sqlite3", "this is not a database, not at all, not even close to one");
  EXPECT_EQ(pass(), kRetryWait);
  EXPECT_FALSE(state.db.has_value());
}

// A home without to-dos has no store file, and the clock does not make one: the first change does, and
// the next pass opens it.
TEST_F(TodoClock, WithoutAStoreFileThePassMakesNoneAndWaitsItsLongest) {
  EXPECT_EQ(pass(), kIdleWait);
  EXPECT_FALSE(state.db.has_value());
  EXPECT_FALSE(std::filesystem::exists(data.path() / store::kFile));
  add("Tea", "00:10");
  EXPECT_EQ(pass(), kPendingWait);
  EXPECT_TRUE(state.db.has_value());
  clock.advance(10min);
  pass();
  EXPECT_EQ(shown.size(), 1u);
}

// The thread: `setup` starts it, a change wakes it at once, and the App's end stops and joins it.
TEST(TodoClockThread, AChangeWakesTheClockWhichAnnouncesAtTheAlert) {
  ASSERT_TRUE(use_zone("UTC"));
  testing::TempDir data;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  quimbly::clock::TestClock clock;
  std::mutex mutex;
  std::vector<json::Value> shown;
  {
    app::App app{desktop.services(), clock, 2};
    // The bubble, noting what it is opened on.
    class Bubble final : public Surroundings {
     public:
      Bubble(std::mutex& mutex, std::vector<json::Value>& shown) : mutex_(mutex), shown_(shown) {}
      Status show(const json::Value& payload, bool) const override {
        std::lock_guard lock(mutex_);
        shown_.push_back(payload);
        return ok();
      }

     private:
      std::mutex& mutex_;
      std::vector<json::Value>& shown_;
    };
    auto todos = std::make_shared<Todos>(data.path(), std::make_shared<Bubble>(mutex, shown));
    ASSERT_TRUE(setup(desktop.shell, app, todos));
    EXPECT_EQ(setup(desktop.shell, app, todos), Status(fail("to-dos are set up already")));
    ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));  // the first pass is over: nothing pending

    {
      auto db = store::open(data.path());
      ASSERT_TRUE(db);
      ASSERT_TRUE(store::add(*db, {"Tea", "2026-01-01", "00:00", std::nullopt}, "app", std::nullopt,
                             {.local = local, .now = clock.now_ms() - 1, .today = now(clock).today}));
    }
    // The alert is at now: the store is already due when the clock looks, and only `changed` makes it look.
    changed(desktop.shell, *todos);
    testing::eventually([&] {
      std::lock_guard lock(mutex);
      return shown.size() == 1;
    });
  }
  // The App has ended: the thread is joined, and nothing more was shown.
  EXPECT_EQ(shown.size(), 1u);
}

// Alerts are stored as instants; when the computer's zone has changed since, the clock's start moves
// them back to their local day and time.
TEST(TodoClockThread, AtItsStartTheClockRecomputesTheAlertsInTheComputersZone) {
  ASSERT_TRUE(use_zone("UTC"));
  testing::TempDir data;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  quimbly::clock::TestClock clock;  // 2026-01-01T00:00:00Z
  auto berlin = [](when::Day day, when::Time time) { return when::alert_at(*date::locate_zone("Europe/Berlin"), day, time); };
  {
    auto db = store::open(data.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(store::add(*db, {"Tea", "2026-01-01", "10:00", std::nullopt}, "app", std::nullopt,
                           {.local = berlin, .now = clock.now_ms(), .today = now(clock).today}));
    EXPECT_EQ(db->execAndGet("SELECT alert_at FROM todos").getInt64(), clock.now_ms() + 9 * 3'600'000);
  }
  app::App app{desktop.services(), clock, 2};
  ASSERT_TRUE(setup(desktop.shell, app, std::make_shared<Todos>(data.path(), nullptr)));
  ASSERT_TRUE(clock.await_waiters(1, testing::kWaitBound));
  auto db = store::open(data.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->execAndGet("SELECT alert_at FROM todos").getInt64(), clock.now_ms() + 10 * 3'600'000);
}

}  // namespace
}  // namespace quimbly::todo
