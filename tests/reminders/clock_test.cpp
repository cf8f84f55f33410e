// The reminder clock on a real database and the test clock: passes run one by one as the thread runs
// them (each at the time the previous one asked to wake), what is delivered and when, the holds, the
// failure path, the computer's zone changing and unreadable, a restart between a due time and its
// delivery; then the thread itself, started, rung and dropped.
#include "reminders/clock.h"

#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "reminders/operations.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "times.h"

namespace quimbly::reminders {
namespace {

// 2026-03-07T00:00:00Z: New York leaves standard time the next day (03-08 02:00 local).
constexpr std::int64_t kSaturday = 1'772'841'600'000;

// One publication as the clock made it.
struct Published {
  std::int64_t at = 0;
  std::vector<Notice> notices;
  bool fresh = false;
};

// The test's zone name; as the computer's, a blank one cannot be read.
struct ComputerZone final : ZoneSource {
  ComputerZone(const std::string& name, bool blank_fails) : name(name), blank_fails(blank_fails) {}
  Result<std::string> zone() const override {
    if (blank_fails && name.empty()) return fail("no zone here");
    return name;
  }
  const std::string& name;
  const bool blank_fails;
};

class ClockTest : public testing::EnglishTest {
 protected:
  // The program's side of the clock: notes what it is handed, holds and refuses as the test says.
  struct NotingRecipient final : Recipient {
    explicit NotingRecipient(ClockTest& test) : test(test) {}
    bool holds() const override { return test.holding; }
    Status publish(const std::vector<Notice>& notices, bool fresh) override {
      if (test.refuse_publish) return fail("disabled");
      test.published.push_back({test.clock.now_ms(), notices, fresh});
      return ok();
    }
    void down(const std::string& error) override { test.downs.push_back(error); }
    void paused(const std::vector<Paused>& some) override {
      test.paused.insert(test.paused.end(), some.begin(), some.end());
    }
    ClockTest& test;
  };

  ClockContext context() {
    return ClockContext{.clock = clock, .companion_dir = dir.path(), .recipient = recipient, .zone = computer_zone};
  }

  std::int64_t create(std::string message, std::string_view rule_text, std::string mode = "notify") {
    Creation made{.pet = "pimsy",
                  .message = message,
                  .rule = rule(rule_text),
                  .request_key = "k:" + message,
                  .mode = std::move(mode)};
    auto answer = create_mode(dir.path(), made, now());
    EXPECT_TRUE(answer) << answer.error();
    return answer ? (*answer)["id"].get<std::int64_t>() : 0;
  }
  Now now() { return {.ms = clock.now_ms(), .zone = zone_as_set}; }
  void sql(const std::string& statement) {
    auto database = db(dir.path());
    ASSERT_TRUE(database) << database.error();
    database->exec(statement);
  }

  // The user acknowledges everything the last publication showed.
  void acknowledge_all() {
    ASSERT_FALSE(published.empty());
    std::vector<Receipt> receipts;
    for (const Notice& notice : published.back().notices) receipts.push_back({notice.id, notice.revision});
    if (receipts.empty()) return;
    auto left = resolve(dir.path(), receipts, false, clock.now_ms());
    ASSERT_TRUE(left) << left.error();
  }

  // Runs the clock as its thread does until `until`: a pass, then the wait it asks for. Every fresh
  // publication is acknowledged at once, as a user who reads the bubble would. Runs of waits that end
  // before the next due time are skipped over (those passes find nothing to do), so that days go by in
  // a few hundred passes.
  void run_until(std::int64_t until, ClockState& state, bool acknowledge = true) {
    while (clock.now_ms() < until) {
      const std::size_t before = published.size();
      const std::int64_t wait = pass(context(), state);
      EXPECT_GE(wait, 1);
      EXPECT_LE(wait, kLongestWait);
      if (acknowledge && published.size() > before && published.back().fresh) acknowledge_all();
      std::int64_t step = wait;
      if (wait == kLongestWait && state.failures == 0 && !holding) {
        auto database = db(dir.path());
        auto next = next_wake(*database);
        if (next && *next) step = std::max(wait, **next - clock.now_ms());
      }
      clock.advance(std::chrono::milliseconds(std::min(step, std::max<std::int64_t>(until - clock.now_ms(), 1))));
    }
  }

