// The reminders database: its schema made on opening, and the list of every reminder (a snoozed
// reminder comes by its snooze time).
#include "reminders/reminders.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quimbly::reminders {
namespace {

// Reminder 4 comes first by its snooze at 200, not its next time of 500, then 1 at 300. Reminder 2
// has no time and follows them, and 3 is last although its 100 is the smallest, as it is paused.
TEST(Reminders, ListsEveryReminderInDueOrderWithItsNameModeAndNotice) {
  testing::TempDir dir;
  {
    auto database = db(dir.path());
    ASSERT_TRUE(database) << database.error();
    // Each row leaves something out: only 1 has a name, only 4 a mode, only 2 a notice, and the
    // rule of 2 is not JSON.
    database->exec(
        "INSERT INTO reminders(id,pet,message,rule,next_at,snooze_at,paused,request_key) VALUES"
        " (1,'pimsy','water the plants','{\"kind\":\"daily\"}',300,NULL,0,'a'),"
        " (2,'moss','stretch','not json',NULL,NULL,0,'b'),"
        " (3,'pimsy','" + std::string(60, 'x') + "','{}',100,NULL,1,'c'),"
        " (4,'moss','tea','{}',500,200,0,'d');"
        "INSERT INTO reminder_names VALUES (1,'Plants');"
        "INSERT INTO task_modes VALUES (4,'agent');"
        "INSERT INTO pending(reminder,due,missed) VALUES (2,50,0);");
    // Foreign keys are on: a reminder's rows go with it.
    database->exec("INSERT INTO reminders(id,pet,message,rule,request_key) VALUES (9,'p','m','{}','z');"
                   "INSERT INTO reminder_names VALUES (9,'gone'); DELETE FROM reminders WHERE id=9;");
    EXPECT_EQ(database->execAndGet("SELECT count(*) FROM reminder_names").getInt(), 1);
  }
  auto listed = list(dir.path());
  ASSERT_TRUE(listed) << listed.error();
  // The gaps are filled in on reading: the message serves as the name, notify as the mode, and an
  // unreadable rule becomes null.
  const json::Value expected = json::Value::parse(R"([
    {"id": 4, "message": "tea", "name": "tea", "mode": "agent", "rule": {}, "nextAt": 500, "snoozeAt": 200,
     "paused": false, "pending": false},
    {"id": 1, "message": "water the plants", "name": "Plants", "mode": "notify", "rule": {"kind": "daily"},
     "nextAt": 300, "snoozeAt": null, "paused": false, "pending": false},
    {"id": 2, "message": "stretch", "name": "stretch", "mode": "notify", "rule": null, "nextAt": null,
     "snoozeAt": null, "paused": false, "pending": true}
  ])");
  ASSERT_EQ(listed->size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*listed)[i], expected[i]) << i;
  EXPECT_EQ((*listed)[3]["id"], 3);
  // The message has 60 characters, and the name made from it stops at 50.
  EXPECT_EQ((*listed)[3]["name"], std::string(50, 'x'));
  EXPECT_EQ((*listed)[3]["paused"], true);
}

TEST(Reminders, AFileThatIsNotADatabaseGivesSQLitesText) {
  testing::TempDir dir;
  // The file needs content, since SQLite takes an empty file for a new database. Here the header
  // is wrong, and the text of SQLite's own error must come through unchanged.
  testing::write_file(dir / "reminders.sqlite3", std::string(4096, 'x'));
  auto listed = list(dir.path());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "file is not a database");
}

}  // namespace
}  // namespace quimbly::reminders
