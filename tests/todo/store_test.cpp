/*
 * Checks the to-do store against real SQLite files in a temporary folder, with Friday 14 March
 * 2025 in Berlin as today. The moment is handed in as a `store::Now`, which carries the instant,
 * the day and the function that turns a local day and time into an instant, so no result here
 * hangs on the computer's own clock. The tests act through the store's functions and then compare
 * the returned to-do, the list or the raw columns. States that are awkward to reach that way, such
 * as a due mark or an unreadable day, are planted with direct UPDATEs. Every test has its own
 * fixture and database, so ids count from 1, and several statements rely on that by naming ids as
 * literals.
 */
#include "todo/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/english.h"
#include "testing/temp_dir.h"
#include "today.h"

namespace quimbly::todo {
namespace {

namespace fs = std::filesystem;
using namespace date::literals;
using store::Fields;
using store::Todo;
using when::Day;
using when::Group;

// The zone is looked up on the first call and kept. The result is empty where `when::alert_at`
// gives no instant, so a caller that dereferences it needs a day and time that exist in Berlin.
std::optional<std::int64_t> berlin(Day day, when::Time time) {
  static const date::time_zone* zone = date::locate_zone("Europe/Berlin");
  return when::alert_at(*zone, day, time);
}

// The sum goes through `sys_days`, a plain count of days, so it carries over the end of a month or
// year.
Day plus(Day day, int n) { return Day{date::sys_days{day} + date::days{n}}; }

// The time context at `hour`:`minute` of `today` in Berlin.
store::Now at(int hour, int minute = 0, Day today = kToday) {
  // Instants are in milliseconds. Berlin is one hour ahead of UTC on 14 March, so `at(8)` is 07:00
  // UTC.
  return {.local = berlin, .now = *berlin(today, {hour, minute}), .today = today};
}

// An absent field and an empty one differ: for `store::update`, absent keeps the stored value and
// "" clears it.
Fields fields(std::optional<std::string> title, std::optional<std::string> day = {}, std::optional<std::string> time = {},
              std::optional<std::string> repeat = {}) {
  return {std::move(title), std::move(day), std::move(time), std::move(repeat)};
}

// `add` and `column` are the two halves of most tests: the first writes through the store at 08:00
// unless told otherwise, the second reads what was stored without going through the store's own
// reading.
class TodoStore : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    // A failed open ends `SetUp` with a fatal failure, and GoogleTest then skips the test body, so
    // `db()` is not dereferenced while it is empty.
    auto opened = store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
  }

  SQLite::Database& db() { return *db_; }

  // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  // After a failure the test goes on with a default to-do.
  Todo add(std::string title, std::optional<std::string> day = {}, std::optional<std::string> time = {},
           std::optional<std::string> repeat = {}, const store::Now& now = at(8)) {
    auto added = store::add(db(), fields(std::move(title), std::move(day), std::move(time), std::move(repeat)), "app",
                            std::nullopt, now);
    EXPECT_TRUE(added) << added.error();
    return added.value_or(Todo{});
  }

  // One column of one to-do as stored; "NULL" for none.
  std::string column(std::int64_t id, const std::string& name) {
    // A column name cannot be bound as a parameter, so it is joined into the text, while the id is
    // bound. SQLite turns the value into text itself: a real 3 reads as "3.0", an integer 5 as
    // "5".
    SQLite::Statement query(db(), "SELECT " + name + " FROM todos WHERE id=?");
    query.bind(1, id);
    if (!query.executeStep()) return "no row";
    return query.getColumn(0).isNull() ? "NULL" : query.getColumn(0).getString();
  }

  // Titles in the order of `store::list`, which puts done to-dos after the open ones.
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    auto listed = store::list(db(), kToday);
    EXPECT_TRUE(listed) << listed.error();
    for (const Todo& todo : listed.value_or(std::vector<Todo>{})) out.push_back(todo.title);
    return out;
  }

  // Members are destroyed in reverse order, so the connection in `db_` closes before `dir_` goes.
  // Keep this order.
  testing::TempDir dir_;
  std::optional<SQLite::Database> db_;
};

// ---- Opening -------------------------------------------------------------------------------------------

