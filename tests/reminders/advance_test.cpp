// The reminder clock's pass on a real database: which reminders come due, the notices they raise (late,
// missed, raised again, swallowed or carried by a snooze), their following due times across zone
// changes and daylight-saving changes, the task runs queued, a pass that has nothing to do writing
// nothing, a reminder that cannot be planned any more paused without holding back the others, and the
// clock's wake-up time.
#include "reminders/advance.h"

#include <ostream>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "reminders/reminders.h"
#include "reminders/scheduled.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "times.h"

namespace quimbly::reminders {

// Readable failures: the fields, not the bytes.
void PrintTo(const Notice& n, std::ostream* out) {
  *out << fmt::format("{{id {} rev {} reminder {} {} \"{}\" due {}{}}}", n.id, n.revision, n.reminder, n.pet, n.message,
                      n.due, n.missed ? " missed" : "");
}
void PrintTo(const Paused& p, std::ostream* out) { *out << fmt::format("{{{} \"{}\" {}}}", p.id, p.name, p.error); }

namespace {

using namespace date::literals;

// Unix ms of a UTC date and time.
std::int64_t utc(date::year_month_day day, int hour, int minute = 0) {
  return (date::sys_days{day}.time_since_epoch().count() * 24 + hour) * kHour + minute * kMinute;
}

// 2026-01-01T00:00:00Z: the clock starts here, and the reminders are due here unless a test says
// otherwise.
const std::int64_t kStart = utc(2026_y / 1 / 1, 0);
constexpr const char* kEveryMinute = R"({"kind":"interval","seconds":60})";
constexpr const char* kLocalEight = R"({"kind":"daily","hour":8,"minute":0,"zone":null})";

// A stored reminder, written as the operations would have left it.
struct Stored {
  std::int64_t id = 0;
  std::string rule = kEveryMinute;
  std::optional<std::int64_t> next_at;
  std::optional<std::int64_t> snooze_at;
  std::optional<std::string> local_zone;
  std::string message;  // "m{id}" when empty
  bool paused = false;
};

std::string sql_value(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "NULL"; }
std::string sql_value(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "NULL"; }

class Advance : public testing::EnglishTest {
 protected:
  SQLite::Database open() {
    auto database = db(dir.path());
    EXPECT_TRUE(database) << database.error();
    return std::move(*database);
  }
  void add(const Stored& stored) {
    const std::string message = stored.message.empty() ? fmt::format("m{}", stored.id) : stored.message;
    database.exec(fmt::format(
        "INSERT INTO reminders(id,pet,message,rule,next_at,snooze_at,local_zone,paused,request_key) "
        "VALUES({},'pimsy','{}','{}',{},{},{},{},'k{}')",
        stored.id, message, stored.rule, sql_value(stored.next_at), sql_value(stored.snooze_at),
        sql_value(stored.local_zone), stored.paused ? 1 : 0, stored.id));
  }
  PassResult pass(std::int64_t now, std::optional<std::string> zone = "UTC", std::int64_t start = kStart) {
    auto result = advance(database, now, start, zone);
    EXPECT_TRUE(result) << result.error();
    return result ? std::move(*result) : PassResult{};
  }
  // The planned state of reminder `id`: "next snooze zone" ("-" for none), then "paused" when it is.
  std::string planned(std::int64_t id) {
    SQLite::Statement query(database, "SELECT next_at,snooze_at,local_zone,paused FROM reminders WHERE id=?");
    query.bind(1, id);
    if (!query.executeStep()) return "no reminder";
    auto text = [&](int column) {
      return query.getColumn(column).isNull() ? std::string("-") : query.getColumn(column).getString();
    };
    return fmt::format("{} {} {}{}", text(0), text(1), text(2), query.getColumn(3).getInt() ? " paused" : "");
  }
  // The same form for the expected state.
  static std::string plan(std::optional<std::int64_t> next, std::optional<std::int64_t> snooze = std::nullopt,
                          std::string zone = "-") {
    return fmt::format("{} {} {}", next ? std::to_string(*next) : "-", snooze ? std::to_string(*snooze) : "-", zone);
  }
  std::int64_t count(const std::string& table) { return database.execAndGet("SELECT count(*) FROM " + table).getInt64(); }
  // The notice of reminder `id` as a fresh notice of the pass shows it.
  static Notice notice(std::int64_t notice_id, std::int64_t id, std::int64_t due, bool missed,
                       std::int64_t revision = 1) {
    return {.id = notice_id, .revision = revision, .reminder = id, .pet = "pimsy", .message = fmt::format("m{}", id),
            .due = due, .missed = missed};
  }