  // Every (reminder, due) first delivered, with the time it was delivered and whether it was missed.
  struct Delivery {
    std::int64_t at;
    bool missed;
  };
  std::map<std::pair<std::int64_t, std::int64_t>, Delivery> deliveries() const {
    std::map<std::pair<std::int64_t, std::int64_t>, Delivery> first;
    for (const Published& one : published) {
      for (const Notice& notice : one.notices) first.try_emplace({notice.reminder, notice.due}, Delivery{one.at, notice.missed});
    }
    return first;
  }
  std::vector<std::int64_t> dues_of(std::int64_t reminder) const {
    std::vector<std::int64_t> dues;
    for (const auto& [key, delivery] : deliveries()) {
      if (key.first == reminder) dues.push_back(key.second);
    }
    return dues;
  }

  testing::TempDir dir;
  clock::TestClock clock{kSaturday};
  std::string zone = "America/New_York";
  bool holding = false;
  bool refuse_publish = false;
  std::vector<Published> published;
  std::vector<std::string> downs;
  std::vector<Paused> paused;
  NotingRecipient recipient{*this};
  const ComputerZone computer_zone{zone, true};
  const ComputerZone zone_as_set{zone, false};
};

// Two days across New York's change to summer time: every kind of reminder rings at each of its due
// times, once, within a second of it, and none is missed.
TEST_F(ClockTest, EveryKindRingsOnceAndOnTimeAcrossADaylightSavingChange) {
  const std::int64_t once = create("call mum", R"({"kind":"once","at":"2026-03-08T15:30:00Z"})");
  const std::int64_t hourly = create("stretch", R"({"kind":"interval","seconds":21600})");
  const std::int64_t morning = create("water the plants", R"({"kind":"daily","hour":8,"minute":0,"zone":"local"})");
  const std::int64_t sunday = create("bins out", R"({"kind":"weekly","weekdays":[7],"hour":9,"minute":30,"zone":"Europe/Berlin"})");

  ClockState state{.start_ms = clock.now_ms()};
  run_until(kSaturday + 2 * kDay, state);

  EXPECT_EQ(dues_of(once), (std::vector<std::int64_t>{kSaturday + kDay + 15 * kHour + 30 * kMinute}));
  std::vector<std::int64_t> every_six;
  for (std::int64_t at = kSaturday + 6 * kHour; at < kSaturday + 2 * kDay; at += 6 * kHour) every_six.push_back(at);
  EXPECT_EQ(dues_of(hourly), every_six);
  // 08:00 in New York: 13:00 UTC on Saturday (standard time), 12:00 UTC from Sunday (summer time).
  EXPECT_EQ(dues_of(morning), (std::vector<std::int64_t>{kSaturday + 13 * kHour, kSaturday + kDay + 12 * kHour}));
  // Sunday 09:30 in Berlin (winter time there): 08:30 UTC.
  EXPECT_EQ(dues_of(sunday), (std::vector<std::int64_t>{kSaturday + kDay + 8 * kHour + 30 * kMinute}));

  for (const auto& [key, delivery] : deliveries()) {
    EXPECT_GE(delivery.at, key.second) << "reminder " << key.first;
    EXPECT_LE(delivery.at - key.second, kSecond) << "reminder " << key.first;
    EXPECT_FALSE(delivery.missed) << "reminder " << key.first;
  }
  // Each notice went out fresh once; the list after each acknowledgement went out empty.
  for (const Published& one : published) EXPECT_TRUE(one.fresh ? !one.notices.empty() : one.notices.empty());
  EXPECT_TRUE(downs.empty());
}

// The program was closed over a due time: the first pass of the next start raises it, missed, fresh.
TEST_F(ClockTest, ARestartBetweenADueTimeAndItsDeliveryRaisesItMissed) {
  const std::int64_t once = create("take the pill", R"({"kind":"once","after_seconds":60})");
  clock.advance(std::chrono::minutes(1));
  clock.advance(std::chrono::milliseconds(200));  // the clock was dropped just after the due time

  ClockState restarted{.start_ms = clock.now_ms()};
  pass(context(), restarted);

  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].fresh);
  ASSERT_EQ(published[0].notices.size(), 1u);
  EXPECT_EQ(published[0].notices[0].reminder, once);
  EXPECT_TRUE(published[0].notices[0].missed);
  // Nothing changed: the next pass sends nothing.
  pass(context(), restarted);
  EXPECT_EQ(published.size(), 1u);
}