TEST_F(TodoStore, OpeningAFileWithoutPositionsNumbersItsToDosOnce) {
  // SQLite creates a missing file but not a missing folder, so the folder has to be there before
  // the old database is made.
  const fs::path old_dir = dir_ / "old";
  fs::create_directories(old_dir);
  {
    // The inner block closes this connection before the store opens the same file.
    SQLite::Database old((old_dir / "todos.sqlite3").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The table has no `position` column, which is what makes the store number the rows at
    // opening. The rows are inserted out of date order so that numbering by id would give another
    // result.
    old.exec(
        "CREATE TABLE todos(id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, day TEXT, time TEXT,"
        " repeat TEXT, alert_at INTEGER, snooze_at INTEGER, due_since INTEGER, done_at INTEGER,"
        " tomatoes INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, source TEXT NOT NULL DEFAULT 'app',"
        " request_key TEXT UNIQUE);"
        "INSERT INTO todos(title,day,time,created_at) VALUES"
        " ('undated a',NULL,NULL,1), ('later day',  '2025-03-20',NULL,1), ('timed','2025-03-14','18:00',1),"
        " ('untimed','2025-03-14',NULL,1), ('early','2025-03-14','08:00',1), ('undated b',NULL,NULL,1);");
  }
  {
    auto opened = store::open(old_dir);
    ASSERT_TRUE(opened) << opened.error();
    // Ordering by id after position settles the ties, so the two undated to-dos come back in a
    // fixed order.
    SQLite::Statement query(*opened, "SELECT title, position FROM todos ORDER BY position, id");
    std::vector<std::pair<std::string, double>> got;
    while (query.executeStep()) got.emplace_back(query.getColumn(0).getString(), query.getColumn(1).getDouble());
    // A row-value comparison that meets two NULLs is not true, so a to-do never counts itself when it
    // has no day or no time: the untimed to-do of a day shares the position of the day's last timed one,
    // and the undated ones share one position.
    const std::vector<std::pair<std::string, double>> want = {{"early", 1},     {"timed", 2},     {"untimed", 2},
                                                              {"later day", 3}, {"undated a", 4}, {"undated b", 4}};
    // "later day" gets 3 for the three to-dos of 14 March before it, and the undated ones get 4
    // for the four that have a day.
    EXPECT_EQ(got, want);
    // 100 is a value the numbering would not give to six rows. If the second opening numbered
    // again, "early" would be back at 1.
    opened->exec("UPDATE todos SET position=100 WHERE title='early'");
  }
  auto again = store::open(old_dir);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->execAndGet("SELECT position FROM todos WHERE title='early'").getDouble(), 100);
}

TEST_F(TodoStore, OpeningFailsWithSqlitesTextWhereNoFileCanBe) {
  // Neither "missing" nor "folder" exists, and the store does not create them.
  auto opened = store::open(dir_ / "missing" / "folder");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "unable to open database file");
}

// ---- Titles, days and times -----------------------------------------------------------------------------

TEST_F(TodoStore, TitlesAreCollapsedAndLimitedTo200Characters) {
  // Tab, newline, the ideographic space U+3000 and the no-break space U+00A0 all count as white
  // space. Each run becomes one space, and the ends are trimmed.
  EXPECT_EQ(store::title("  buy \t milk \n\u3000 today\u00a0 "), "buy milk today");
  std::string chinese;
  // This character takes three bytes in UTF-8, so 200 of them are 600 bytes. The title passes
  // because the limit counts characters; a limit in bytes would refuse it.
  for (int i = 0; i < 200; ++i) chinese += "字";
  EXPECT_EQ(store::title(chinese), chinese);
  // Titles made of white space alone collapse to nothing and are refused as empty. The last two
  // are one character too long, in three-byte and in one-byte characters.
  for (const std::string& bad : {std::string("   "), std::string(""), std::string("\u3000\n"), chinese + "字",
                                 std::string(201, 'a')}) {
    auto refused = store::title(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "A to-do needs 1 to 200 characters");
  }
}

TEST_F(TodoStore, SettleWritesCanonicallyAndRefusesWhatDoesNotRead) {
  // `refused` defaults to false, so the rows that must fail are the ones that set it at their end.
  struct Case {
    const char* name;
    std::optional<std::string_view> day, time, repeat;
    std::optional<std::string> want_day, want_time, want_repeat;
    bool refused = false;
  };
  // A time or a repeat needs a day, so either one alone takes today's. Repeat names are matched
  // with their case, 24:00 is not a time, and 2025 has no 29 February.
  const std::vector<Case> cases = {
      {"Nothing", {}, {}, {}, {}, {}, {}},
      {"Lenient", "2025-3-9", "9:05", "weekly", "2025-03-09", "09:05", "weekly"},
      {"TimeAloneIsToday", {}, "18:30", {}, "2025-03-14", "18:30", {}},
      {"RepeatAloneIsToday", "", {}, "daily", "2025-03-14", {}, "daily"},
      {"NoneIsNoRepeat", {}, {}, "none", {}, {}, {}},
      {"EmptyIsNothing", "", "", "", {}, {}, {}},
      {"CapitalRepeat", {}, {}, "Daily", {}, {}, {}, true},
      {"Midnight24", {}, "24:00", {}, {}, {}, {}, true},
      {"BadDay", "2025-02-29", {}, {}, {}, {}, {}, true},
  };
  for (const Case& c : cases) {
    auto settled = store::settle(c.day, c.time, c.repeat, kToday);
    // The `continue` matters: a refused result holds an error, and the comparisons below would
    // dereference a value that is not there.
    if (c.refused) {
      ASSERT_FALSE(settled) << c.name;
      EXPECT_EQ(settled.error(), "That date, time or repeat is not valid") << c.name;
      continue;
    }
    ASSERT_TRUE(settled) << c.name << ": " << settled.error();
    EXPECT_EQ(settled->day, c.want_day) << c.name;
    EXPECT_EQ(settled->time, c.want_time) << c.name;
    EXPECT_EQ(settled->repeat, c.want_repeat) << c.name;
  }
}