  testing::TempDir dir;
  SQLite::Database database = open();
};

TEST_F(Advance, ANoticeIsMissedWhenDueBeforeTheClockStartedOrMoreThanFiveSecondsLate) {
  struct Case {
    std::string name;
    std::int64_t due;
    std::int64_t now;
    bool missed;
  };
  const std::vector<Case> cases = {
      {"on time", kStart + kMinute, kStart + kMinute, false},
      {"exactly 5000 ms late", kStart + kMinute, kStart + kMinute + 5000, false},
      {"5001 ms late", kStart + kMinute, kStart + kMinute + 5001, true},
      {"due before the start, seen 1 s after", kStart - 1, kStart + 999, true},
      {"due at the start", kStart, kStart + 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database.exec("DELETE FROM reminders");
    add({.id = 1, .rule = R"({"kind":"once","after_seconds":60})", .next_at = c.due});
    const PassResult result = pass(c.now);
    ASSERT_EQ(result.pending.size(), 1u);
    EXPECT_EQ(result.pending[0].due, c.due);
    EXPECT_EQ(result.pending[0].missed, c.missed);
    EXPECT_EQ(result.pending[0].revision, 1);
    EXPECT_TRUE(result.paused.empty());
    // A once reminder has no further due time: that is its normal end, not a fault.
    EXPECT_EQ(planned(1), plan(std::nullopt));
  }
}

TEST_F(Advance, AnIntervalThatMissedTicksRaisesOneNoticeAtTheFirstAndPlansTheNextTickAfterNow) {
  add({.id = 1, .next_at = kStart + kMinute});
  add({.id = 2, .next_at = kStart + 10 * kMinute});  // not due yet
  const PassResult result = pass(kStart + 4 * kMinute + 30 * kSecond);
  EXPECT_EQ(result.pending, (std::vector<Notice>{notice(1, 1, kStart + kMinute, true)}));
  EXPECT_EQ(planned(1), plan(kStart + 5 * kMinute));
  EXPECT_EQ(planned(2), plan(kStart + 10 * kMinute));
  // Notify mode queues no task run.
  EXPECT_EQ(count("task_runs"), 0);
}

TEST_F(Advance, AnOccurrenceWhileTheNoticeIsPendingRaisesTheSameNoticeAgainAndMissedSticks) {
  add({.id = 1, .next_at = kStart + kMinute});
  EXPECT_EQ(pass(kStart + kMinute).pending, (std::vector<Notice>{notice(1, 1, kStart + kMinute, false)}));
  // The next one seen 6 s late: missed.
  EXPECT_EQ(pass(kStart + 2 * kMinute + 6 * kSecond).pending,
            (std::vector<Notice>{notice(1, 1, kStart + 2 * kMinute, true, 2)}));
  // The one after on time: still missed, the user has not seen the late one yet.
  EXPECT_EQ(pass(kStart + 3 * kMinute).pending, (std::vector<Notice>{notice(1, 1, kStart + 3 * kMinute, true, 3)}));
  EXPECT_EQ(planned(1), plan(kStart + 4 * kMinute));
}

TEST_F(Advance, ASnoozeSwallowsTheOccurrencesBeforeItAndCarriesOneThatComesWithIt) {
  // Snoozed until 30 s past the first tick: that tick raises nothing and the snooze stays.
  add({.id = 1, .next_at = kStart + kMinute, .snooze_at = kStart + kMinute + 30 * kSecond});
  // Both the tick and the snooze have come by this pass: one notice, at the snooze time.
  add({.id = 2, .next_at = kStart + kMinute, .snooze_at = kStart + kMinute - 10 * kSecond});
  // A snooze alone.
  add({.id = 3, .next_at = kStart + 10 * kMinute, .snooze_at = kStart + kMinute});

  EXPECT_EQ(pass(kStart + kMinute).pending, (std::vector<Notice>{notice(1, 2, kStart + kMinute - 10 * kSecond, true),
                                                                  notice(2, 3, kStart + kMinute, false)}));
  EXPECT_EQ(planned(1), plan(kStart + 2 * kMinute, kStart + kMinute + 30 * kSecond));
  EXPECT_EQ(planned(2), plan(kStart + 2 * kMinute));
  EXPECT_EQ(planned(3), plan(kStart + 10 * kMinute));

  // The snooze of the first comes back on its own, its next tick untouched.
  const PassResult later = pass(kStart + kMinute + 30 * kSecond);
  ASSERT_EQ(later.pending.size(), 3u);
  EXPECT_EQ(later.pending[2], notice(3, 1, kStart + kMinute + 30 * kSecond, false));
  EXPECT_EQ(planned(1), plan(kStart + 2 * kMinute));
}

TEST_F(Advance, AZoneChangeReplansTheRemindersThatFollowTheComputerWithoutANotice) {
  // 11:00 in Shanghai, 04:00 in Berlin.
  const std::int64_t now = utc(2026_y / 1 / 1, 3);
  // Planned for 08:00 tomorrow in Shanghai; the computer is now in Berlin.
  add({.id = 1, .rule = kLocalEight, .next_at = utc(2026_y / 1 / 2, 0), .local_zone = "Asia/Shanghai"});
  // Planned in Shanghai for 08:00 today, which came while the computer moved: the old plan is dropped,
  // not raised.
  add({.id = 2, .rule = R"({"kind":"daily","hour":8,"minute":0,"zone":"local"})", .next_at = utc(2026_y / 1 / 1, 0),
       .local_zone = "Asia/Shanghai"});
  // Its own zone: the computer's does not matter.
  add({.id = 3, .rule = R"({"kind":"daily","hour":8,"minute":0,"zone":"Asia/Shanghai"})",
       .next_at = utc(2026_y / 1 / 2, 0)});
  const PassResult result = pass(now, "Europe/Berlin");
  EXPECT_TRUE(result.pending.empty());
  EXPECT_TRUE(result.paused.empty());
  EXPECT_EQ(planned(1), plan(utc(2026_y / 1 / 1, 7), std::nullopt, "Europe/Berlin"));
  EXPECT_EQ(planned(2), plan(utc(2026_y / 1 / 1, 7), std::nullopt, "Europe/Berlin"));
  EXPECT_EQ(planned(3), plan(utc(2026_y / 1 / 2, 0)));
}

TEST_F(Advance, ADailyReminderKeepsItsLocalTimeAcrossADaylightSavingChange) {
  struct Case {
    std::string name;
    std::string rule;
    std::optional<std::string> computer;
    std::int64_t due;   // 08:00 the day before the change
    std::int64_t next;  // 08:00 on the day of the change
    std::int64_t after;
  };
  const std::vector<Case> cases = {
      {"New York springs forward", R"({"kind":"daily","hour":8,"minute":0,"zone":"America/New_York"})", "UTC",
       utc(2026_y / 3 / 7, 13), utc(2026_y / 3 / 8, 12), utc(2026_y / 3 / 9, 12)},
      {"Berlin falls back, following the computer", kLocalEight, "Europe/Berlin", utc(2026_y / 10 / 24, 6),
       utc(2026_y / 10 / 25, 7), utc(2026_y / 10 / 26, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database.exec("DELETE FROM reminders");
    const std::optional<std::string> column = c.computer == "UTC" ? std::nullopt : c.computer;
    add({.id = 1, .rule = c.rule, .next_at = c.due, .local_zone = column});
    const PassResult result = pass(c.due, c.computer);
    ASSERT_EQ(result.pending.size(), 1u);
    EXPECT_EQ(result.pending[0].due, c.due);
    EXPECT_EQ(planned(1), plan(c.next, std::nullopt, column.value_or("-")));
    pass(c.next, c.computer);
    EXPECT_EQ(planned(1), plan(c.after, std::nullopt, column.value_or("-")));
  }
}

TEST_F(Advance, AnAgentReminderQueuesATaskRunForTheOccurrence) {
  add({.id = 1, .next_at = kStart + kMinute});
  ASSERT_TRUE(scheduled::mode(database, 1, scheduled::kAgent));
  // The notice waits for the run: `pending` shows it once the run has ended.
  EXPECT_TRUE(pass(kStart + kMinute).pending.empty());
  SQLite::Statement runs(database, "SELECT reminder,due,instruction,status FROM task_runs");
  ASSERT_TRUE(runs.executeStep());
  EXPECT_EQ(fmt::format("{} {} {} {}", runs.getColumn(0).getInt64(), runs.getColumn(1).getInt64(),
                        runs.getColumn(2).getString(), runs.getColumn(3).getString()),
            fmt::format("1 {} m1 queued", kStart + kMinute));
  EXPECT_FALSE(runs.executeStep());
  EXPECT_EQ(database.execAndGet("SELECT due FROM pending WHERE reminder=1").getInt64(), kStart + kMinute);
}

TEST_F(Advance, APassWithNothingDueWritesNothingEvenWhileAnotherConnectionWrites) {
  const std::int64_t now = kStart + kMinute;
  add({.id = 1, .next_at = now + 1});
  add({.id = 2, .next_at = now, .snooze_at = now, .local_zone = "Asia/Shanghai", .paused = true});
  add({.id = 3, .next_at = std::nullopt, .snooze_at = now + 1});
  add({.id = 4, .rule = kLocalEight, .next_at = now + kHour, .local_zone = "UTC"});
  add({.id = 5, .next_at = std::nullopt});
  database.exec("INSERT INTO pending(reminder,due,missed) VALUES(5,1,0)");
  // Another connection holds the write lock; a pass that tried to take it would fail at once.
  auto writer = open();
  writer.exec("BEGIN IMMEDIATE");
  database.setBusyTimeout(0);
  for (const std::optional<std::string>& zone : std::vector<std::optional<std::string>>{"UTC", std::nullopt}) {
    SCOPED_TRACE(zone.value_or("no zone"));
    auto result = advance(database, now, kStart, zone);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->pending, (std::vector<Notice>{notice(1, 5, 1, false)}));
  }
  writer.exec("ROLLBACK");
  EXPECT_EQ(database.getTotalChanges(), 6);  // the inserts above, nothing more
}

TEST_F(Advance, OneReminderThatCannotBePlannedIsPausedAndTheOthersRing) {
  const std::int64_t now = kStart + kMinute;
  for (std::int64_t id = 1; id <= 23; ++id) add({.id = id, .next_at = now});
  // Three that can no longer be planned: a rule that is not JSON, a zone the time-zone database no
  // longer has, a weekly rule with no day. Each had a notice, a snooze and a queued run before.
  database.exec(
      "UPDATE reminders SET rule='not json' WHERE id=5;"
      "UPDATE reminders SET rule='{\"kind\":\"daily\",\"hour\":8,\"minute\":0,\"zone\":\"Mars/Olympus\"}' WHERE id=12;"
      "UPDATE reminders SET message='" + std::string(60, 'x') + "' WHERE id=12;"
      "UPDATE reminders SET rule='{\"kind\":\"weekly\",\"weekdays\":[],\"hour\":8,\"minute\":0,\"zone\":\"UTC\"}',"
      " snooze_at=1 WHERE id=23;"
      "INSERT INTO reminder_names VALUES(5,'Broken');"
      "INSERT INTO task_modes VALUES(5,'agent'),(12,'agent');"
      "INSERT INTO task_runs(reminder,due,instruction,pet,mode,status) VALUES"
      " (5,1,'m5','pimsy','agent','queued'),(5,2,'m5','pimsy','agent','done'),(12,1,'m','pimsy','agent','queued');"
      "INSERT INTO pending(reminder,due,missed) VALUES(5,1,0),(12,1,0),(23,1,0);");
  const PassResult result = pass(now);
  EXPECT_EQ(result.paused, (std::vector<Paused>{{5, "Broken", "Invalid reminder rule"},
                                                 {12, std::string(50, 'x'), "A valid IANA time zone is needed"},
                                                 {23, "m23", "Days are 1 (Monday) to 7 (Sunday)"}}));
  ASSERT_EQ(result.pending.size(), 20u);
  for (const Notice& raised : result.pending) {
    EXPECT_EQ(raised.due, now);
    EXPECT_EQ(planned(raised.reminder), plan(now + kMinute)) << raised.reminder;
  }
  // Paused as by hand: next due time kept, snooze, notice and queued runs gone, ended runs kept.
  EXPECT_EQ(planned(5), plan(now) + " paused");
  EXPECT_EQ(planned(12), plan(now) + " paused");
  EXPECT_EQ(planned(23), plan(now) + " paused");
  EXPECT_EQ(database.execAndGet("SELECT count(*) FROM pending WHERE reminder IN (5,12,23)").getInt(), 0);
  EXPECT_EQ(database.execAndGet("SELECT group_concat(reminder||':'||status) FROM task_runs").getString(), "5:done");
  // Paused, they are no longer due: the next pass has nothing to do with them.
  EXPECT_TRUE(pass(now + 1).paused.empty());
}

TEST_F(Advance, ADatabaseErrorRollsBackTheWholePass) {
  const std::int64_t now = kStart + kMinute;
  for (std::int64_t id = 1; id <= 3; ++id) add({.id = id, .next_at = now});
  add({.id = 4, .rule = "not json", .next_at = now});
  database.exec("CREATE TRIGGER refuse BEFORE INSERT ON pending WHEN NEW.reminder=3 BEGIN SELECT RAISE(ABORT,'disk "
                "trouble'); END");
  auto result = advance(database, now, kStart, "UTC");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "disk trouble");
  for (std::int64_t id = 1; id <= 4; ++id) EXPECT_EQ(planned(id), plan(now)) << id;
  EXPECT_EQ(count("pending"), 0);
  // A pass that is not in a transaction any more can run again once the fault is gone.
  database.exec("DROP TRIGGER refuse");
  EXPECT_EQ(pass(now).pending.size(), 3u);
}

TEST_F(Advance, WithoutTheComputersZoneOnlyTheRemindersThatFollowItWait) {
  const std::int64_t now = kStart + 8 * kHour;
  add({.id = 1, .rule = kLocalEight, .next_at = now, .local_zone = "UTC"});
  add({.id = 2, .next_at = now});
  add({.id = 3, .rule = R"({"kind":"daily","hour":8,"minute":0,"zone":"UTC"})", .next_at = now});
  // Its zone differs from any the computer could have: not a zone change while the zone is unknown.
  add({.id = 4, .rule = kLocalEight, .next_at = now + kHour, .local_zone = "Asia/Shanghai"});
  const PassResult result = pass(now, std::nullopt);
  EXPECT_EQ(result.pending, (std::vector<Notice>{notice(1, 2, now, false), notice(2, 3, now, false)}));
  EXPECT_TRUE(result.paused.empty());
  EXPECT_EQ(planned(1), plan(now, std::nullopt, "UTC"));
  EXPECT_EQ(planned(2), plan(now + kMinute));
  EXPECT_EQ(planned(3), plan(now + 24 * kHour));
  EXPECT_EQ(planned(4), plan(now + kHour, std::nullopt, "Asia/Shanghai"));
  // Once the zone can be read again, the one that waited rings.
  EXPECT_EQ(pass(now + kSecond, "UTC").pending.front(), notice(3, 1, now, false));
  EXPECT_EQ(planned(1), plan(now + 24 * kHour, std::nullopt, "UTC"));
}

TEST_F(Advance, TheClockWakesAtTheEarliestDueTimeOrSnoozeOfTheRemindersNotPaused) {
  auto wake = [&] {
    auto at = next_wake(database);
    EXPECT_TRUE(at) << at.error();
    return at ? *at : std::nullopt;
  };
  EXPECT_EQ(wake(), std::nullopt);
  add({.id = 1, .next_at = std::nullopt});
  EXPECT_EQ(wake(), std::nullopt);
  add({.id = 2, .next_at = 500, .paused = true});
  add({.id = 3, .next_at = 900, .snooze_at = 2000});
  EXPECT_EQ(wake(), 900);
  add({.id = 4, .next_at = std::nullopt, .snooze_at = 700});
  EXPECT_EQ(wake(), 700);
}

}  // namespace
}  // namespace quimbly::reminders