// A snoozed notice comes back at its time as a new revision, and rings fresh again.
TEST_F(ClockTest, ASnoozeComesBackAtItsTime) {
  create("tea", R"({"kind":"once","after_seconds":10})");
  ClockState state{.start_ms = clock.now_ms()};
  run_until(clock.now_ms() + 11 * kSecond, state, false);
  ASSERT_EQ(published.size(), 1u);
  const Notice first = published[0].notices.at(0);
  auto left = resolve(dir.path(), {{first.id, first.revision}}, true, clock.now_ms());
  ASSERT_TRUE(left) << left.error();
  const std::int64_t snoozed_at = clock.now_ms();

  run_until(snoozed_at + kSnoozeMs + kSecond, state, false);
  // The list went out empty after the snooze, then with the notice back when the snooze ran out.
  ASSERT_EQ(published.size(), 3u);
  EXPECT_TRUE(published[1].notices.empty());
  EXPECT_TRUE(published[2].fresh);
  ASSERT_EQ(published[2].notices.size(), 1u);
  EXPECT_EQ(published[2].notices[0].due, snoozed_at + kSnoozeMs);
  EXPECT_LE(published[2].at - (snoozed_at + kSnoozeMs), kSecond);
}

// While the focus timer holds reminders nothing new goes out; within one wait of the hold's end the
// held notice goes out, fresh.
TEST_F(ClockTest, AHoldKeepsNewNoticesBackUntilItEnds) {
  create("stand up", R"({"kind":"once","after_seconds":30})");
  ClockState state{.start_ms = clock.now_ms()};
  holding = true;
  run_until(clock.now_ms() + 10 * kMinute, state);
  EXPECT_TRUE(published.empty());

  holding = false;
  const std::int64_t ended = clock.now_ms();
  run_until(ended + kLongestWait, state, false);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].fresh);
  EXPECT_LE(published[0].at - ended, kLongestWait);
  // It was raised on time, only held back.
  EXPECT_FALSE(published[0].notices.at(0).missed);
}

// A delivery that fails is not remembered: the next pass delivers again.
TEST_F(ClockTest, AFailedDeliveryIsRepeated) {
  create("post the letter", R"({"kind":"once","after_seconds":5})");
  ClockState state{.start_ms = clock.now_ms()};
  refuse_publish = true;
  run_until(clock.now_ms() + 20 * kSecond, state, false);
  EXPECT_TRUE(published.empty());
  refuse_publish = false;
  pass(context(), state);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(published[0].fresh);
}

// The computer moves to Shanghai: the local morning reminder follows it at the next pass, without a
// notice; the one in a zone of its own stays where it was.
TEST_F(ClockTest, AChangeOfTheComputersZoneReplansLocalRulesOnly) {
  const std::int64_t local = create("morning", R"({"kind":"daily","hour":8,"minute":0})");
  const std::int64_t fixed = create("berlin", R"({"kind":"daily","hour":8,"minute":0,"zone":"Europe/Berlin"})");
  ClockState state{.start_ms = clock.now_ms()};
  pass(context(), state);
  auto next_of = [&](std::int64_t id) {
    auto database = db(dir.path());
    SQLite::Statement query(*database, "SELECT next_at FROM reminders WHERE id=?");
    query.bind(1, id);
    query.executeStep();
    return query.getColumn(0).getInt64();
  };
  const std::int64_t berlin_next = next_of(fixed);
  EXPECT_EQ(next_of(local), kSaturday + 13 * kHour);

  zone = "Asia/Shanghai";
  clock.advance(std::chrono::seconds(1));
  pass(context(), state);
  // Saturday 08:00 in Shanghai has passed (00:00 UTC): the next is Sunday's.
  EXPECT_EQ(next_of(local), kSaturday + kDay);
  EXPECT_EQ(next_of(fixed), berlin_next);
  EXPECT_TRUE(published.empty());
}

// The computer's zone cannot be read: reminders that do not follow it ring as usual; the failure is
// reported once, and the clock retries every 2 s.
TEST_F(ClockTest, AnUnreadableZoneHoldsBackOnlyTheRulesThatFollowIt) {
  create("local morning", R"({"kind":"daily","hour":8,"minute":0})");
  const std::int64_t interval = create("drink", R"({"kind":"interval","seconds":60})");
  ClockState state{.start_ms = clock.now_ms()};
  zone.clear();
  clock.set(kSaturday + 13 * kHour + kSecond);  // both are due
  EXPECT_EQ(pass(context(), state), kFailedWait);
  EXPECT_EQ(pass(context(), state), kFailedWait);
  ASSERT_EQ(published.size(), 1u);
  ASSERT_EQ(published[0].notices.size(), 1u);
  EXPECT_EQ(published[0].notices[0].reminder, interval);
  EXPECT_EQ(downs.size(), 1u);

  zone = "America/New_York";
  pass(context(), state);
  EXPECT_EQ(published.back().notices.size(), 2u);
}