TEST_F(TodoStore, FieldsReadFromAnObjectOrAnArrayOfFour) {
  // The unknown key "other" is passed over and the absent "repeat" is no error.
  auto object = json::read_text<Fields>(R"({"title":"a","day":null,"time":"9:05","other":1})");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->title, "a");
  EXPECT_EQ(object->day, std::nullopt);
  EXPECT_EQ(object->time, "9:05");
  // In an array the fields go by place: title, day, time, repeat. All four must be there, so three
  // or five entries are refused further down.
  auto array = json::read_text<Fields>(R"(["a",null,null,"daily"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->repeat, "daily");
  auto twice = json::read_text<Fields>(R"({"title":"a","title":"b"})");
  ASSERT_FALSE(twice);
  // Column 20 is the closing quote of the second "title": the first key, its value and the comma
  // take columns 2 to 13, and the second key takes 14 to 20.
  EXPECT_EQ(twice.error(), "duplicate field `title` at line 1 column 20");
  EXPECT_FALSE(json::read_text<Fields>(R"(["a",null,null])"));
  EXPECT_FALSE(json::read_text<Fields>(R"(["a",null,null,null,null])"));
  EXPECT_FALSE(json::read_text<Fields>(R"({"title":5})"));
}

// ---- Adding, editing, completing ---------------------------------------------------------------------------

TEST_F(TodoStore, AddFilesByDayAndSetsOnlyAlertsStillToCome) {
  // A time without a day is filed under today, and at 08:00 an alert at 18:00 is still ahead, so
  // it is set.
  const Todo timed = add("call Anna", {}, "18:00");
  EXPECT_EQ(timed.day, "2025-03-14");
  EXPECT_EQ(timed.group, Group::today);
  EXPECT_EQ(column(timed.id, "alert_at"), std::to_string(*berlin(kToday, {18, 0})));
  EXPECT_EQ(column(timed.id, "source"), "app");

  const Todo repeating = add("stretch", {}, {}, "weekdays");
  EXPECT_EQ(repeating.day, "2025-03-14");
  ASSERT_TRUE(repeating.repeat);
  EXPECT_EQ(repeating.repeat->kind, when::Repeat::weekdays);

  const Todo undated = add("read a book");
  EXPECT_EQ(undated.day, std::nullopt);
  EXPECT_EQ(undated.group, Group::later);

  const Todo past = add("breakfast", "2025-03-14", "07:30");
  EXPECT_EQ(column(past.id, "alert_at"), "NULL");
  // The alert must lie strictly after now: 08:00 at 08:00 sets none, just like 07:30 above.
  const Todo now = add("this minute", "2025-03-14", "08:00");
  EXPECT_EQ(column(now.id, "alert_at"), "NULL");

  // A new to-do goes behind those already there. This is the third one added, so its position is
  // 3, whatever its day.
  EXPECT_EQ(column(undated.id, "position"), "3.0");
  EXPECT_EQ(store::to_json(timed).dump(),
            R"({"id":1,"title":"call Anna","day":"2025-03-14","time":"18:00","repeat":null,"doneAt":null,)"
            R"("tomatoes":0,"due":false,"group":"today","carried":false})");
}

TEST_F(TodoStore, AddRefusesBadTitlesAndTimes) {
  // A missing title is refused with the same text as an empty one.
  auto empty = store::add(db(), fields(std::nullopt), "app", std::nullopt, at(8));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "A to-do needs 1 to 200 characters");
  auto late = store::add(db(), fields("x", {}, "24:00"), "app", std::nullopt, at(8));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "That date, time or repeat is not valid");
  // Both refusals happen without leaving a row behind.
  EXPECT_EQ(db().execAndGet("SELECT count(*) FROM todos").getInt(), 0);
}

TEST_F(TodoStore, ASecondAddWithTheSameKeyReturnsTheFirstToDoUnchanged) {
  auto first = store::add(db(), fields("water plants"), "brain", "k1", at(8));
  ASSERT_TRUE(first) << first.error();
  // The key "k1" marks a repeated request, so the new title is dropped and the stored to-do comes
  // back.
  auto second = store::add(db(), fields("something else", "2025-04-01"), "brain", "k1", at(9));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->title, "water plants");
  // The key is looked up before the title is checked. A blank title would be refused under a new
  // key, but here the call succeeds with the first to-do.
  auto invalid = store::add(db(), fields("   "), "brain", "k1", at(9));
  ASSERT_TRUE(invalid) << invalid.error();
  EXPECT_EQ(invalid->id, first->id);
  EXPECT_EQ(db().execAndGet("SELECT count(*) FROM todos").getInt(), 1);
  EXPECT_EQ(column(first->id, "source"), "brain");
}

TEST_F(TodoStore, AnAddThatLosesTheRaceForItsKeyReturnsTheWinnersToDo) {
  auto other = store::open(dir_.path());
  ASSERT_TRUE(other) << other.error();
  std::optional<std::int64_t> winner;
  // Between this add's look-up and its insert, another connection adds under the same key.
  store::detail::set_point_hook([&](std::string_view point) {
    // The inner add passes the same point and calls this hook again. `winner` is set to 0 before
    // that add, so the second call returns at once; without it the two would call each other
    // without end.
    if (point != "add-looked-up" || winner) return;
    winner = 0;
    auto added = store::add(*other, fields("from the other window"), "app", "same", at(8));
    // An ASSERT in a lambda leaves the lambda, not the test. `winner` then stays 0, which matches
    // no stored id, so the comparison after the add fails as well.
    ASSERT_TRUE(added) << added.error();
    winner = added->id;
  });
  auto lost = store::add(db(), fields("from this window"), "app", "same", at(8));
  // The hook outlives this test unless it is taken out, and it refers to `winner` and `other`,
  // which are locals here.
  store::detail::set_point_hook(nullptr);
  ASSERT_TRUE(lost) << lost.error();
  // Without this check the test could pass although the hook was not reached and no race took
  // place.
  ASSERT_TRUE(winner);
  EXPECT_EQ(lost->id, *winner);
  EXPECT_EQ(lost->title, "from the other window");
  EXPECT_EQ(db().execAndGet("SELECT count(*) FROM todos").getInt(), 1);
}

