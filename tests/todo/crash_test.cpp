// What other connections and processes see of the store's changes: a change of several rows killed
// half-way by SIGKILL, and adds racing with one request key.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <latch>
#include <string>
#include <vector>

#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "today.h"
#include "todo/store.h"

namespace quimbly::todo {
namespace {

using when::Day;

store::Now now_at_eight() {
  // A static zone needs no capture, so the lambda copied into the returned `Now` stays usable
  // after this function has returned.
  static const date::time_zone* zone = date::locate_zone("Europe/Berlin");
  auto local = [](Day day, when::Time time) { return when::alert_at(*zone, day, time); };
  return {.local = local, .now = *local(kToday, {8, 0}), .today = kToday};
}

// Flattens the table to one comparable string, in id order: an open row on 2025-03-10 reads
// `2025-03-10/open`. Without the coalesce a NULL day or done_at would make the whole row NULL, and
// group_concat would skip it.
std::string days_of(SQLite::Database& db) {
  return db.execAndGet("SELECT group_concat(coalesce(day,'-') || '/' || coalesce(done_at,'open'), ' ') FROM"
                       " (SELECT day, done_at FROM todos ORDER BY id)")
      .getString();
}

// Runs `work` in a child process that stops at `point` (its first passage), kills it there with
// SIGKILL and reaps it.
void kill_at(std::string_view point, const std::function<bool()>& work) {
  // `to_parent` carries the news that the point was reached; nothing is ever written to
  // `to_child`, which only keeps the child waiting.
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through `_exit`, so it never returns into the test runner and destroys
  // none of the objects it shares by name with the parent, such as the temporary folder.
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    // Set after the fork, so the hook exists in the child alone and the parent's own use of the
    // store runs through.
    store::detail::set_point_hook([&](std::string_view passed) {
      if (passed != point) return;
      const std::string line = "at " + std::string(passed) + "\n";
      (void)!::write(to_parent[1], line.data(), line.size());
      char byte;
      // Blocks until the kill. If the parent dies first, its write end closes and read gives 0;
      // that works only because the child has closed its own copy of that end.
      while (::read(to_child[0], &byte, 1) > 0) {
      }
      ::_exit(3);  // the test went away without killing
    });
    ::_exit(work() ? 0 : 2);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  EXPECT_EQ(testing::read_line(to_parent[0]), "at " + std::string(point));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const int status = testing::wait_child(pid);
  // A child that never passed the point exits with 0 or 2. Until it is reaped the kill above still
  // succeeds, so this status is what tells the two endings apart.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  ::close(to_parent[0]);
  ::close(to_child[1]);
}

struct Change {
  // Becomes the end of the test's name through the generator below, so it may hold only letters,
  // digits and underscores.
  const char* name;
  const char* point;  // where the child is killed: after the first of its rows is written
  std::function<Status(SQLite::Database&)> run;
};

class KilledMidway : public ::testing::TestWithParam<Change> {};

TEST_P(KilledMidway, LeavesAllOrNothing) {
  const Change& change = GetParam();
  testing::TempDir dir;
  std::string before;
  {
    // This connection closes with the block, before the fork: an SQLite connection must not be
    // carried into a child process.
    auto db = store::open(dir.path());
    ASSERT_TRUE(db) << db.error();
    for (int i = 0; i < 3; ++i) {
      store::Fields fields{"repeat " + std::to_string(i), "2025-03-1" + std::to_string(i), "09:00", "daily"};
      ASSERT_TRUE(store::add(*db, fields, "app", std::nullopt, now_at_eight()));
    }
    before = days_of(*db);
  }
  kill_at(change.point, [&] {
    auto db = store::open(dir.path());
    return db && change.run(*db);
  });

  auto db = store::open(dir.path());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(days_of(*db), before);
  // And the whole change goes through once nothing stops it.
  ASSERT_TRUE(change.run(*db));
  // Guards the check before it: a change that alters nothing would also leave the rows equal to
  // `before`.
  EXPECT_NE(days_of(*db), before);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, KilledMidway,
    ::testing::Values(Change{"Roll", "rolled", [](SQLite::Database& db) { return store::roll(db, now_at_eight()); }},
                      Change{"AnswerDone", "answered",
                             [](SQLite::Database& db) {
                               // The ids of the three to-dos the test adds to its new store.
                               const std::vector<std::int64_t> ids = {1, 2, 3};
                               return store::answer(db, ids, "done", now_at_eight());
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MigrationKilledMidway, AnOlderFileGetsItsPositionsAtTheNextOpen) {
  testing::TempDir dir;
  const std::string file = (dir / "todos.sqlite3").string();
  {
    // Builds the table by hand without a `position` column, which is what makes the next open
    // migrate it.
    SQLite::Database old(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE todos(id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, day TEXT, time TEXT,"
        " repeat TEXT, alert_at INTEGER, snooze_at INTEGER, due_since INTEGER, done_at INTEGER,"
        " tomatoes INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, source TEXT NOT NULL DEFAULT 'app',"
        " request_key TEXT UNIQUE);"
        "INSERT INTO todos(title,day,created_at) VALUES ('b','2025-03-20',1), ('a','2025-03-10',1);");
  }
  kill_at("position-added", [&] { return store::open(dir.path()).has_value(); });
  {
    SQLite::Database after(file, SQLite::OPEN_READONLY);
    // Read through plain SQLite, because `store::open` would run the migration again and hide what
    // the kill left behind. Zero means the added column was undone with its transaction.
    EXPECT_EQ(after.execAndGet("SELECT count(*) FROM pragma_table_info('todos') WHERE name='position'").getInt(), 0);
  }
  auto db = store::open(dir.path());
  ASSERT_TRUE(db) << db.error();
  // `b` has the lower id but the later day, so its 1.0 shows that positions are not simply handed
  // out in id order.
  EXPECT_EQ(db->execAndGet("SELECT group_concat(title || '=' || position, ' ') FROM (SELECT * FROM todos ORDER BY id)")
                .getString(),
            "b=1.0 a=0.0");
}

TEST(RequestKeys, TwoThreadsAddingWithOneKeyGiveOneToDo) {
  testing::TempDir dir;
  ASSERT_TRUE(store::open(dir.path()));
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "key " + std::to_string(round);
    // Both sides open their connections first and are then released together, so that the adds
    // overlap and not the opening.
    std::latch start(2);
    // Each thread writes only its own slot and the slots are read after the joins, so they need no
    // lock.
    Result<store::Todo> results[2] = {fail("not run"), fail("not run")};
    std::vector<testing::Thread> threads;
    for (int side = 0; side < 2; ++side) {
      threads.emplace_back([&, side] {
        auto db = store::open(dir.path());
        if (!db) {
          results[side] = fail(db.error());
          return;
        }
        start.arrive_and_wait();
        results[side] = store::add(*db, {"from side " + std::to_string(side)}, "app", key, now_at_eight());
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(results[0]) << results[0].error();
    ASSERT_TRUE(results[1]) << results[1].error();
    EXPECT_EQ(results[0]->id, results[1]->id) << key;
  }
  auto db = store::open(dir.path());
  ASSERT_TRUE(db) << db.error();
  // One row for each round, 20 and not 40: the losing add leaves no row of its own.
  EXPECT_EQ(db->execAndGet("SELECT count(*) FROM todos").getInt(), kRounds);
}

}  // namespace
}  // namespace quimbly::todo
