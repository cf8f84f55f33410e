// The brain's four reminder methods through the host methods' table: the reminder switch, the fixed
// texts of every refusal, the request key that makes a repeated call create one reminder, the topic of
// the token's turn, and the alarm rung after each change.
#include "reminders/host_methods/methods.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "brain/methods.h"
#include "history/reads.h"
#include "history/turn_records.h"
#include "reminders/reminders.h"
#include "testing/english.h"
#include "testing/temp_dir.h"

namespace quimbly::reminders {
namespace {

using brain::hooks::HostCall;

// The fixture runs the host methods on a temporary directory with a test clock, without a
// companion or a desktop. Tests call a method through its table row as the brain would, then check
// the database and the rings. The methods share the fixture's switch and alarm, so a test can turn
// reminders off after the table is built.
class ReminderMethods : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    ASSERT_TRUE(add_host_methods(table, {.companion_dir = dir.path(), .reminders = on, .alarm = alarm, .clock = clock}));
    alarm.connect(wake);
  }
  // `method` with `params`, as the token "tok" of pet "mochi" (bound to `turn` when given) calls it.
  Result<json::Value> call(std::string_view method, const json::Value& params,
                           std::optional<std::int64_t> turn = std::nullopt) {
    // A missing row is reported and then answered with an error, because a gtest ASSERT cannot
    // leave a function that returns a value, and the row is dereferenced below.
    const brain::hooks::HostRow* row = table.find(method);
    EXPECT_NE(row, nullptr) << method;
    if (row == nullptr) return fail("no row");
    // Checked on each call, so a method registered with another kind of access fails every test
    // that uses it.
    EXPECT_EQ(row->access, brain::hooks::Access::token);
    return row->handler(HostCall{.params = params, .token = "tok", .pet = "mochi", .turn = turn});
  }
  int rings() {
    // Takes what is waiting at the present moment and leaves the channel empty, so each count
    // covers the time since the last one.
    int count = 0;
    while (wake->receive_until(clock, clock.now_ms())) ++count;
    return count;
  }
  std::string value(const std::string& query) {
    auto database = db(dir.path());
    SQLite::Statement statement(*database, query);
    // An empty result and a NULL column get texts of their own, so a failed comparison tells the
    // two apart.
    if (!statement.executeStep()) return "no row";
    return statement.getColumn(0).isNull() ? "∅" : statement.getColumn(0).getString();
  }
  std::int64_t now() const { return clock.now_ms(); }

  testing::TempDir dir;
  clock::TestClock clock;
  // An atomic cannot be copied, so the methods hold a reference to this very flag and see a later
  // change to it.
  std::atomic<bool> on{true};
  Alarm alarm;
  std::shared_ptr<Channel> wake = std::make_shared<Channel>();
  // Declared last and therefore destroyed first, before the switch, alarm and clock its handlers
  // refer to.
  brain::hooks::HostMethods table;
};

const json::Value kEveryMinute = {{"kind", "interval"}, {"seconds", 60}};