TEST_F(TodoStore, UpdateKeepsWhatIsNotGivenAndClearsSnoozeAndDue) {
  const Todo todo = add("dentist", "2025-03-20", "10:00");
  // Planted so that the edit has a snooze and a due mark to clear. Id 1 is the to-do just added.
  db().exec("UPDATE todos SET snooze_at=1, due_since=2 WHERE id=1");

  // Only the time is given, so title and day stay. "9:5" reads as five past nine and is stored as
  // "09:05".
  auto moved = store::update(db(), todo.id, fields(std::nullopt, std::nullopt, "9:5"), at(8));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->title, "dentist");
  EXPECT_EQ(moved->day, "2025-03-20");
  EXPECT_EQ(moved->time, "09:05");
  EXPECT_EQ(column(todo.id, "alert_at"), std::to_string(*berlin(2025_y / 3 / 20, {9, 5})));
  EXPECT_EQ(column(todo.id, "snooze_at"), "NULL");
  EXPECT_EQ(column(todo.id, "due_since"), "NULL");

  // An empty day keeps a day while a time remains: today's.
  auto kept = store::update(db(), todo.id, fields(std::nullopt, ""), at(8));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->day, "2025-03-14");
  // With day and time both empty nothing needs a day any more, so the to-do becomes undated and
  // loses its alert.
  auto undated = store::update(db(), todo.id, fields(" new  title ", "", ""), at(8));
  ASSERT_TRUE(undated) << undated.error();
  EXPECT_EQ(undated->title, "new title");
  EXPECT_EQ(undated->day, std::nullopt);
  EXPECT_EQ(undated->time, std::nullopt);
  EXPECT_EQ(column(todo.id, "alert_at"), "NULL");

  auto missing = store::update(db(), 99, fields("x"), at(8));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such to-do");
  auto bad = store::update(db(), todo.id, fields(std::nullopt, "2025-13-01"), at(8));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "That date, time or repeat is not valid");
  // The refused edit above left the to-do as it was.
  EXPECT_EQ(column(todo.id, "title"), "new title");
}

TEST_F(TodoStore, EditingADoneToDoSetsNoAlert) {
  const Todo todo = add("file taxes", "2025-03-20", "10:00");
  ASSERT_TRUE(store::complete(db(), todo.id, at(8)));
  // The new day is still ahead, so an open to-do would get an alert for 10:00 on 21 March. This
  // one is done, and editing does not reopen it.
  auto edited = store::update(db(), todo.id, fields(std::nullopt, "2025-03-21"), at(8));
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->group, Group::done);
  EXPECT_EQ(column(todo.id, "alert_at"), "NULL");
}

TEST_F(TodoStore, CompletingARepeatMovesItOnAndAnythingElseIsDone) {
  struct Case {
    const char* name;
    const char* day;
    const char* repeat;
    const char* next;
  };
  // Friday 14 March.
  for (const Case& c : {Case{"DailyToday", "2025-03-14", "daily", "2025-03-15"},
                        Case{"WeekdaysFriday", "2025-03-14", "weekdays", "2025-03-17"},
                        Case{"WeeklyKeepsWeekday", "2025-03-11", "weekly", "2025-03-18"},
                        Case{"DailyLate", "2025-03-01", "daily", "2025-03-15"}}) {
    // The next day is the first one of the repeat after today, not merely after the stored day:
    // "DailyLate" goes from 1 March to 15 March, not to 2 March, and "WeekdaysFriday" skips the
    // weekend to Monday 17.
    const Todo todo = add(c.name, c.day, "07:00", c.repeat);
    auto completed = store::complete(db(), todo.id, at(8));
    ASSERT_TRUE(completed) << completed.error();
    EXPECT_EQ(completed->day, c.next) << c.name;
    EXPECT_EQ(completed->done_at, std::nullopt) << c.name;
    EXPECT_EQ(column(todo.id, "alert_at"), std::to_string(*berlin(*when::parse_day(c.next), {7, 0}))) << c.name;
  }

  const Todo once = add("post letter", "2025-03-14", "18:00");
  // The focus link is set so that completing has one to remove. Completing a repeat is not checked
  // for this.
  ASSERT_TRUE(store::set_focus(db(), once.id));
  auto done = store::complete(db(), once.id, at(9));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->done_at, at(9).now);
  EXPECT_EQ(done->group, Group::done);
  EXPECT_EQ(column(once.id, "alert_at"), "NULL");
  EXPECT_EQ(store::focus_on(db(), kToday).value(), std::nullopt);

  // Done already: nothing changes, not even the focus link.
  ASSERT_TRUE(store::set_focus(db(), once.id));
  auto again = store::complete(db(), once.id, at(10));
  ASSERT_TRUE(again) << again.error();
  // The first completion's time of 09:00 stays, although the second call came at 10:00.
  EXPECT_EQ(again->done_at, at(9).now);
  EXPECT_EQ(store::focus_on(db(), kToday).value()->id, once.id);

  EXPECT_EQ(store::complete(db(), 99, at(9)).error(), "No such to-do");
}

