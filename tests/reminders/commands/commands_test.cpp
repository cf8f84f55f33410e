// The pages' reminder commands through the command table, on the in-process desktop with the companion
// open: each command's main path and errors, the active pet's checks, the alarm rung after each change
// and the event after an edit.
#include "reminders/commands/commands.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/commands.h"
#include "core/state.h"
#include "host/host.h"
#include "reminders/alarm.h"
#include "reminders/reminders.h"
#include "testing/companion.h"
#include "testing/page_events.h"

namespace quimbly::reminders::commands {
namespace {

// The fixture seeds two reminders straight into the database, reaches the commands through the
// served table, and reads the outcome back from the database rather than trusting the answers. Its
// own channel is connected to the reminder switch's alarm, so a test can count the rings a command
// caused.
class ReminderCommands : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    write_pet("mochi", "Mochi", "");
    quimbly::commands::Table table;
    ASSERT_TRUE(add_rows(table));
    serve(std::move(table), "mochi");
    ASSERT_TRUE(companion);
    reminder_switch().alarm.connect(wake);
    auto database = db(companion->dir());
    ASSERT_TRUE(database);
    // One reminder of each of two pets, the first with a notice shown at revision 2.
    database->exec(
        "INSERT INTO reminders(id,pet,message,rule,next_at,request_key) VALUES"
        " (1,'mochi','water','{\"kind\":\"interval\",\"seconds\":60}',500,'a'),"
        " (2,'kuro','tea','{\"kind\":\"interval\",\"seconds\":60}',900,'b');"
        "INSERT INTO reminder_names VALUES (1,'Plants');"
        "INSERT INTO pending(id,reminder,due,missed,revision) VALUES (4,1,450,0,2);");
  }
  // The alarm lets go of the test's channel first, while the switch it belongs to can still be
  // reached; the base class tears down after that.
  void TearDown() override {
    reminder_switch().alarm.disconnect();
    CommandsFixture::TearDown();
  }
  // How many times the alarm rang since the last look.
  int rings() {
    // The deadline is the present moment, so the loop takes the rings already waiting and stops
    // when none is left. Counting empties the channel, so a second look starts from zero.
    int count = 0;
    while (wake->receive_until(clock, clock.now_ms())) ++count;
    return count;
  }
  // The query must yield a row, since execAndGet throws without one. The result is text, which is
  // why counts and flags are compared with strings such as "1".
  std::string value(const std::string& query) {
    auto database = db(companion->dir());
    return database->execAndGet(query).getString();
  }
  // Nothing is drained here, unlike in rings(): the result covers the whole test so far, so a
  // second look counts the earlier events again.
  std::vector<platform::Emitted> changed_events() {
    std::vector<platform::Emitted> found;
    for (auto& sent : desktop.events.all()) {
      if (sent.event == "reminders-changed") found.push_back(sent);
    }
    return found;
  }

  std::shared_ptr<Channel> wake = std::make_shared<Channel>();
};

// Compared with dump() as text, so the order of the members counts too. The values come from the
// seeded rows: missed 0 reads as false, and pet and message are those of reminder 1.
constexpr const char* kNotice = R"([{"id":4,"revision":2,"reminder":1,"pet":"mochi","message":"water","due":450,"missed":false}])";

TEST_F(ReminderCommands, TheListHasEveryPetsRemindersAndNeedsAnActivePet) {
  auto listed = call("list_reminders", json::Value::object());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // The rows come in the order of next_at, 500 before 900. The second belongs to kuro although
  // mochi is active.
  EXPECT_EQ((*listed)[0]["name"], "Plants");
  EXPECT_EQ((*listed)[0]["pending"], true);
  EXPECT_EQ((*listed)[1]["message"], "tea");
  // The same call is now refused, so the active pet is looked up on the call itself and not just
  // when the table is served.
  ASSERT_TRUE(state->update_settings([](Settings& settings) { settings.activeId.reset(); }));
  EXPECT_EQ(call("list_reminders", json::Value::object()), fail("Choose a pet first"));
}

