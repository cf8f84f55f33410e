// The reminder operations on a real database: creation once per request key, with its checks, name,
// mode, origin and zone; edits and what they drop; the four actions; acknowledgements and snoozes
// guarded by the notice's revision.
#include "reminders/operations.h"

#include <gtest/gtest.h>

#include "reminders/scheduled.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "times.h"

namespace quimbly::reminders {
namespace {

// 2026-01-01T00:00:00Z; 08:00 in Shanghai.
constexpr std::int64_t kNow = 1'767'225'600'000;

// Takes a piece of text rather than a char because one character may be several bytes: "提"
// repeated 1000 times is 1000 characters but 3000 bytes in UTF-8.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The computer's zone as the test sets it; a blank one cannot be read.
struct OperationZone final : ZoneSource {
  explicit OperationZone(const std::string& name) : name(name) {}
  Result<std::string> zone() const override {
    if (name.empty()) return fail("host.noZone!");
    return name;
  }
  // A reference, not a copy: when a test assigns a new zone to the fixture's string, the next call
  // of zone() sees it. The string must therefore outlive this object.
  const std::string& name;
};

class Operations : public testing::EnglishTest {
 protected:
  // Time and zone are passed in, so results are exact and do not depend on the machine. A test
  // moves time by giving another ms, as in now(kNow + 5).
  Now now(std::int64_t ms = kNow) const { return {.ms = ms, .zone = computer_zone}; }
  // A valid request that tests change in one point. Its rule repeats every 60 seconds, so it needs
  // no zone and first falls due at kNow + 60000.
  Creation creation(std::string message = "drink water", std::string key = "t:1") const {
    return {.pet = "pimsy",
            .message = std::move(message),
            .rule = rule(R"({"kind":"interval","seconds":60})"),
            .request_key = std::move(key),
            .mode = "notify"};
  }
  // Returns the id from the JSON answer. After a failure it records the error and returns 0, so
  // the test goes on to its other checks.
  std::int64_t create(Creation made) {
    auto answer = create_mode(dir.path(), made, now());
    EXPECT_TRUE(answer) << answer.error();
    return answer ? (*answer)["id"].get<std::int64_t>() : 0;
  }
  SQLite::Database open() {
    auto database = db(dir.path());
    EXPECT_TRUE(database) << database.error();
    return std::move(*database);
  }
  // One value of the database, as text ("∅" for null).
  std::string value(const std::string& query) {
    // A new connection for each query shows what the operation has really committed to the file.
    // Only the first column of the first row is read.
    auto database = open();
    SQLite::Statement statement(database, query);
    if (!statement.executeStep()) return "no row";
    return statement.getColumn(0).isNull() ? "∅" : statement.getColumn(0).getString();
  }