TEST_F(TodoStore, ReopenClearsDoneAndRecomputesTheAlert) {
  const Todo todo = add("call", "2025-03-14", "18:00");
  ASSERT_TRUE(store::complete(db(), todo.id, at(9)));
  auto reopened = store::reopen(db(), todo.id, at(10));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->done_at, std::nullopt);
  EXPECT_EQ(reopened->group, Group::today);
  EXPECT_EQ(column(todo.id, "alert_at"), std::to_string(*berlin(kToday, {18, 0})));
  // The to-do is open already, yet the alert is worked out again: at 19:00 its 18:00 has passed,
  // so the stored alert is cleared.
  ASSERT_TRUE(store::reopen(db(), todo.id, at(19)));
  EXPECT_EQ(column(todo.id, "alert_at"), "NULL");
  EXPECT_EQ(store::reopen(db(), 99, at(9)).error(), "No such to-do");
}

TEST_F(TodoStore, RemovingTheFocusedToDoKeepsItsBookings) {
  const Todo todo = add("write report");
  ASSERT_TRUE(store::set_focus(db(), todo.id));
  // Two bookings of the to-do, at 100 and 50, under different titles. Removal cuts their link to
  // it but keeps the titles, so the time spent can still be named.
  db().exec("INSERT INTO spent(at,todo,title) VALUES(100,1,'write report'), (50,1,'older')");
  ASSERT_TRUE(store::remove(db(), todo.id));
  ASSERT_TRUE(store::remove(db(), todo.id));  // nothing left: no error
  EXPECT_EQ(store::focus_on(db(), kToday).value(), std::nullopt);
  EXPECT_EQ(db().execAndGet("SELECT count(*) FROM spent WHERE todo IS NULL").getInt(), 2);
  // From 60 on, just the booking at 100 counts; from 0 on, both do.
  auto spent = store::spent_since(db(), 60);
  ASSERT_TRUE(spent) << spent.error();
  ASSERT_EQ(spent->size(), 1u);
  EXPECT_EQ((*spent)[0].at, 100);
  EXPECT_EQ((*spent)[0].title, "write report");
  EXPECT_EQ(store::spent_since(db(), 0)->size(), 2u);
}

// ---- Answers to due to-dos -----------------------------------------------------------------------------------

TEST_F(TodoStore, AnswersSnoozeDismissAndComplete) {
  const Todo a = add("a", "2025-03-14", "09:00");
  const Todo b = add("b", "2025-03-14", "09:00", "daily");
  const Todo done = add("c");
  ASSERT_TRUE(store::complete(db(), done.id, at(8)));
  // The state of a to-do whose alert has come: marked due, with no alert left to wait for.
  db().exec("UPDATE todos SET due_since=5, alert_at=NULL WHERE id IN (1,2)");

  const std::vector<std::int64_t> both = {a.id, b.id};
  struct Case {
    const char* action;
    std::int64_t until;
  };
  // Answered at 10:00, the four snoozes end at 10:10, at 11:00, at 20:00 today and at 09:00 on 15
  // March.
  for (const Case& c : {Case{"snooze10", at(10).now + 600'000}, Case{"snooze60", at(10).now + 3'600'000},
                        Case{"tonight", *berlin(kToday, {20, 0})}, Case{"tomorrow", *berlin(plus(kToday, 1), {9, 0})}}) {
    // The state is put back before every round, so the values checked come from this action and
    // not from the one before.
    db().exec("UPDATE todos SET due_since=5, snooze_at=NULL WHERE id IN (1,2)");
    ASSERT_TRUE(store::answer(db(), both, c.action, at(10))) << c.action;
    EXPECT_EQ(column(a.id, "snooze_at"), std::to_string(c.until)) << c.action;
    EXPECT_EQ(column(b.id, "due_since"), "NULL") << c.action;
  }
  // A snooze of a done or unknown to-do changes nothing.
  const std::vector<std::int64_t> others = {done.id, 99};
  ASSERT_TRUE(store::answer(db(), others, "snooze10", at(10)));
  EXPECT_EQ(column(done.id, "snooze_at"), "NULL");
  ASSERT_TRUE(store::answer(db(), others, "dismiss", at(10)));

  db().exec("UPDATE todos SET due_since=5 WHERE id=1");
  ASSERT_TRUE(store::answer(db(), std::vector<std::int64_t>{a.id}, "dismiss", at(10)));
  EXPECT_EQ(column(a.id, "due_since"), "NULL");

  // Neither to-do is due by now, and "done" works all the same. It follows the rule of
  // `store::complete`: "a" is done for good, while the daily "b" moves to the next day and stays
  // open.
  ASSERT_TRUE(store::answer(db(), both, "done", at(10)));
  EXPECT_EQ(column(a.id, "done_at"), std::to_string(at(10).now));
  EXPECT_EQ(column(b.id, "day"), "2025-03-15");
  EXPECT_EQ(column(b.id, "done_at"), "NULL");
}

TEST_F(TodoStore, RefusedAnswersChangeNothing) {
  const Todo a = add("a");
  const Todo b = add("b");
  // There is no WHERE, so both to-dos are marked due, and any change by a refused answer would
  // show.
  db().exec("UPDATE todos SET due_since=5");
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    const char* action;
    store::Now now;
    const char* error;
  };
  // "tonight" means 20:00 and must still be ahead, so 20:00 itself is too late. "tomorrow" has to
  // turn 09:00 into an instant and is refused when `local` is empty. An unknown action gives the
  // same text as an unknown id.
  const std::vector<Case> cases = {
      {"UnknownAction", {a.id}, "later", at(10), "No such to-do"},
      {"DoneOfUnknownId", {a.id, 99}, "done", at(10), "No such to-do"},
      {"TonightAtEight", {a.id}, "tonight", at(20), "That date, time or repeat is not valid"},
      {"TonightAfterEight", {a.id}, "tonight", at(21, 30), "That date, time or repeat is not valid"},
      {"TomorrowWithoutInstant", {a.id}, "tomorrow", {.local = nullptr, .now = at(10).now, .today = kToday},
       "That date, time or repeat is not valid"},
  };
  for (const Case& c : cases) {
    auto answered = store::answer(db(), c.ids, c.action, c.now);
    ASSERT_FALSE(answered) << c.name;
    EXPECT_EQ(answered.error(), c.error) << c.name;
  }
  // The first id of "DoneOfUnknownId" was not completed either: the answer is all or nothing.
  EXPECT_EQ(column(a.id, "done_at"), "NULL");
  EXPECT_EQ(column(b.id, "due_since"), "5");
  // With no ids there is nothing to answer, and the call succeeds before the action's name
  // matters.
  EXPECT_TRUE(store::answer(db(), {}, "anything", at(10)));
}

