// What every user of the reminders database shares: the notices as the pages see them (hidden while
// their task run works, then carrying its answer), their receipts, display names, the task tables'
// mode and queue writes, the deletion of everything of a reminder, the repairs of a run cut off by a
// quit, and the clock's wake-up.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "reminders/alarm.h"
#include "reminders/reminders.h"
#include "reminders/scheduled.h"
#include "schedule/schedule.h"
#include "testing/english.h"
#include "testing/temp_dir.h"

namespace quimbly::reminders {
namespace {

// Each test gets a new fixture object and with it a temporary folder of its own, so no rows carry
// over from one test to the next.
class Notices : public testing::EnglishTest {
 protected:
  // Opens the database of the test's folder and moves the connection out of the result, because
  // SQLite::Database cannot be copied. EXPECT_TRUE is used since an ASSERT macro returns without a
  // value and does not compile in a function that returns one.
  SQLite::Database open() {
    auto database = db(dir.path());
    EXPECT_TRUE(database) << database.error();
    return std::move(*database);
  }
  // Reminder `id` of pet "pimsy" with message "m{id}".
  static void add(SQLite::Database& database, int id) {
    // The doubled braces are fmt's escape, so the stored rule is {}. For id 2 the row gets message
    // m2 and request key k2, which keeps the keys of one test apart.
    database.exec(fmt::format("INSERT INTO reminders(id,pet,message,rule,next_at,request_key) "
                              "VALUES({0},'pimsy','m{0}','{{}}',1000,'k{0}')", id));
  }
  // The table name is joined into the SQL text because a bound parameter cannot stand for a table.
  // The callers pass names written in the tests.
  static std::int64_t count(SQLite::Database& database, const std::string& table) {
    return database.execAndGet("SELECT count(*) FROM " + table).getInt64();
  }

