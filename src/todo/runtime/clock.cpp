#include "todo/runtime/clock.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "platform/thread_name.h"
#include "platform/window_labels.h"

namespace quimbly::todo::clock {
namespace {

// Where earlier versions kept what the clock announced across restarts; what was announced before a
// start is no longer kept.
constexpr const char* kDropAnnouncedTable = "DROP TABLE IF EXISTS announced";

// Every open to-do whose alert or snooze time has come becomes due since the earlier of the two (one
// that is missing counts as now); a to-do already due keeps its instant.
constexpr const char* kMarkDue =
    "UPDATE todos SET due_since=coalesce(due_since,min(coalesce(alert_at,?1),coalesce(snooze_at,?1))),"
    "alert_at=NULL,snooze_at=NULL\n"
    "WHERE done_at IS NULL AND (alert_at<=?1 OR snooze_at<=?1)";

Result<SQLite::Database> open_store(const Todos& todos) {
  auto db = QUIMBLY_TRY(store::open(todos.dir()));
  // Left behind by an earlier version; a table that stays (the database busy) does no harm.
  (void)sqlite::guarded([&]() -> Status {
    db.exec(kDropAnnouncedTable);
    return ok();
  });
  return db;
}

// Whether the store's file is there. Until the first change makes it there is no to-do to look at, and
// the clock does not make the file itself: a first start writes no database before its windows show.
bool store_made(const Todos& todos) {
  std::error_code error;
  return std::filesystem::symlink_status(todos.dir() / store::kFile, error).type() != std::filesystem::file_type::not_found;
}

Status run(SQLite::Database& db, const char* sql, std::optional<std::int64_t> now = std::nullopt) {
  return sqlite::guarded([&]() -> Status {
    SQLite::Statement statement(db, sql);
    if (now) statement.bind(1, *now);
    statement.exec();
    return ok();
  });
}

// Every due to-do's due spell.
Result<Spells> due_spells(SQLite::Database& db) {
  return sqlite::guarded([&]() -> Result<Spells> {
    SQLite::Statement query(db, "SELECT id,due_since FROM todos WHERE due_since IS NOT NULL AND done_at IS NULL");
    Spells spells;
    while (query.executeStep()) spells.emplace(query.getColumn(0).getInt64(), query.getColumn(1).getInt64());
    return spells;
  });
}

// Tells of the due to-dos: "todo-due" to a bubble that shows, else the bubble opened on them (without
// the keyboard focus). Error: that of the emission or of the bubble.
Status show_due(platform::WindowsAndPages desk, const Todos& todos, std::int64_t now) {
  const bool visible = desk.windows->has_window(window_labels::kBubble) &&
                       desk.windows->is_visible(window_labels::kBubble).value_or(false);
  if (visible) return desk.pages->emit_to(window_labels::kBubble, kTodoDueEvent, json::Record(nullptr));
  return todos.surroundings().show(json::Value{{"at", now}, {"mode", "todo"}, {"todo", "due"}}, false);
}

}  // namespace

std::int64_t pass(const quimbly::clock::Clock& clock, platform::WindowsAndPages desk, Todos& todos, State& state) {
  const store::Now now = todo::now(clock);
  if (!state.db) {
    if (!store_made(todos)) return kIdleWait;
    auto opened = open_store(todos);
    if (!opened) return kRetryWait;
    state.db.emplace(std::move(*opened));
  }
  SQLite::Database& db = *state.db;
  bool close = false;

  (void)store::roll(db, now);
  if (!run(db, kMarkDue, now.now)) close = true;
  auto due = store::pending(db, now.today);
  auto spells = due_spells(db);

  std::int64_t longest = kIdleWait;
  if (!due || !spells) {
    // Nothing can be told of the due to-dos now; they are announced at the next good pass.
    close = true;
  } else if (std::includes(state.announced.begin(), state.announced.end(), spells->begin(), spells->end())) {
    // Nothing new; the spells that have ended are let go, so that a to-do due again is told again.
    state.announced = std::move(*spells);
  } else if (todos.surroundings().holds_reminders()) {
    longest = kRetryWait;
  } else if (!show_due(desk, todos, now.now)) {
    // Not told: the next pass tries again.
    longest = kRetryWait;
  } else {
    if (!todos.surroundings().active()) {
      (void)desk.pages->emit_to(window_labels::kPet, kCompanionMotionEvent, json::Record{{"kind", "reminder"}});
      if (!due->empty()) todos.surroundings().speak(due->front().title);
    }
    (void)desk.pages->emit_all(kTodosChangedEvent, json::Record(nullptr));
    // Recorded only now: a failed announcement is made again rather than forgotten.
    state.announced = std::move(*spells);
  }

  std::int64_t wait = longest;
  if (auto next = store::wake(db)) {
    if (*next) wait = std::min({std::max<std::int64_t>(**next - now.now, 1), longest, kPendingWait});
  } else {
    close = true;
  }
  if (close) {
    state.db.reset();
    wait = kRetryWait;
  }
  return wait;
}

Status start(platform::WindowsAndPages desk, app::Threads& threads, std::shared_ptr<Todos> todos) {
  todos->set_waker(threads);
  return threads.start_thread([desk, &threads, todos = std::move(todos)] {
    platform::name_this_thread("todo clock");
    // The alerts were computed in the zone of their day; the computer may have moved since.
    if (store_made(*todos)) {
      if (auto db = store::open(todos->dir())) (void)store::realign(*db, todo::now(threads.clock()));
    }
    State state;
    for (;;) {
      todos->take_pass();
      // The wait counts from the time the pass looked at, read before it: read after, a clock that moved
      // during the pass would put the next look that much past an alert.
      const std::int64_t looked = threads.clock().now_ms();
      const std::int64_t wait = pass(threads.clock(), desk, *todos, state);
      const std::int64_t deadline = looked + wait;
      if (!threads.sleep_until(deadline, [&todos] { return todos->pass_asked(); })) return;
    }
  });
}

}  // namespace quimbly::todo::clock