// ---- Moving and order -----------------------------------------------------------------------------------------

TEST_F(TodoStore, MovingBetweenTodayAndLater) {
  // `store::move_to` takes the id, whether the to-do goes to today, and the to-do it should stand
  // in front of, if there is one.
  const Todo todo = add("plan trip", "2025-03-14", "18:00");
  auto later = store::move_to(db(), todo.id, false, std::nullopt, at(8));
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->day, std::nullopt);
  EXPECT_EQ(later->time, std::nullopt);
  EXPECT_EQ(later->group, Group::later);
  EXPECT_EQ(column(todo.id, "alert_at"), "NULL");

  // Coming back sets today's day, but the 18:00 dropped on the way to later is not restored.
  auto today = store::move_to(db(), todo.id, true, std::nullopt, at(8));
  ASSERT_TRUE(today) << today.error();
  EXPECT_EQ(today->day, "2025-03-14");
  EXPECT_EQ(today->time, std::nullopt);

  // 10 March is a Monday before today, so this to-do counts under today. A repeat sent to later
  // keeps its day and time pattern and moves to its next date after today, Monday 17 March.
  const Todo weekly = add("team sync", "2025-03-10", "09:00", "weekly");
  db().exec("UPDATE todos SET snooze_at=7 WHERE id=2");
  auto on = store::move_to(db(), weekly.id, false, std::nullopt, at(8));
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->day, "2025-03-17");
  EXPECT_EQ(on->time, "09:00");
  EXPECT_EQ(column(weekly.id, "snooze_at"), "NULL");
  EXPECT_EQ(column(weekly.id, "alert_at"), std::to_string(*berlin(2025_y / 3 / 17, {9, 0})));

  // Staying in its group keeps the alert state; only the order changes.
  db().exec("UPDATE todos SET snooze_at=7 WHERE id=2");
  ASSERT_TRUE(store::move_to(db(), weekly.id, false, todo.id, at(8)));
  EXPECT_EQ(column(weekly.id, "snooze_at"), "7");

  // A done to-do can be named in a move without an error, but it keeps its day and its position.
  ASSERT_TRUE(store::complete(db(), todo.id, at(8)));
  const std::string position = column(todo.id, "position");
  auto done = store::move_to(db(), todo.id, true, std::nullopt, at(8));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->day, "2025-03-14");
  EXPECT_EQ(column(todo.id, "position"), position);

  EXPECT_EQ(store::move_to(db(), 99, true, std::nullopt, at(8)).error(), "No such to-do");
  // The to-do itself exists here; the one to stand in front of does not, and that is refused too.
  EXPECT_EQ(store::move_to(db(), weekly.id, true, 99, at(8)).error(), "No such to-do");
}

TEST_F(TodoStore, MovingInFrontTakesTheMidpointOrGoesFirst) {
  for (const char* title : {"a", "b", "c"}) add(title);
  // The positions are 1, 2 and 3. "c" goes in front of "b", halfway between 1 and 2. "b" then goes
  // in front of "a", which has nothing before it, so it takes one less than 1.
  ASSERT_TRUE(store::move_to(db(), 3, false, 2, at(8)));
  EXPECT_EQ(column(3, "position"), "1.5");
  ASSERT_TRUE(store::move_to(db(), 2, false, 1, at(8)));
  EXPECT_EQ(column(2, "position"), "0.0");
  EXPECT_EQ(titles(), (std::vector<std::string>{"b", "a", "c"}));
  // In front of itself: after every other.
  ASSERT_TRUE(store::move_to(db(), 2, false, 2, at(8)));
  EXPECT_EQ(titles(), (std::vector<std::string>{"a", "c", "b"}));
}