// The cases share one database and run in order, so each starts from what the one before left.
// Reordering them changes the expected values.
TEST_F(ReminderCommands, ManagingChecksThePetFirstThenActsAndRingsTheAlarm) {
  struct Case {
    std::string name;
    json::Value args;
    Result<json::Record> answer;
    // Read after refusals as well. The case for reminder 2 expects "1" because the pause before it
    // left reminder 1 paused, and "0" returns with the resume.
    std::string paused;  // afterwards, of reminder 1
    // Rings since the previous case, as each look empties the channel: one for a change, none for
    // a refusal.
    int rings;
  };
  const std::vector<Case> cases = {
      {"another pet", {{"petId", "kuro"}, {"id", 1}, {"action", "pause"}}, fail("The companion has changed"), "0", 0},
      {"pause", {{"petId", "mochi"}, {"id", 1}, {"action", "pause"}}, json::Record(nullptr), "1", 1},
      // Reminders of every pet can be managed from the active one's window.
      {"another pet's reminder", {{"petId", "mochi"}, {"id", 2}, {"action", "pause"}}, json::Record(nullptr), "1", 1},
      {"resume", {{"petId", "mochi"}, {"id", 1}, {"action", "resume"}}, json::Record(nullptr), "0", 1},
      {"missing", {{"petId", "mochi"}, {"id", 9}, {"action", "pause"}}, fail("No such reminder"), "0", 0},
      {"unknown action", {{"petId", "mochi"}, {"id", 1}, {"action", "remove"}}, fail("Unknown reminder action"), "0", 0},
      {"no id", {{"petId", "mochi"}, {"action", "run"}},
       fail("invalid args `id` for command `manage_reminder`: command manage_reminder missing required key id"), "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("manage_reminder", c.args), c.answer);
    EXPECT_EQ(value("SELECT paused FROM reminders WHERE id=1"), c.paused);
    EXPECT_EQ(rings(), c.rings);
  }
  // This command takes "delete" and refuses "remove". Deleting reminder 2 leaves one row.
  ASSERT_TRUE(call("manage_reminder", {{"petId", "mochi"}, {"id", 2}, {"action", "delete"}}));
  EXPECT_EQ(value("SELECT count(*) FROM reminders"), "1");
}

TEST_F(ReminderCommands, AnEditAlwaysDropsTheNoticeRingsTheAlarmAndTellsEveryWindow) {
  ASSERT_TRUE(call("edit_reminder",
                   {{"id", 1}, {"name", nullptr}, {"message", "water the plants"}, {"mode", "notify"}, {"schedule", nullptr}}));
  // A null name and a null schedule mean keep what is there: the name stays Plants and next_at
  // stays 500, while the message changes.
  EXPECT_EQ(value("SELECT message||' '||next_at||' '||name FROM reminders JOIN reminder_names ON reminder=id"),
            "water the plants 500 Plants");
  // The notice goes although the schedule was kept; a new message is enough.
  EXPECT_EQ(value("SELECT count(*) FROM pending"), "0");
  EXPECT_EQ(rings(), 1);
  auto events = changed_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_TRUE(events[0].payload.is_null());

  ASSERT_TRUE(call("edit_reminder", {{"id", 1},
                                     {"name", " Garden "},
                                     {"message", "water"},
                                     {"mode", "agent"},
                                     {"schedule", {{"kind", "interval"}, {"seconds", 120}}}}));
  // A new schedule plans from the present: 120 seconds give a next_at 120000 ms ahead. The name is
  // stored without its outer spaces. Both joined tables have a reminder column, so the joins need
  // their aliases.
  EXPECT_EQ(value("SELECT rule||' '||(next_at-" + std::to_string(clock.now_ms()) +
                  ")||' '||name||' '||mode FROM reminders JOIN reminder_names n ON n.reminder=id "
                  "JOIN task_modes m ON m.reminder=id"),
            R"({"kind":"interval","seconds":120} 120000 Garden agent)");

  // Refused before it runs: a schedule that is no rule. Refused by the edit: the rest.
  struct Case {
    std::string name;
    json::Value args;
    std::string error;
  };
  // The cases leave out name, and the last three schedule too, yet those reach the edit's own
  // errors: an absent key is accepted just as null is.
  const std::vector<Case> cases = {
      {"no rule",
       {{"id", 1}, {"message", "m"}, {"mode", "notify"}, {"schedule", {{"kind", "daily"}, {"hour", 9}}}},
       "invalid args `schedule` for command `edit_reminder`: missing field `minute`"},
      {"missing", {{"id", 7}, {"message", "m"}, {"mode", "notify"}}, "This task can't be found"},
      {"blank", {{"id", 1}, {"message", " "}, {"mode", "notify"}}, "A task must be 1 to 1000 characters"},
      {"mode", {{"id", 1}, {"message", "m"}, {"mode", "Notify"}}, "无效任务类型"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("edit_reminder", c.args), fail(c.error));
  }
  // This ring is the second edit's, as the first was already counted. The four refusals added
  // none.
  EXPECT_EQ(rings(), 1);
  // One event for each of the two successful edits, counted from the start of the test.
  EXPECT_EQ(changed_events().size(), 2u);
  EXPECT_EQ(value("SELECT message FROM reminders WHERE id=1"), "water");
}

TEST_F(ReminderCommands, ResolvingAnswersTheNoticesLeftAndRefusesAStaleReceipt) {
  // The notice stands at revision 2, so a receipt for revision 1 answers something the user has
  // not seen in its latest form. It is refused without a ring.
  EXPECT_EQ(call("resolve_reminders", {{"items", {{{"id", 4}, {"revision", 1}}}}, {"snooze", false}}),
            fail("The reminder changed. See the latest one"));
  EXPECT_EQ(rings(), 0);
  // Resolving nothing is no error: the answer is the list of notices still pending, here the
  // seeded one unchanged.
  auto unchanged = call("resolve_reminders", {{"items", json::Value::array()}, {"snooze", false}});
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(unchanged->dump(), kNotice);
  auto snoozed = call("resolve_reminders", {{"items", {{{"id", 4}, {"revision", 2}}}}, {"snooze", true}});
  ASSERT_TRUE(snoozed) << snoozed.error();
  EXPECT_EQ(snoozed->dump(), "[]");
  // A snooze sets snooze_at ten minutes ahead, 600000 ms, and takes the notice out of the answer.
  EXPECT_EQ(value("SELECT snooze_at-" + std::to_string(clock.now_ms()) + " FROM reminders WHERE id=1"), "600000");
  // Both successful calls rang, including the one with no items.
  EXPECT_EQ(rings(), 2);
  EXPECT_EQ(call("resolve_reminders", {{"items", {{{"id", 4}}}}, {"snooze", true}}),
            fail("invalid args `items` for command `resolve_reminders`: missing field `revision`"));
}

TEST_F(ReminderCommands, PendingNoticesAreNoneWhileTheRemindersAreOff) {
  Switch& reminders = reminder_switch();
  // Switching off hides the notice but keeps it: once the switch is on again, the same id and
  // revision come back.
  reminders.on.store(false);
  auto off = call("pending_reminders", json::Value::object());
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->dump(), "[]");
  reminders.on.store(true);
  auto on = call("pending_reminders", json::Value::object());
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->dump(), kNotice);
}

}  // namespace
}  // namespace quimbly::reminders::commands
