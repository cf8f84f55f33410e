#include "todo/runtime/clock.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "platform/thread_name.h"
#include "platform/window_labels.h"

namespace quimbly::todo::clock {
namespace {

constexpr const char* kAnnouncedTable =
    "CREATE TABLE IF NOT EXISTS announced(todo INTEGER PRIMARY KEY REFERENCES todos(id) ON DELETE CASCADE,"
    " due_since INTEGER NOT NULL);";

// Every open to-do whose alert or snooze time has come becomes due since the earlier of the two (one
// that is missing counts as now); a to-do already due keeps its instant.
constexpr const char* kMarkDue =
    "UPDATE todos SET due_since=coalesce(due_since,min(coalesce(alert_at,?1),coalesce(snooze_at,?1))),"
    "alert_at=NULL,snooze_at=NULL\n"
    "WHERE done_at IS NULL AND (alert_at<=?1 OR snooze_at<=?1)";

// The due to-dos not announced in their current due spell.
constexpr const char* kUnannounced =
    "SELECT count(*) FROM todos t WHERE t.due_since IS NOT NULL AND t.done_at IS NULL"
    " AND NOT EXISTS(SELECT 1 FROM announced a WHERE a.todo=t.id AND a.due_since=t.due_since)";

// Keeps the rows of to-dos still due in the spell that was announced.
constexpr const char* kPrune =
    "DELETE FROM announced WHERE NOT EXISTS(SELECT 1 FROM todos t WHERE t.id=announced.todo"
    " AND t.due_since=announced.due_since AND t.done_at IS NULL)";

Result<SQLite::Database> open_store(const Todos& todos) {
  auto db = QUIMBLY_TRY(store::open(todos.dir()));
  QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
    db.exec(kAnnouncedTable);
    return ok();
  }));
  return db;
}

Status run(SQLite::Database& db, const char* sql, std::optional<std::int64_t> now = std::nullopt) {
  return sqlite::guarded([&]() -> Status {
    SQLite::Statement statement(db, sql);
    if (now) statement.bind(1, *now);
    statement.exec();
    return ok();
  });
}

Result<std::int64_t> unannounced(SQLite::Database& db) {
  return sqlite::guarded([&]() -> Result<std::int64_t> {
    SQLite::Statement query(db, kUnannounced);
    query.executeStep();
    return query.getColumn(0).getInt64();
  });
}

// Every due to-do, as announced now.
Status record_announced(SQLite::Database& db) {
  return sqlite::immediate(db, [&]() -> Status {
    db.exec("DELETE FROM announced");
    db.exec("INSERT INTO announced(todo,due_since) SELECT id,due_since FROM todos"
            " WHERE due_since IS NOT NULL AND done_at IS NULL");
    return ok();
  });
}

// Tells of the due to-dos: "todo-due" to a bubble that shows, else the bubble opened on them (without
// the keyboard focus). Error: that of the emission or of the bubble.
Status show_due(app::App& app, const Todos& todos, std::int64_t now) {
  platform::Shell& shell = app.shell();
  const bool visible = shell.has_window(window_labels::kBubble) && shell.is_visible(window_labels::kBubble).value_or(false);
  if (visible) return shell.emit_to(window_labels::kBubble, kTodoDueEvent, json::Record(nullptr));
  if (!todos.hooks().show) return fail("disabled");
  return todos.hooks().show(json::Value{{"at", now}, {"mode", "todo"}, {"todo", "due"}}, false);
}

bool ask(const std::function<bool()>& question) { return question && question(); }

}  // namespace

std::int64_t pass(app::App& app, Todos& todos, State& state) {
  const store::Now now = todo::now(app.clock());
  if (!state.db) {
    auto opened = open_store(todos);
    if (!opened) return kRetryWait;
    state.db.emplace(std::move(*opened));
  }
  SQLite::Database& db = *state.db;
  bool close = false;

  (void)store::roll(db, now);
  if (!run(db, kMarkDue, now.now)) close = true;
  auto due = store::pending(db, now.today);
  auto fresh = unannounced(db);

  std::int64_t longest = kIdleWait;
  if (!due || !fresh) {
    // Nothing can be told of the due to-dos now; they are announced at the next good pass.
    close = true;
  } else if (*fresh == 0) {
    (void)run(db, kPrune);
  } else if (ask(todos.hooks().holds_reminders)) {
    longest = kRetryWait;
  } else if (!show_due(app, todos, now.now)) {
    // Not told: the next pass tries again.
    longest = kRetryWait;
  } else {
    if (!ask(todos.hooks().active)) {
      (void)app.shell().emit_to(window_labels::kPet, kCompanionMotionEvent, json::Record{{"kind", "reminder"}});
      if (todos.hooks().speak && !due->empty()) todos.hooks().speak(due->front().title);
    }
    (void)app.shell().emit_all(kTodosChangedEvent, json::Record(nullptr));
    // Not recorded: the to-dos are announced again rather than forgotten.
    if (!record_announced(db)) close = true;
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

Status start(app::App& app, std::shared_ptr<Todos> todos) {
  return app.start_thread([&app, todos = std::move(todos)] {
    platform::name_this_thread("todo clock");
    // The alerts were computed in the zone of their day; the computer may have moved since.
    if (auto db = store::open(todos->dir())) (void)store::realign(*db, todo::now(app.clock()));
    State state;
    for (;;) {
      todos->take_pass();
      const std::int64_t wait = pass(app, *todos, state);
      const std::int64_t deadline = app.clock().now_ms() + wait;
      if (!app.sleep_until(deadline, [&todos] { return todos->pass_asked(); })) return;
    }
  });
}

}  // namespace quimbly::todo::clock