// The halving runs like this: the anchor stands at 1, the first move lands at 0, the next at 0.5,
// then 0.75. Once no double is left in between, the order can hold only if other to-dos get new
// positions.
TEST_F(TodoStore, AHundredMovesInFrontOfOneToDoKeepTheOrder) {
  add("anchor");
  add("first");
  std::vector<std::string> want;
  // Each new to-do goes between the one moved before it and the anchor: the gap halves every time, and
  // after some fifty moves no double lies between the two.
  for (int i = 0; i < 100; ++i) {
    const Todo todo = add("moved " + std::to_string(i));
    auto moved = store::move_to(db(), todo.id, false, 1, at(8));
    ASSERT_TRUE(moved) << moved.error();
    want.push_back(todo.title);
  }
  want.push_back("anchor");
  want.push_back("first");
  EXPECT_EQ(titles(), want);
  // The 100 moved to-dos and the two others all stand at different positions, so the order does
  // not rest on ids breaking ties.
  EXPECT_EQ(db().execAndGet("SELECT count(DISTINCT position) FROM todos").getInt(), 102);
}

TEST_F(TodoStore, MovingInFrontOfAToDoThatSharesItsPositionLandsRightBeforeIt) {
  for (const char* title : {"a", "b", "c", "d"}) add(title);
  // As the first numbering leaves undated to-dos.
  db().exec("UPDATE todos SET position=2 WHERE id IN (2,3)");
  // "b" and "c" both stand at 2, in order of id. Between 1 and 2 "d" would land before "b", and at
  // 2 its higher id would put it after "c", so a midpoint alone cannot give this order.
  ASSERT_TRUE(store::move_to(db(), 4, false, 3, at(8)));
  EXPECT_EQ(titles(), (std::vector<std::string>{"a", "b", "d", "c"}));
}

// ---- The list ------------------------------------------------------------------------------------------------

TEST_F(TodoStore, ListShowsTodayThenLaterWithCarriedFirstThenThirtyDone) {
  add("later undated");
  add("today");
  add("tomorrow", "2025-03-15");
  add("carried", "2025-03-10");
  add("broken day");
  // Written directly, because the store refuses 30 February when it is given as a day.
  db().exec("UPDATE todos SET day='2025-02-30' WHERE title='broken day'");
  for (int i = 0; i < 32; ++i) {
    const Todo done = add("done " + std::to_string(i));
    // Each is completed a minute after the last, which gives the done to-dos a clear order by
    // time.
    ASSERT_TRUE(store::complete(db(), done.id, at(9, i)));
  }
  db().exec("UPDATE todos SET day='2025-03-14' WHERE title='today'");

  auto listed = store::list(db(), kToday);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 5u + 30u);
  std::vector<std::string> open;
  for (std::size_t i = 0; i < 5; ++i) open.push_back((*listed)[i].title);
  // The positions run in the order of adding, so "carried" is fourth by position, yet it comes
  // first because its day is before today. The three of later keep their order by position,
  // whatever their days.
  EXPECT_EQ(open, (std::vector<std::string>{"carried", "today", "later undated", "tomorrow", "broken day"}));
  EXPECT_TRUE((*listed)[0].carried);
  const Todo& broken = (*listed)[4];
  // The unreadable day is passed on as stored. It cannot be compared with today, so the to-do is
  // listed under later and not as carried.
  EXPECT_EQ(broken.day, "2025-02-30");
  EXPECT_EQ(broken.group, Group::later);
  EXPECT_FALSE(broken.carried);
  // Done to-dos come newest first and stop at thirty, so of 0 to 31 the two oldest are left out.
  EXPECT_EQ((*listed)[5].title, "done 31");
  EXPECT_EQ(listed->back().title, "done 2");
}

// ---- Roll, realign, the clock's questions ---------------------------------------------------------------------

TEST_F(TodoStore, RollMovesOverdueRepeatsToTheirCurrentDay) {
  const Todo daily = add("daily", "2025-03-11", "07:00", "daily");
  const Todo weekly = add("weekly", "2025-03-04", "18:00", "weekly");  // a Tuesday, ten days ago
  const Todo current = add("current", "2025-03-14", "18:00", "daily");
  const Todo once = add("once", "2025-03-01");
  const Todo broken = add("broken", "2025-03-01", {}, "daily");
  // "Daily" with a capital is not a repeat the store reads, so this to-do must stay on its day
  // instead of being moved or making the whole roll fail.
  db().exec("UPDATE todos SET repeat='Daily' WHERE title='broken'");
  db().exec("UPDATE todos SET due_since=3 WHERE title='daily'");

  // Unlike completing, rolling may land on today: the daily one goes from 11 to 14 March. The
  // weekly one goes from 4 March past the 11th, which is also over, to the 18th.
  ASSERT_TRUE(store::roll(db(), at(8)));
  EXPECT_EQ(column(daily.id, "day"), "2025-03-14");
  EXPECT_EQ(column(daily.id, "due_since"), "NULL");
  EXPECT_EQ(column(daily.id, "alert_at"), "NULL");  // 07:00 today has passed
  EXPECT_EQ(column(weekly.id, "day"), "2025-03-18");
  EXPECT_EQ(column(weekly.id, "alert_at"), std::to_string(*berlin(2025_y / 3 / 18, {18, 0})));
  EXPECT_EQ(column(current.id, "day"), "2025-03-14");
  EXPECT_EQ(column(once.id, "day"), "2025-03-01");
  EXPECT_EQ(column(broken.id, "day"), "2025-03-01");
}