  testing::TempDir dir;
  // Must stay declared before computer_zone: members are initialised in order of declaration, and
  // computer_zone keeps a reference to this string.
  std::string zone = "Asia/Shanghai";
  const OperationZone computer_zone{zone};
};

TEST_F(Operations, ARequestKeyUsedTwiceCreatesOneReminderOfThatPet) {
  const json::Value first = *create_mode(dir.path(), creation(), now());
  // kNow is 1767225600000 and the interval adds 60000 ms.
  EXPECT_EQ(first, json::parse(R"({"id": 1, "nextAt": 1767225660000})").value());
  // Answered as the first call was, even after the reminder has changed.
  ASSERT_TRUE(patch(dir.path(), 1, {.message = "tea"}, now()));
  // Pet and key match the first request while message and time differ. The answer still has id 1
  // and the first nextAt, and no second row appears.
  auto again = create_mode(dir.path(), creation("something else"), now(kNow + 5));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, first);
  EXPECT_EQ(value("SELECT count(*) FROM reminders"), "1");
  // Once it has fallen due for good, the repeated call says so.
  open().exec("UPDATE reminders SET next_at=NULL");
  // The answer follows the row as it is now, not a saved copy of the first answer, so a cleared
  // next_at comes back as null.
  EXPECT_EQ((*create_mode(dir.path(), creation(), now()))["nextAt"], nullptr);
  // The same key of another pet is another request.
  Creation other = creation();
  // Keys are told apart by pet, so "t:1" of moss does not meet "t:1" of pimsy and a second row
  // with id 2 is made.
  other.pet = "moss";
  EXPECT_EQ(create(other), 2);
}

TEST_F(Operations, CreationChecksTheMessageTheZoneTheRuleAndTheModeAndWritesNothingOnFailure) {
  struct Case {
    std::string name;
    Creation made;
    std::string zone = "Asia/Shanghai";
    std::string error;  // empty: created
  };
  // Each case is the valid creation with one change, so a refusal can come only from that change
  // or from the case's zone.
  const auto with = [&](auto change) {
    Creation made = creation();
    change(made);
    return made;
  };
  // Length is counted in characters after trimming: the first case has 1000 of them, with spaces
  // and a newline around them that do not count. In the overflow case 9223372036854775 seconds are
  // 9223372036854775000 ms, which still fits in 64 bits with 807 to spare, but adding kNow does
  // not.
  const std::vector<Case> cases = {
      {"1000 characters", with([](Creation& c) { c.message = "  " + repeat("提", 1000) + "\n"; })},
      {"1001 characters", with([](Creation& c) { c.message = repeat("x", 1001); }), "Asia/Shanghai",
       "A reminder must be 1 to 1000 characters"},
      {"only white space", with([](Creation& c) { c.message = " \u3000\t"; }), "Asia/Shanghai",
       "A reminder must be 1 to 1000 characters"},
      {"a local daily rule without the zone",
       with([](Creation& c) { c.rule = rule(R"({"kind":"daily","hour":9,"minute":0})"); }), "", "host.noZone!"},
      // Rules that do not follow the computer's zone never read it.
      {"an interval rule without the zone", creation(), ""},
      {"a daily rule of its own zone without the zone",
       with([](Creation& c) { c.rule = rule(R"({"kind":"daily","hour":9,"minute":0,"zone":"Europe/Paris"})"); }), ""},
      {"a time in the past",
       with([](Creation& c) { c.rule = rule(R"({"kind":"once","at":"2025-12-31T23:59:59Z"})"); }), "Asia/Shanghai",
       "The reminder time must be in the future"},
      {"an overflowing interval",
       with([](Creation& c) { c.rule = rule(R"({"kind":"interval","seconds":9223372036854775})"); }), "Asia/Shanghai",
       "The reminder time is out of range"},
      {"an unknown mode", with([](Creation& c) { c.mode = "research"; }), "Asia/Shanghai", "无效任务类型"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps the row counts to this case alone. In a shared one the repeated key
    // "t:1" would find the reminder of an earlier case.
    testing::TempDir folder;
    // Changes the string that computer_zone refers to, so it has to come before the call that
    // reads the zone.
    zone = c.zone;
    auto answer = create_mode(folder.path(), c.made, now());
    auto database = db(folder.path());
    ASSERT_TRUE(database);
    const int rows = database->execAndGet("SELECT count(*) FROM reminders").getInt();
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << answer.error();
      EXPECT_EQ(rows, 1);
    } else {
      EXPECT_EQ(answer, fail(c.error));
      EXPECT_EQ(rows, 0);
      // A created reminder gets a name even when none is given, so the names table has to be empty
      // too after a refusal.
      EXPECT_EQ(database->execAndGet("SELECT count(*) FROM reminder_names").getInt(), 0);
    }
  }
}

TEST_F(Operations, ACreatedReminderHasItsNameModeOriginAndTheZoneItWasPlannedIn) {
  // Five characters twelve times make 60. The blank name further down counts as none, so the name
  // is taken from the trimmed message and cut to 50 characters, ten repeats, while the message
  // itself is stored whole.
  Creation daily = creation("  " + repeat("很长的提醒", 12) + "  ", "t:1");
  daily.rule = rule(R"({"kind":"daily","hour":9,"minute":30})");
  daily.mode = "agent";
  daily.topic = 42;
  daily.name = " \t ";
  const std::int64_t first = create(daily);
  Creation named = creation("stretch", "t:2");
  named.name = "  Stretch break ";
  const std::int64_t second = create(named);

  EXPECT_EQ(value(fmt::format("SELECT name FROM reminder_names WHERE reminder={}", first)), repeat("很长的提醒", 10));
  EXPECT_EQ(value(fmt::format("SELECT name FROM reminder_names WHERE reminder={}", second)), "Stretch break");
  EXPECT_EQ(value(fmt::format("SELECT mode FROM task_modes WHERE reminder={}", first)), "agent");
  EXPECT_EQ(value(fmt::format("SELECT mode FROM task_modes WHERE reminder={}", second)), "notify");
  EXPECT_EQ(value(fmt::format("SELECT topic FROM task_origins WHERE reminder={}", first)), "42");
  // Without a topic there is no origin row at all, rather than a row holding null.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM task_origins WHERE reminder={}", second)), "0");
  EXPECT_EQ(value(fmt::format("SELECT local_zone FROM reminders WHERE id={}", first)), "Asia/Shanghai");
  // An interval does not depend on a zone, so none is recorded with it.
  EXPECT_EQ(value(fmt::format("SELECT local_zone FROM reminders WHERE id={}", second)), "∅");
  // 09:30 in Shanghai is 01:30 UTC, the same day; the rule is stored as the writer writes it.
  EXPECT_EQ(value(fmt::format("SELECT next_at FROM reminders WHERE id={}", first)), std::to_string(kNow + 90 * kMinute));
  // The null zone keeps the rule following the computer. The zone used for this plan is held apart
  // from it, in local_zone.
  EXPECT_EQ(value(fmt::format("SELECT rule FROM reminders WHERE id={}", first)),
            R"({"kind":"daily","hour":9,"minute":30,"zone":null})");
  EXPECT_EQ(value(fmt::format("SELECT message FROM reminders WHERE id={}", first)), repeat("很长的提醒", 12));
}

// A reminder with a pending notice, a queued and a running task run, snoozed.
class Edited : public Operations {
 protected:
  void SetUp() override {
    // An override replaces the inherited set-up, so it has to be called here. The test below also
    // calls this method again for each of its cases.
    Operations::SetUp();
    Creation made = creation();
    made.mode = "agent";
    id = create(made);
    auto database = open();
    // The UPDATE has no WHERE because the reminder just created is the only one in the database.
    database.exec(fmt::format(
        "INSERT INTO pending(reminder,due,missed) VALUES ({0},5,0);UPDATE reminders SET snooze_at=99,paused=1;"
        "INSERT INTO task_runs(reminder,due,instruction,pet,mode,status) VALUES ({0},5,'m','p','agent','queued'),"
        " ({0},6,'m','p','agent','running');",
        id));
  }
  // pending notices, task runs, snooze, paused
  std::string state() {
    // Counts whole tables, as there is only one reminder. "1 2 99 1" means one notice, two runs, a
    // snooze at 99 and paused. The coalesce is needed because joining NULL with || would turn the
    // whole text into NULL.
    return value(
        "SELECT (SELECT count(*) FROM pending)||' '||(SELECT count(*) FROM task_runs)||' '||coalesce(snooze_at,'∅')"
        "||' '||paused FROM reminders");
  }
  std::int64_t id = 0;
};

TEST_F(Edited, AnEditDropsTheNoticeAndQueuedRunsUnlessOnlyTheNameChanges) {
  struct Case {
    std::string name;
    Patch change;
    std::string state;
  };
  // Of the two runs an edit removes the queued one, and the running one stays, so the second
  // number falls from 2 to 1. A new name alone touches neither the runs nor the notice.
  const std::vector<Case> cases = {
      {"name only", {.name = "Water"}, "1 2 99 1"},
      {"message", {.message = " tea "}, "0 1 99 1"},
      {"mode", {.mode = "notify"}, "0 1 99 1"},
      // A new rule plans from now and drops the snooze; the reminder stays paused.
      {"rule", {.rule = rule(R"({"kind":"interval","seconds":120})")}, "0 1 ∅ 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the reminder takes its notice and runs with it and frees the request key. Without
    // this, SetUp would be answered with the old reminder and add its rows a second time.
    open().exec("DELETE FROM reminders");
    SetUp();
    ASSERT_TRUE(patch(dir.path(), id, c.change, now()));
    EXPECT_EQ(state(), c.state);
  }
}

TEST_F(Edited, AFailedEditChangesNothing) {
  struct Case {
    std::string name;
    std::int64_t id;
    Patch change;
    std::string error;
  };
  // The first reminder of a new database has id 1, and 7 does not exist. The later cases pair a
  // valid message with a bad mode or rule, so a half-done edit would show up as "tea" in the
  // message check.
  const std::vector<Case> cases = {
      {"too long", 1, {.message = repeat("x", 1001)}, "A task must be 1 to 1000 characters"},
      {"blank", 1, {.message = "  "}, "A task must be 1 to 1000 characters"},
      {"missing", 7, {.name = "x"}, "This task can't be found"},
      {"bad mode", 1, {.message = "tea", .mode = "Agent"}, "无效任务类型"},
      {"rule in the past", 1, {.message = "tea", .rule = rule(R"({"kind":"once","at":"2025-01-01T00:00:00Z"})")},
       "The reminder time must be in the future"},
      {"no zone", 1, {.message = "tea", .rule = rule(R"({"kind":"weekly","weekdays":[1],"hour":9,"minute":0})")},
       "host.noZone!"},
  };
  // Blank for all the cases, set after SetUp has run. The rule with a fixed UTC time still fails
  // for being in the past, since it needs no zone; only the weekly rule reports the missing one.
  zone = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(patch(dir.path(), c.id, c.change, now()), fail(c.error));
    EXPECT_EQ(state(), "1 2 99 1");
    EXPECT_EQ(value("SELECT message||' '||mode FROM reminders JOIN task_modes ON reminder=id"), "drink water agent");
  }
}

TEST_F(Operations, TheFourActions) {
  const std::int64_t notify = create(creation("notify", "t:1"));
  Creation agent_made = creation("agent", "t:2");
  agent_made.mode = "agent";
  const std::int64_t agent = create(agent_made);
  // notices, runs of the agent reminder, then next_at, snooze_at and paused of each
  const auto state = [&](std::int64_t id) {
    // The first part is the notice's due time and revision, or a dash without a notice. Each part
    // that may be NULL has its own coalesce, since one NULL would blank the whole text.
    return value(fmt::format(
        "SELECT coalesce((SELECT due||'/'||revision FROM pending WHERE reminder={0}),'-')||' '||"
        "(SELECT count(*) FROM task_runs WHERE reminder={0})||' '||coalesce(next_at,'∅')||' '||"
        "coalesce(snooze_at,'∅')||' '||paused FROM reminders WHERE id={0}",
        id));
  };
  // Set at creation. Running or pausing a reminder does not move it, so it stays in the expected
  // texts until the resume.
  const std::string next = std::to_string(kNow + kMinute);

  // "run" raises a notice due now; only the agent reminder queues a run; twice in one ms is one run.
  ASSERT_TRUE(manage(dir.path(), notify, "run", now(kNow + 7)));
  EXPECT_EQ(state(notify), fmt::format("{}/1 0 {} ∅ 0", kNow + 7, next));
  ASSERT_TRUE(manage(dir.path(), agent, "run", now(kNow + 7)));
  ASSERT_TRUE(manage(dir.path(), agent, "run", now(kNow + 7)));
  // The second run in the same millisecond raises the same notice again, so its revision goes to
  // 2, but its due time matches the run already queued and no other is added.
  EXPECT_EQ(state(agent), fmt::format("{}/2 1 {} ∅ 0", kNow + 7, next));

  // "pause" drops the queued run, the snooze and the notice; pausing again changes nothing.
  open().exec(fmt::format("UPDATE reminders SET snooze_at=5 WHERE id={}", agent));
  ASSERT_TRUE(manage(dir.path(), agent, "pause", now()));
  EXPECT_EQ(state(agent), fmt::format("- 0 {} ∅ 1", next));
  ASSERT_TRUE(manage(dir.path(), agent, "pause", now()));
  EXPECT_EQ(state(agent), fmt::format("- 0 {} ∅ 1", next));
  // "run" works on a paused reminder and leaves it paused.
  ASSERT_TRUE(manage(dir.path(), agent, "run", now(kNow + 8)));
  // The pause deleted the earlier notice, so the new one starts at revision 1 again.
  EXPECT_EQ(state(agent), fmt::format("{}/1 1 {} ∅ 1", kNow + 8, next));

  // "resume" of an interval plans from now; resuming again changes nothing; the snooze stays.
  open().exec(fmt::format("UPDATE reminders SET snooze_at=5 WHERE id={}", agent));
  ASSERT_TRUE(manage(dir.path(), agent, "resume", now(kNow + 10 * kMinute)));
  // Resumed at minute 10, an interval of one minute gives minute 11. The second resume, at minute
  // 20, finds the reminder unpaused and leaves that time alone.
  EXPECT_EQ(state(agent), fmt::format("{}/1 1 {} 5 0", kNow + 8, kNow + 11 * kMinute));
  ASSERT_TRUE(manage(dir.path(), agent, "resume", now(kNow + 20 * kMinute)));
  EXPECT_EQ(state(agent), fmt::format("{}/1 1 {} 5 0", kNow + 8, kNow + 11 * kMinute));

  // "delete" takes everything of it.
  ASSERT_TRUE(manage(dir.path(), agent, "delete", now()));
  EXPECT_EQ(state(agent), "no row");
  // The notify reminder has not queued a run, so with the agent reminder gone the table is empty.
  EXPECT_EQ(value("SELECT count(*) FROM task_runs"), "0");

  EXPECT_EQ(manage(dir.path(), agent, "run", now()), fail("No such reminder"));
  // The notify reminder still exists, so the refusal is about the action word, which is matched
  // exactly, including its case.
  EXPECT_EQ(manage(dir.path(), notify, "remove", now()), fail("Unknown reminder action"));
  EXPECT_EQ(manage(dir.path(), notify, "Run", now()), fail("Unknown reminder action"));
}

TEST_F(Operations, AResumedOnceReminderKeepsItsTimeOrFallsDueNow) {
  struct Case {
    std::string name;
    std::string next_at;  // stored before the resume
    std::string rule;
    std::string zone;
    Result<std::string> expected;  // next_at afterwards
  };
  // A stored time of 1000 is long past yet kept, so the reminder is due at once. Without a stored
  // time a once reminder gets kNow, not kNow + 60000: the delay is not counted again. Daily is
  // planned anew: kNow is 08:00 in Shanghai, so 09:00 is 60 minutes later. The once cases have a
  // blank zone and pass, as they do not read it.
  const std::vector<Case> cases = {
      {"passed", "1000", R"({"kind":"once","after_seconds":60})", "", std::string("1000")},
      {"none", "NULL", R"({"kind":"once","after_seconds":60})", "", std::to_string(kNow)},
      {"daily", "1000", R"({"kind":"daily","hour":9,"minute":0})", "Asia/Shanghai", std::to_string(kNow + kMinute * 60)},
      {"daily without a zone", "1000", R"({"kind":"daily","hour":9,"minute":0})", "", fail("host.noZone!")},
      {"a stored rule that does not read", "1000", R"({"kind":"daily"})", "", fail("Invalid reminder rule")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder;
    {
      // The row is written directly so that it can hold an unreadable rule or no next_at. The
      // block closes the connection before manage opens the file.
      auto database = db(folder.path());
      ASSERT_TRUE(database);
      // next_at goes in without quotes, so the text NULL becomes an SQL null.
      database->exec(fmt::format("INSERT INTO reminders(id,pet,message,rule,next_at,paused,request_key) "
                                 "VALUES(1,'p','m','{}',{},1,'k')",
                                 c.rule, c.next_at));
    }
    zone = c.zone;
    const Status resumed = manage(folder.path(), 1, "resume", now());
    auto database = db(folder.path());
    const std::string after = database->execAndGet("SELECT coalesce(next_at,'∅')||' '||paused FROM reminders").getString();
    if (c.expected) {
      EXPECT_TRUE(resumed) << resumed.error();
      EXPECT_EQ(after, *c.expected + " 0");
    } else {
      EXPECT_EQ(resumed, fail(c.expected.error()));
      // A failed resume leaves the row as it was, with its old time and still paused. The query
      // shows a null as ∅, so the expected text is converted to match.
      EXPECT_EQ(after, (c.next_at == "NULL" ? "∅" : c.next_at) + " 1");
    }
  }
}

TEST_F(Operations, AReceiptOfAnOlderRevisionRefusesTheWholeBatch) {
  for (int i = 1; i <= 3; ++i) create(creation("m" + std::to_string(i), "t:" + std::to_string(i)));
  // Raised in this order in a new database, the notices get ids 1 to 3, equal to their reminders'
  // ids. The receipts below rely on that.
  for (int id : {1, 2, 3}) ASSERT_TRUE(manage(dir.path(), id, "run", now(kNow + id)));
  ASSERT_TRUE(manage(dir.path(), 2, "run", now(kNow + 2)));  // notice 2 is now at revision 2
  const auto pending_ids = [&](const Result<std::vector<Notice>>& notices) {
    std::vector<std::int64_t> ids;
    if (notices) {
      for (const Notice& notice : *notices) ids.push_back(notice.reminder);
    }
    return ids;
  };

  // The receipt for notice 1 is valid, but the one for notice 2 names revision 1 while it stands
  // at 2. The list on the next line, read with an empty batch, shows that notice 1 was not taken
  // either.
  EXPECT_EQ(resolve(dir.path(), {{1, 1}, {2, 1}}, false, kNow), fail("The reminder changed. See the latest one"));
  EXPECT_EQ(pending_ids(resolve(dir.path(), {}, false, kNow)), (std::vector<std::int64_t>{1, 2, 3}));
  // A receipt for a notice that does not exist is refused with the same text as an outdated one.
  EXPECT_EQ(resolve(dir.path(), {{9, 1}}, true, kNow), fail("The reminder changed. See the latest one"));

  // Acknowledged: gone, nothing else changes. Snoozed: gone, back in ten minutes; next_at stays.
  EXPECT_EQ(pending_ids(resolve(dir.path(), {{1, 1}}, false, kNow)), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(value("SELECT coalesce(snooze_at,'∅') FROM reminders WHERE id=1"), "∅");
  EXPECT_EQ(pending_ids(resolve(dir.path(), {{2, 2}, {3, 1}}, true, kNow)), (std::vector<std::int64_t>{}));
  // 600000 ms is the ten minutes, counted from the time passed to resolve, so both notices share
  // one snooze time although they were raised at different moments.
  EXPECT_EQ(value("SELECT group_concat(snooze_at||'/'||next_at,' ') FROM reminders WHERE id>1"),
            fmt::format("{0}/{1} {0}/{1}", kNow + 600'000, kNow + kMinute));
  // A receipt cannot be used twice.
  EXPECT_EQ(resolve(dir.path(), {{1, 1}}, false, kNow), fail("The reminder changed. See the latest one"));
}

}  // namespace
}  // namespace quimbly::reminders