TEST_F(ReminderMethods, ACallIdUsedTwiceCreatesOneReminderInAgentModeByDefault) {
  const json::Value params = {{"schedule", kEveryMinute}, {"callId", "c1"}, {"message", " water "}};
  auto made = call(brain::methods::kHostReminderCreate, params);
  ASSERT_TRUE(made) << made.error();
  // The first time is one interval from now: 60 seconds are 60000 ms.
  EXPECT_EQ(made->dump(), fmt::format(R"({{"id":1,"nextAt":{}}})", now() + 60'000));
  // The clock moves so that a reminder planned anew would have a nextAt 5000 ms later. An equal
  // answer shows that the repeat returned the first reminder.
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(call(brain::methods::kHostReminderCreate, params), made);
  // The request key joins the token and the call id, "tok" and "c1". The message loses its outer
  // spaces, and without a name the message serves as one.
  EXPECT_EQ(value("SELECT pet||' '||message||' '||request_key||' '||mode||' '||name FROM reminders "
                  "JOIN task_modes m ON m.reminder=id JOIN reminder_names n ON n.reminder=id"),
            "mochi water tok:c1 agent water");
  EXPECT_EQ(value("SELECT count(*) FROM reminders"), "1");
  // The repeated call rings too, although it creates nothing.
  EXPECT_EQ(rings(), 2);

  // A mode and a name that are no texts are none.
  json::Value other = {{"schedule", kEveryMinute}, {"callId", "c2"}, {"message", "tea"}, {"mode", 3}, {"name", false}};
  ASSERT_TRUE(call(brain::methods::kHostReminderCreate, other));
  other = {{"schedule", kEveryMinute}, {"callId", "c3"}, {"message", "tea"}, {"mode", "notify"}, {"name", "Tea"}};
  ASSERT_TRUE(call(brain::methods::kHostReminderCreate, other));
  // Rows above 1 skip the reminder made first. The inner query sorts by reminder, so c2 comes
  // before c3: agent/tea shows both wrong types falling back, notify/Tea both texts kept.
  EXPECT_EQ(value("SELECT group_concat(mode||'/'||name,' ') FROM (SELECT mode,name FROM task_modes m "
                  "JOIN reminder_names n USING(reminder) WHERE reminder>1 ORDER BY reminder)"),
            "agent/tea notify/Tea");
}

TEST_F(ReminderMethods, AReminderMadeInATurnKeepsItsTopic) {
  auto turn = history::begin_topic_turn(dir.path(), clock, "mochi", "remind me", now(), history::TopicChoice::fresh(),
                                        nullptr);
  ASSERT_TRUE(turn) << turn.error();
  // The topic is read from the history by the turn's id, which is all the host call carries; the
  // method has to find the topic the same way.
  const std::int64_t topic = history::topic_and_note(dir.path(), turn->id)->first;
  ASSERT_TRUE(call(brain::methods::kHostReminderCreate,
                   {{"schedule", kEveryMinute}, {"callId", "c1"}, {"message", "water"}}, turn->id));
  EXPECT_EQ(value("SELECT topic FROM task_origins WHERE reminder=1"), std::to_string(topic));
  // A turn the history does not have: its error, nothing made.
  EXPECT_EQ(call(brain::methods::kHostReminderCreate,
                 {{"schedule", kEveryMinute}, {"callId", "c2"}, {"message", "water"}}, turn->id + 50),
            fail("Query returned no rows"));
  // The failed lookup leaves no reminder behind, so the count is still that of the first call.
  EXPECT_EQ(value("SELECT count(*) FROM reminders"), "1");
}

TEST_F(ReminderMethods, EveryRefusalHasItsText) {
  // Reminder 1 has to exist, so that the edit and manage cases naming it fail for their own reason
  // and not because the task is missing.
  ASSERT_TRUE(call(brain::methods::kHostReminderCreate, {{"schedule", kEveryMinute}, {"callId", "c"}, {"message", "m"}}));
  // Discards the ring of that creation, so the count after the cases is that of the refusals
  // alone.
  rings();
  struct Case {
    std::string name;
    std::string_view method;
    json::Value params;
    std::string error;
  };
  using namespace brain::methods;
  // The interval is chosen to overflow: 9223372036854776 seconds are 9223372036854776000 ms, just
  // above the 64-bit maximum of 9223372036854775807. An id given as the text "1" or as 1.5 counts
  // as no id. "delete" is refused here, where the word is "remove".
  const std::vector<Case> cases = {
      {"create: no rule", kHostReminderCreate, {{"callId", "x"}, {"message", "m"}}, "提醒时间规则无效"},
      {"create: a rule with a stray key", kHostReminderCreate,
       {{"schedule", {{"kind", "daily"}, {"hour", 9}, {"minute", 0}, {"weekdays", {1}}}}, {"callId", "x"}, {"message", "m"}},
       "提醒时间规则无效"},
      {"create: no call id", kHostReminderCreate, {{"schedule", kEveryMinute}, {"callId", 5}, {"message", "m"}},
       "缺少调用编号"},
      {"create: no message", kHostReminderCreate, {{"schedule", kEveryMinute}, {"callId", "x"}}, "缺少提醒内容"},
      {"create: bad mode", kHostReminderCreate,
       {{"schedule", kEveryMinute}, {"callId", "x"}, {"message", "m"}, {"mode", "research"}}, "无效任务类型"},
      {"create: past", kHostReminderCreate,
       {{"schedule", {{"kind", "once"}, {"at", "2020-01-01T00:00:00Z"}}}, {"callId", "x"}, {"message", "m"}},
       "The reminder time must be in the future"},
      {"create: huge interval", kHostReminderCreate,
       {{"schedule", {{"kind", "interval"}, {"seconds", 9223372036854776ull}}}, {"callId", "x"}, {"message", "m"}},
       "The interval must be a positive number of seconds"},
      {"create: blank message", kHostReminderCreate, {{"schedule", kEveryMinute}, {"callId", "x"}, {"message", "  "}},
       "A reminder must be 1 to 1000 characters"},
      {"edit: null rule", kHostReminderEdit, {{"id", 1}, {"schedule", nullptr}}, "时间规则无效"},
      {"edit: no id", kHostReminderEdit, {{"id", "1"}}, "需要任务编号"},
      {"edit: fractional id", kHostReminderEdit, {{"id", 1.5}}, "需要任务编号"},
      {"edit: missing", kHostReminderEdit, {{"id", 9}, {"message", "m"}}, "This task can't be found"},
      {"manage: no id", kHostReminderManage, {{"action", "run"}}, "提醒编号无效"},
      {"manage: delete", kHostReminderManage, {{"id", 1}, {"action", "delete"}}, "未知任务操作"},
      {"manage: no action", kHostReminderManage, {{"id", 1}}, "未知任务操作"},
      {"manage: missing", kHostReminderManage, {{"id", 9}, {"action", "run"}}, "No such reminder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.method, c.params), fail(c.error));
  }
  // The refusals left no trace: the one reminder is still alone, no run was queued and the alarm
  // kept silent.
  EXPECT_EQ(value("SELECT count(*) FROM reminders"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM pending"), "0");
  EXPECT_EQ(rings(), 0);

  // Switched off, every method answers so before looking at anything.
  on = false;
  // The empty arguments would earn create, edit and manage their own refusals, so the switch's
  // text proves it is checked first.
  for (auto method : {kHostReminderCreate, kHostReminderList, kHostReminderEdit, kHostReminderManage}) {
    EXPECT_EQ(call(method, json::Value::object()), fail("提醒已关闭")) << method;
  }
}

TEST_F(ReminderMethods, ListingEditingAndManagingReachEveryPetsReminders) {
  ASSERT_TRUE(call(brain::methods::kHostReminderCreate, {{"schedule", kEveryMinute}, {"callId", "c"}, {"message", "m"}}));
  auto database = db(dir.path());
  // The second reminder takes id 2 and belongs to kuro, while the calls come from mochi. Its
  // next_at of 5 lies before the first one's, which puts it at the head of the list.
  database->exec("INSERT INTO reminders(pet,message,rule,next_at,request_key) VALUES ('kuro','tea','{}',5,'k');"
                 "INSERT INTO pending(reminder,due,missed) VALUES (1,5,0)");
  rings();

  auto listed = call(brain::methods::kHostReminderList, json::Value::object());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["message"], "tea");

  // Only the name: the notice stays. A null-free edit with a rule plans anew.
  EXPECT_EQ(call(brain::methods::kHostReminderEdit, {{"id", 1}, {"name", "Water"}}),
            json::parse(R"({"updated": true})").value());
  // A rename keeps the notice here, unlike the pages' edit_reminder command, which drops it on an
  // edit.
  EXPECT_EQ(value("SELECT count(*) FROM pending"), "1");
  // A message that is no text counts as not given, so "tea" stays. The new rule plans from now: 30
  // seconds are 30000 ms.
  ASSERT_TRUE(call(brain::methods::kHostReminderEdit,
                   {{"id", 2}, {"schedule", {{"kind", "interval"}, {"seconds", 30}}}, {"message", 4}}));
  EXPECT_EQ(value("SELECT message||' '||(next_at-" + std::to_string(now()) + ") FROM reminders WHERE id=2"),
            "tea 30000");
  // One ring for each edit, the mere rename included.
  EXPECT_EQ(rings(), 2);

  EXPECT_EQ(call(brain::methods::kHostReminderManage, {{"id", 2}, {"action", "pause"}}),
            json::parse(R"({"action": "pause", "id": 2, "ok": true})").value());
  auto removed = call(brain::methods::kHostReminderManage, {{"id", 2}, {"action", "remove"}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->dump(), R"({"action":"remove","id":2,"ok":true})");
  EXPECT_EQ(value("SELECT group_concat(id) FROM reminders"), "1");
  // One ring for the pause and one for the removal.
  EXPECT_EQ(rings(), 2);
}

}  // namespace
}  // namespace quimbly::reminders