  testing::TempDir dir;
};

TEST_F(Notices, ANoticeWaitsForItsTaskRunAndThenShowsItsAnswerAndAction) {
  auto database = open();
  add(database, 1);
  add(database, 2);
  add(database, 3);
  // Notice 10 and run 7 share reminder 1 and due 500, so that run governs the notice. Notice 11
  // has no run at all, and run 8 belongs to due 100 while notice 12 is due at 500, so both of
  // these show from the start.
  database.exec(
      "INSERT INTO pending(id,reminder,due,missed,revision) VALUES (10,1,500,0,1),(11,2,400,1,3),(12,3,500,0,1);"
      "INSERT INTO task_runs(id,reminder,due,instruction,pet,mode,status) VALUES (7,1,500,'m1','pimsy','agent','queued');"
      // A run of another occurrence does not hide the notice of this one.
      "INSERT INTO task_runs(id,reminder,due,instruction,pet,mode,status,result) VALUES (8,3,100,'m3','pimsy','agent','done','old');");
  const Notice second{.id = 11, .revision = 3, .reminder = 2, .pet = "pimsy", .message = "m2", .due = 400, .missed = true};
  const Notice third{.id = 12, .revision = 1, .reminder = 3, .pet = "pimsy", .message = "m3", .due = 500};
  struct Case {
    std::string name;
    std::string status;
    std::vector<Notice> expected;
  };
  // The expected order is by due time: 400 comes first, then the two notices due at 500, with 10
  // before 12. Once shown, notice 10 carries the run's result in place of its own message m1, for
  // a failed run as well as for a done one.
  const std::vector<Case> cases = {
      {"queued", "queued", {second, third}},
      {"running", "running", {second, third}},
      {"done", "done",
       {second, {.id = 10, .revision = 1, .reminder = 1, .pet = "pimsy", .message = "the answer", .due = 500,
                 .action = "wave"}, third}},
      {"failed", "failed",
       {second, {.id = 10, .revision = 1, .reminder = 1, .pet = "pimsy", .message = "the answer", .due = 500,
                 .action = "wave"}, third}},
  };
  // The answer and the action are stored before the first case. The queued and running cases
  // therefore prove that the status hides the notice, not the lack of a result.
  database.exec("UPDATE task_runs SET result='the answer' WHERE id=7; INSERT INTO task_actions VALUES (7,'wave')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    database.exec("UPDATE task_runs SET status='" + c.status + "' WHERE id=7");
    auto notices = pending(database);
    ASSERT_TRUE(notices) << notices.error();
    EXPECT_EQ(*notices, c.expected);
  }
  // The pages' form leaves the action out.
  EXPECT_EQ(json::write(third).dump(),
            R"({"id":12,"revision":1,"reminder":3,"pet":"pimsy","message":"m3","due":500,"missed":false})");
}

TEST_F(Notices, AReceiptIsAnObjectOrAPair) {
  struct Case {
    std::string text;
    Result<Receipt> expected;
  };
  // The columns count from 1 and point at where reading stopped: 9 is the closing brace of the
  // first failing text, 29 the closing quote of the second "id", 25 the last digit of 2.5. Unknown
  // fields such as "seen" are ignored, and a pair is read as id, then revision.
  const std::vector<Case> cases = {
      {R"({"id": 4, "revision": 2})", Receipt{4, 2}},
      {R"({"revision": 2, "id": 4, "seen": true})", Receipt{4, 2}},
      {"[4, 2]", Receipt{4, 2}},
      {R"({"id": 4})", fail("missing field `revision` at line 1 column 9")},
      {R"({"id": 4, "revision": 2, "id": 5})", fail("duplicate field `id` at line 1 column 29")},
      {R"({"id": 4, "revision": 2.5})", fail("invalid type: floating point `2.5`, expected i64 at line 1 column 25")},
      {"[4]", fail("invalid length 1, expected struct Receipt with 2 elements at line 1 column 3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = json::read_text<Receipt>(c.text);
    EXPECT_EQ(read, c.expected) << (read ? "a receipt" : read.error());
  }
}

TEST_F(Notices, ANameIsStoredTrimmedAndABlankOneChangesNothing) {
  auto database = open();
  add(database, 1);
  ASSERT_TRUE(save_name(database, 1, std::nullopt));
  EXPECT_EQ(count(database, "reminder_names"), 0);
  // U+3000 is the ideographic space, so trimming has to cover more than ASCII white space.
  ASSERT_TRUE(save_name(database, 1, "  Plants\u3000"));
  // Nothing but white space is left of this name, so the stored "Plants" must survive the call.
  ASSERT_TRUE(save_name(database, 1, " \t"));
  EXPECT_EQ(database.execAndGet("SELECT name FROM reminder_names WHERE reminder=1").getString(), "Plants");
  ASSERT_TRUE(save_name(database, 1, "Water"));
  EXPECT_EQ(database.execAndGet("SELECT name FROM reminder_names WHERE reminder=1").getString(), "Water");
}

TEST_F(Notices, OnlyAnAgentReminderQueuesOneRunPerOccurrence) {
  auto database = open();
  add(database, 1);
  add(database, 2);
  // Modes are matched exactly: a capital letter or an empty text is refused like an unknown word.
  for (const char* bad : {"Agent", "research", ""}) {
    EXPECT_EQ(scheduled::mode(database, 1, bad), fail("无效任务类型")) << bad;
  }
  // A refused mode leaves no row behind, which is also what the next check needs: reminder 1 still
  // has no mode there.
  EXPECT_EQ(count(database, "task_modes"), 0);
  // Without a mode row a reminder counts as notify.
  EXPECT_EQ(scheduled::enqueue(database, 1, 500), 0);
  ASSERT_TRUE(scheduled::mode(database, 1, "agent"));
  // The return value is the number of runs added. Reminder and due time together mark an
  // occurrence, so 500 gives 1 and then 0, while 600 is a new occurrence and gives 1 again.
  EXPECT_EQ(scheduled::enqueue(database, 1, 500), 1);
  EXPECT_EQ(scheduled::enqueue(database, 1, 500), 0);
  EXPECT_EQ(scheduled::enqueue(database, 1, 600), 1);
  ASSERT_TRUE(scheduled::mode(database, 2, "agent"));
  // The second call replaces the mode set just before, so the reminder no longer queues anything.
  ASSERT_TRUE(scheduled::mode(database, 2, "notify"));
  EXPECT_EQ(scheduled::enqueue(database, 2, 500), 0);
  // An unknown reminder is not an error here; it simply adds no run.
  EXPECT_EQ(scheduled::enqueue(database, 99, 500), 0);
  SQLite::Statement runs(database, "SELECT reminder,due,instruction,pet,mode,status FROM task_runs ORDER BY id");
  std::vector<std::string> rows;
  while (runs.executeStep()) {
    rows.push_back(fmt::format("{} {} {} {} {} {}", runs.getColumn(0).getInt64(), runs.getColumn(1).getInt64(),
                               runs.getColumn(2).getString(), runs.getColumn(3).getString(),
                               runs.getColumn(4).getString(), runs.getColumn(5).getString()));
  }
  // The instruction and the pet of a run come from the reminder's own row, and a new run starts as
  // queued.
  EXPECT_EQ(rows, (std::vector<std::string>{"1 500 m1 pimsy agent queued", "1 600 m1 pimsy agent queued"}));
}

TEST_F(Notices, DeletingAReminderDeletesEverythingOfIt) {
  auto database = open();
  add(database, 1);
  add(database, 2);
  // Each run gets the id of its reminder, so the action row, which is keyed by run, can use the
  // same number.
  for (int id : {1, 2}) {
    database.exec(fmt::format(
        "INSERT INTO reminder_names VALUES ({0},'n');INSERT INTO pending(reminder,due,missed) VALUES ({0},1,0);"
        "INSERT INTO task_origins VALUES ({0},5);INSERT INTO task_modes VALUES ({0},'agent');"
        "INSERT INTO task_runs(id,reminder,due,instruction,pet,mode) VALUES ({0},{0},1,'m','p','agent');"
        "INSERT INTO task_actions VALUES ({0},'wave');",
        id));
  }
  // Only the reminders row is deleted by hand; the schema has to take the rows of the other six
  // tables with it.
  database.exec("DELETE FROM reminders WHERE id=1");
  for (const char* table : {"reminder_names", "pending", "task_origins", "task_modes", "task_runs", "task_actions"}) {
    // Each table held two rows. One left means that the rows of reminder 1 went and those of
    // reminder 2 stayed.
    EXPECT_EQ(count(database, table), 1) << table;
  }
}

TEST_F(Notices, TheRepairFailsRunsCutOffByAQuitAndRenamesTheOldMode) {
  {
    // The inner block closes this connection before the repair opens the same file by its path.
    auto database = open();
    for (int id : {1, 2, 3}) add(database, id);
    database.exec(
        "INSERT INTO task_modes VALUES (1,'research'),(2,'agent'),(3,'notify');"
        "INSERT INTO task_runs(id,reminder,due,instruction,pet,mode,status,result) VALUES"
        " (1,1,1,'m','p','agent','running',NULL),(2,2,1,'m','p','agent','queued',NULL),"
        " (3,2,2,'m','p','agent','done','fine');");
  }
  ASSERT_TRUE(repair(dir.path()));
  auto database = open();
  // The subquery sorts by reminder first, so the joined text lists the modes of reminders 1, 2 and
  // 3 in that order.
  EXPECT_EQ(database.execAndGet("SELECT group_concat(mode,' ') FROM (SELECT mode FROM task_modes ORDER BY reminder)")
                .getString(),
            "agent agent notify");
  // The dash makes a NULL result visible, since getString() would give an empty text for it.
  SQLite::Statement runs(database, "SELECT status,coalesce(result,'-') FROM task_runs ORDER BY id");
  std::vector<std::string> rows;
  while (runs.executeStep()) rows.push_back(runs.getColumn(0).getString() + ": " + runs.getColumn(1).getString());
  // Only the run found running is failed. A queued run has not started, so it keeps its place, and
  // a finished one keeps its result.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "failed: The last run was interrupted when Quimbly quit. Click Run now to try again.",
                      "queued: -", "done: fine"}));
}

TEST_F(Notices, TheRepairOfAMissingFileMakesIt) {
  ASSERT_TRUE(repair(dir.path()));
  auto database = open();
  EXPECT_EQ(count(database, "task_runs"), 0);
}

// Whatever the machine says, the answer is a zone the rules can plan in, or the text that says why not.
TEST_F(Notices, TheComputersZoneIsADatabaseNameOrSaysItCannotBeRead) {
  // The outcome depends on the machine that runs the test, so both branches are valid and each has
  // its own check.
  const Result<std::string> zone = local_zone();
  if (zone) {
    EXPECT_NE(schedule::find_zone(*zone), nullptr) << *zone;
  } else {
    EXPECT_EQ(zone.error(), "Can't read this computer's time zone");
  }
}

TEST(Alarm, RingsOnlyARunningClockAndEachRingIsOneSignal) {
  clock::TestClock clock;
  Alarm alarm;
  alarm.changed();  // no clock: nothing happens
  auto channel = std::make_shared<Channel>();
  // A deadline of now makes the call return at once, with nullopt when no signal is waiting.
  EXPECT_EQ(channel->receive_until(clock, clock.now_ms()), std::nullopt);
  alarm.connect(channel);
  alarm.changed();
  alarm.changed();
  // Two rings give two signals; they are not merged into one, and the third read finds the channel
  // empty.
  EXPECT_EQ(channel->receive_until(clock, clock.now_ms()), Signal::changed);
  EXPECT_EQ(channel->receive_until(clock, clock.now_ms()), Signal::changed);
  EXPECT_EQ(channel->receive_until(clock, clock.now_ms()), std::nullopt);
  // Disconnecting hands back the channel that was connected. Later rings no longer reach it, and a
  // second disconnect has nothing to return but null.
  EXPECT_EQ(alarm.disconnect(), channel);
  alarm.changed();
  EXPECT_EQ(channel->receive_until(clock, clock.now_ms()), std::nullopt);
  EXPECT_EQ(alarm.disconnect(), nullptr);
}

}  // namespace
}  // namespace quimbly::reminders