TEST_F(TodoStore, RealignRecomputesPendingAlertsInTheNewZone) {
  const Todo todo = add("call", "2025-03-20", "10:00");
  const Todo soon = add("soon", "2025-03-14", "10:00");
  const Todo due = add("due", "2025-03-20", "11:00");
  db().exec("UPDATE todos SET due_since=1 WHERE title='due'");
  // Read before the realignment, to show below that the alert of a to-do already due is left
  // alone.
  const std::string due_alert = column(due.id, "alert_at");
  const date::time_zone* tokyo = date::locate_zone("Asia/Tokyo");
  store::Now moved = at(8);
  moved.local = [tokyo](Day day, when::Time time) { return when::alert_at(*tokyo, day, time); };
  ASSERT_TRUE(store::realign(db(), moved));
  // 10:00 on 20 March is 09:00 UTC in Berlin but 01:00 UTC in Tokyo, so the stored instant moves
  // eight hours earlier while day and time stay.
  EXPECT_EQ(column(todo.id, "alert_at"), std::to_string(*when::alert_at(*tokyo, 2025_y / 3 / 20, {10, 0})));
  // 10:00 in Tokyo is 02:00 in Berlin, before 08:00: that alert is gone.
  EXPECT_EQ(column(soon.id, "alert_at"), "NULL");
  EXPECT_EQ(column(due.id, "alert_at"), due_alert);
}

TEST_F(TodoStore, PendingWakeAndTomatoes) {
  const Todo a = add("a", "2025-03-14", "18:00");
  const Todo b = add("b", "2025-03-14", "12:00");
  const Todo c = add("c");
  EXPECT_EQ(store::wake(db()).value(), berlin(kToday, {12, 0}));
  // The wake is the earliest instant among alerts and snoozes, so a snooze at 1000 comes before
  // the alert at 12:00. Completing "c" takes its snooze out again.
  db().exec("UPDATE todos SET snooze_at=1000 WHERE title='c'");
  EXPECT_EQ(store::wake(db()).value(), 1000);
  ASSERT_TRUE(store::complete(db(), c.id, at(9)));
  EXPECT_EQ(store::wake(db()).value(), berlin(kToday, {12, 0}));

  // "b" has the higher id but has been due longer, since 10 against 20, so it must come first.
  db().exec("UPDATE todos SET due_since=20, alert_at=NULL WHERE id=1; UPDATE todos SET due_since=10 WHERE id=2");
  auto due = store::pending(db(), kToday);
  ASSERT_TRUE(due) << due.error();
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].id, b.id);
  EXPECT_TRUE((*due)[0].due);

  // A finished round without a focused to-do is no error and counts for nobody.
  ASSERT_TRUE(store::tomato(db()));  // nothing focused
  EXPECT_EQ(column(a.id, "tomatoes"), "0");
  ASSERT_TRUE(store::set_focus(db(), a.id));
  ASSERT_TRUE(store::tomato(db()));
  ASSERT_TRUE(store::tomato(db()));
  EXPECT_EQ(store::get(db(), a.id, kToday)->tomatoes, 2u);
}

TEST_F(TodoStore, FocusLinkAndCandidates) {
  auto bad = store::set_focus(db(), 42);
  ASSERT_FALSE(bad);
  // SQLite checks foreign keys only on a connection where they are switched on, so this text also
  // shows that the store's connection has them on.
  EXPECT_EQ(bad.error(), "FOREIGN KEY constraint failed");

  add("later 1");
  add("today 1", "2025-03-14");
  add("today 2", "2025-03-14");
  add("today 3", "2025-03-14");
  // This one is rolled to 14 March first and is then fourth of today, past the limit of three.
  // Left on 13 March it would count as carried, and the list puts those first.
  add("rolls to today", "2025-03-13", {}, "daily");
  auto candidates = store::focus_candidates(db(), at(8));
  ASSERT_TRUE(candidates) << candidates.error();
  std::vector<std::string> got;
  for (const Todo& todo : *candidates) got.push_back(todo.title);
  EXPECT_EQ(got, (std::vector<std::string>{"today 1", "today 2", "today 3"}));

  // A focused to-do leads the candidates even when it belongs to later. It takes one of the three
  // places, so "today 3" drops out.
  ASSERT_TRUE(store::set_focus(db(), 1));
  got.clear();
  candidates = store::focus_candidates(db(), at(8));
  ASSERT_TRUE(candidates) << candidates.error();
  for (const Todo& todo : *candidates) got.push_back(todo.title);
  EXPECT_EQ(got, (std::vector<std::string>{"later 1", "today 1", "today 2"}));

  ASSERT_TRUE(store::set_focus(db(), std::nullopt));
  EXPECT_EQ(store::focus_on(db(), kToday).value(), std::nullopt);
}

}  // namespace
}  // namespace quimbly::todo