// One reminder whose rule cannot be planned any more among twenty good ones: the twenty ring, it is
// paused and reported, and the clock carries on without a failure.
TEST_F(ClockTest, OneBadReminderIsPausedAndTheOthersRing) {
  std::set<std::int64_t> good;
  for (int i = 0; i < 20; ++i) good.insert(create("good " + std::to_string(i), R"({"kind":"interval","seconds":60})"));
  const std::int64_t bad = create("bad", R"({"kind":"daily","hour":8,"minute":0,"zone":"Europe/Berlin"})");
  sql("UPDATE reminders SET rule='{\"kind\":\"daily\",\"hour\":8,\"minute\":0,\"zone\":\"Mars/Olympus\"}',next_at=" +
      std::to_string(kSaturday + kMinute) + " WHERE id=" + std::to_string(bad));

  ClockState state{.start_ms = clock.now_ms()};
  clock.advance(std::chrono::minutes(1));
  const std::int64_t wait = pass(context(), state);

  ASSERT_EQ(published.size(), 1u);
  std::set<std::int64_t> rang;
  for (const Notice& notice : published[0].notices) rang.insert(notice.reminder);
  EXPECT_EQ(rang, good);
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].id, bad);
  EXPECT_EQ(paused[0].name, "bad");
  EXPECT_TRUE(downs.empty());
  EXPECT_LE(wait, kLongestWait);
  auto database = db(dir.path());
  EXPECT_EQ(database->execAndGet("SELECT paused FROM reminders WHERE id=" + std::to_string(bad)).getInt(), 1);

  // It is not reported again: the next passes leave it alone.
  clock.advance(std::chrono::minutes(1));
  pass(context(), state);
  EXPECT_EQ(paused.size(), 1u);
}

// A database that cannot be opened: reported once for the run of failures, retried every 2 s, and
// reported again after a good pass.
TEST_F(ClockTest, FailuresAreReportedOncePerRun) {
  const testing::TempDir other;
  const std::filesystem::path blocked = other.path() / "not-a-folder";
  testing::write_file(blocked, "a file where the companion folder should be");
  ClockContext broken = context();
  broken.companion_dir = blocked;
  ClockState state{.start_ms = clock.now_ms()};

  EXPECT_EQ(pass(broken, state), kFailedWait);
  EXPECT_EQ(pass(broken, state), kFailedWait);
  EXPECT_EQ(downs.size(), 1u);
  EXPECT_LE(pass(context(), state), kLongestWait);
  EXPECT_EQ(state.failures, 0);
  // A task run that cannot be started fails the pass the same way, and closes the connection.
  struct LockedTasks final : TaskDispatcher {
    Status dispatch(SQLite::Database&) override { return fail("database is locked"); }
  } locked_tasks;
  ClockContext locked = context();
  locked.tasks = &locked_tasks;
  EXPECT_EQ(pass(locked, state), kFailedWait);
  EXPECT_FALSE(state.db);
  EXPECT_EQ(downs.size(), 2u);
  EXPECT_EQ(downs.back(), "database is locked");
}

// The thread: a ring starts a pass at once; a drop while it waits returns; later rings do nothing.
TEST_F(ClockTest, TheThreadPassesOnARingAndStopsWhenDropped) {
  Alarm alarm;
  std::atomic<int> passes = 0;
  struct CountingZone final : ZoneSource {
    CountingZone(std::atomic<int>& passes, const std::string& name) : passes(passes), name(name) {}
    Result<std::string> zone() const override {
      ++passes;
      return name;
    }
    std::atomic<int>& passes;
    const std::string& name;
  } counting{passes, zone};
  ClockContext counted{.clock = clock, .companion_dir = dir.path(), .recipient = recipient, .zone = counting};
  {
    auto running = Clock::start(std::move(counted), alarm);
    ASSERT_TRUE(running) << running.error();
    testing::eventually([&] { return passes.load() >= 1; });
    ASSERT_TRUE(clock.await_waiters(1, std::chrono::seconds(10)));
    create("ring", R"({"kind":"interval","seconds":3600})");
    alarm.changed();
    testing::eventually([&] { return passes.load() >= 2; });
    ASSERT_TRUE(clock.await_waiters(1, std::chrono::seconds(10)));
  }  // dropped while waiting: returns without the clock being moved
  const int after = passes.load();
  alarm.changed();
  EXPECT_EQ(alarm.disconnect(), nullptr);
  EXPECT_EQ(passes.load(), after);
}

}  // namespace
}  // namespace quimbly::reminders
