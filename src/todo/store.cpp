#include "todo/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <limits>

#include "base/sqlite.h"
#include "base/utf8.h"
#include "locale/locale.h"

namespace quimbly::todo::store {

namespace {

using json::Presence;

// The columns `read` takes, in its order.
constexpr std::string_view kColumns = "id,title,day,time,repeat,done_at,tomatoes,due_since";

// Run at each open: the tables are made once, but SQLite keeps `foreign_keys` per connection, and
// without it ON DELETE SET NULL would not act. AUTOINCREMENT keeps the id of a removed to-do from
// being given out again. UNIQUE lets any number of rows have a NULL `request_key`. `focus_on` can
// hold one row at most, by its CHECK.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS todos("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, day TEXT, time TEXT, repeat TEXT,"
    " alert_at INTEGER, snooze_at INTEGER, due_since INTEGER, done_at INTEGER,"
    " tomatoes INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, source TEXT NOT NULL DEFAULT 'app',"
    " request_key TEXT UNIQUE);"
    "CREATE INDEX IF NOT EXISTS todo_alerts ON todos(done_at, alert_at, snooze_at);"
    "CREATE TABLE IF NOT EXISTS focus_on(one INTEGER PRIMARY KEY CHECK(one=1),"
    " todo INTEGER REFERENCES todos(id) ON DELETE SET NULL);"
    "CREATE TABLE IF NOT EXISTS spent(at INTEGER PRIMARY KEY,"
    " todo INTEGER REFERENCES todos(id) ON DELETE SET NULL, title TEXT NOT NULL);";

// Gives every existing to-do the count of to-dos that come no later than it: dated before undated, by
// day, timed before untimed, by time, by id. Row values compare element by element, and a comparison
// that meets a NULL before it is decided does not count, not even a to-do's comparison with itself: the
// undated to-dos share one position, and the untimed ones of a day share theirs with the day's last
// timed one. The list breaks such ties by id; a move in front of one of them numbers the order afresh.
constexpr std::string_view kAddPositionColumn = "ALTER TABLE todos ADD COLUMN position REAL;";
// For three to-dos, one on 1 May at 09:00, one on 1 May without a time and one without a day, the
// positions come out as 1, 1 and 2.
constexpr std::string_view kNumberPositions =
    "UPDATE todos SET position=(SELECT count(*) FROM todos o WHERE"
    " (o.day IS NULL, o.day, o.time IS NULL, o.time, o.id) <="
    " (todos.day IS NULL, todos.day, todos.time IS NULL, todos.time, todos.id));";

// Gives one row when the column is there and no row otherwise, so the result of a single step is
// the answer.
constexpr std::string_view kHasPosition = "SELECT 1 FROM pragma_table_info('todos') WHERE name='position'";

// Added to `now.now`, so they are in its unit: 10 * 60 * 1000 = 600,000 milliseconds.
constexpr std::int64_t kTenMinutesMs = 600'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr when::Time kTonight{20, 0};
constexpr when::Time kTomorrowMorning{9, 0};

// The function's static is the one place the hook lives; returning a reference lets
// `set_point_hook` replace it. No lock guards it, so set it while no store call is running.
std::function<void(std::string_view)>& point_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Tells the hook, if one is set, that a named step has been reached. Some of these calls sit
// inside an open transaction, so the hook then runs while the write lock is held.
void point(std::string_view name) {
  if (auto& hook = point_hook()) hook(name);
}

std::string missing() { return locale::t("host.todoMissing"); }
std::string when_bad() { return locale::t("host.todoWhenBad"); }

// `tail` goes into the SQL as it stands, so pass only fixed text and leave values to placeholders.
// Using `kColumns` here keeps the queries in step with the column numbers in `read`.
std::string select(std::string_view tail) { return fmt::format("SELECT {} FROM todos {}", kColumns, tail); }

void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& text) {
  if (text) {
    sqlite::bind_text(statement, index, *text);
  } else {
    // Binding without a value binds NULL, which also replaces whatever a reused statement still
    // holds at this index.
    statement.bind(index);
  }
}

void bind_optional(SQLite::Statement& statement, int index, std::optional<std::int64_t> value) {
  if (value) {
    statement.bind(index, *value);
  } else {
    statement.bind(index);
  }
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

std::optional<std::int64_t> optional_integer(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getInt64();
}

// The instant of an alert for a stored or settled day and time: there when both read, the local time
// exists and it is still to come.
std::optional<std::int64_t> alert_for(const Now& now, const std::optional<std::string>& day,
                                      const std::optional<std::string>& time) {
  if (!day || !time || !now.local) return std::nullopt;
  auto parsed_day = when::parse_day(*day);
  auto parsed_time = when::parse_time(*time);
  if (!parsed_day || !parsed_time) return std::nullopt;
  auto at = now.local(*parsed_day, *parsed_time);
  // An instant equal to now already counts as past, so it gives no alert.
  if (!at || *at <= now.now) return std::nullopt;
  return at;
}

std::optional<when::Day> readable_day(const std::optional<std::string>& day) {
  if (!day) return std::nullopt;
  return when::parse_day(*day);
}

// Runs `body` in one "BEGIN IMMEDIATE" transaction and gives its value: all of its writes or none.
template <class T>
Result<T> in_one(SQLite::Database& db, const std::function<Result<T>()>& body) {
  // A Status carries no value, so the result leaves the transaction through this variable. A
  // failing body returns before the assignment; after a success it is filled, which the
  // dereference below needs.
  std::optional<T> value;
  QUIMBLY_TRY(sqlite::immediate(db, [&]() -> Status {
    value = QUIMBLY_TRY(body());
    return ok();
  }));
  return std::move(*value);
}

// The column's text; none for NULL (the only value whose text SQLite gives as a null pointer, short of
// running out of memory).
std::optional<std::string> text_of(sqlite3_stmt* row, int column) {
  // The text must be asked for before the byte count: this call may convert the value, and the
  // count then belongs to the converted text. Building the string from that count keeps any zero
  // bytes inside it.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  if (bytes == nullptr) return std::nullopt;
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

// A statement that selects the to-do column list, stepped with SQLite's own calls: SQLiteCpp hands out
// each column as an object holding a shared reference to its statement, which costs a fifth of listing
// 5,000 to-dos. Failures throw SQLiteCpp's exception with SQLite's text, as SQLiteCpp's calls do.
class TodoQuery {
 public:
  TodoQuery(SQLite::Database& db, const std::string& sql) : db_(db.getHandle()) {
    // When preparing fails SQLite leaves the statement null, so throwing from the constructor,
    // which skips the destructor, leaks nothing.
    const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement_, nullptr);
    if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
  }
  ~TodoQuery() { sqlite3_finalize(statement_); }
  TodoQuery(const TodoQuery&) = delete;
  TodoQuery& operator=(const TodoQuery&) = delete;

  void bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(statement_, index, value);
    if (rc != SQLITE_OK) throw SQLite::Exception(db_, rc);
  }

  // The next row's to-do; none after the last.
  std::optional<Todo> next(when::Day today) {
    // Stop calling after the empty result: SQLite would start a finished statement over and give
    // the first row again.
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) throw SQLite::Exception(db_, rc);
    return read(statement_, today);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// Appends every to-do that `sql` selects to `out`.
template <class Container>
Status read_into(SQLite::Database& db, const std::string& sql, when::Day today, Container& out) {
  // Rows read before a failure stay in `out`; the callers here return the failure and drop the
  // container.
  return sqlite::guarded([&]() -> Status {
    TodoQuery query(db, sql);
    while (auto todo = query.next(today)) out.push_back(std::move(*todo));
    return ok();
  });
}

// The place of an open to-do in the list: the carried to-dos of "today", the rest of "today", "later".
int rank(const Todo& todo) {
  // Done to-dos would also get 2, so this is meant for open ones only, as `list` passes them.
  if (todo.group != when::Group::today) return 2;
  return todo.carried ? 0 : 1;
}

// Each of these runs inside the caller's transaction.

Result<Todo> complete_here(SQLite::Database& db, std::int64_t id, const Now& now) {
  // An already done to-do comes back unchanged and keeps its first `done_at`. A repeating one with
  // a readable day never gets a `done_at` here: it stays open and moves to its next day with a
  // fresh alert. If the day or the repeat cannot be read, the to-do is finished like a one-off.
  Todo todo = QUIMBLY_TRY(get(db, id, now.today));
  if (todo.done_at) return todo;
  auto day = readable_day(todo.day);
  QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
    if (todo.repeat && day) {
      const std::string next = when::day_text(when::next_day(*todo.repeat, *day, now.today));
      SQLite::Statement moved(db, "UPDATE todos SET day=?,alert_at=?,snooze_at=NULL,due_since=NULL WHERE id=?");
      sqlite::bind_text(moved, 1, next);
      bind_optional(moved, 2, alert_for(now, next, todo.time));
      moved.bind(3, id);
      moved.exec();
    } else {
      SQLite::Statement done(db, "UPDATE todos SET done_at=?,alert_at=NULL,snooze_at=NULL,due_since=NULL WHERE id=?");
      done.bind(1, now.now);
      done.bind(2, id);
      done.exec();
    }
    // The foreign key clears the focus only when a row is deleted, so completing has to do it by
    // hand. This covers the repeating to-do too, although it stays open.
    SQLite::Statement unfocus(db, "UPDATE focus_on SET todo=NULL WHERE todo=?");
    unfocus.bind(1, id);
    unfocus.exec();
    return ok();
  }));
  return get(db, id, now.today);
}

// Numbers every to-do afresh 1, 2, 3... in the order they have now.
void renumber(SQLite::Database& db) {
  // Sorts by position and then id, as `list` does, so the visible order does not change. Positions
  // 0.5, 2 and 2 for ids 7, 3 and 5 become 1, 2 and 3. NULL sorts first in SQLite, so a to-do
  // without a position gets a number as well.
  db.exec(
      "UPDATE todos SET position=r.n FROM"
      " (SELECT id, row_number() OVER (ORDER BY position, id) AS n FROM todos) AS r WHERE todos.id=r.id");
}

struct Neighbours {
  std::optional<double> at;      // the position of the to-do to stand before; none when NULL
  std::optional<double> before;  // the largest position below it, the moved to-do left out
  bool shared = false;           // another to-do has the same position
};

// Looks at the surroundings of `target` as they would be without `moved`. Done to-dos count too,
// as they keep their positions and would take them back on reopening.
Result<Neighbours> neighbours(SQLite::Database& db, std::int64_t moved, std::int64_t target) {
  return sqlite::guarded([&]() -> Result<Neighbours> {
    Neighbours out;
    SQLite::Statement at(db, "SELECT position FROM todos WHERE id=?");
    at.bind(1, target);
    if (!at.executeStep()) return fail(missing());
    // Returned with `at` empty, which makes `between` give nothing and `position_for` renumber.
    if (at.getColumn(0).isNull()) return out;
    out.at = at.getColumn(0).getDouble();
    // With positions 1, 2 and 3, moving the second before the third finds 1 below it, not 2,
    // because the moved to-do leaves its place. No row below gives NULL, and `before` stays empty.
    SQLite::Statement below(db, "SELECT max(position) FROM todos WHERE position<? AND id<>?");
    below.bind(1, *out.at);
    below.bind(2, moved);
    below.executeStep();
    if (!below.getColumn(0).isNull()) out.before = below.getColumn(0).getDouble();
    // On a tie the id decides the order, so a value just below the target would also jump ahead of
    // the to-dos tied with it. Such a tie therefore has to be numbered apart first.
    SQLite::Statement tied(db, "SELECT count(*) FROM todos WHERE position=? AND id<>? AND id<>?");
    tied.bind(1, *out.at);
    tied.bind(2, moved);
    tied.bind(3, target);
    tied.executeStep();
    out.shared = tied.getColumn(0).getInt64() > 0;
    return out;
  });
}

// The position strictly between the neighbours, or none when there is no room (or no clear order).
std::optional<double> between(const Neighbours& n) {
  if (!n.at || n.shared) return std::nullopt;
  // Between 2 and 3 this gives 2.5; in front of a first to-do at 1 it gives 0, and further moves
  // to the front go negative.
  const double position = n.before ? (*n.at + *n.before) * 0.5 : *n.at - 1;
  // Repeated halving uses up a double's precision until the midpoint rounds to one of its
  // neighbours. Testing the result itself catches that, and also a position so large that
  // subtracting 1 changes nothing.
  if (!(position < *n.at) || (n.before && !(position > *n.before))) return std::nullopt;
  return position;
}

// Finds the position that puts `id` directly in front of `before`. Without `before`, or when it
// names the to-do itself, the place is the end of the list. It may rewrite the position of every
// row, so it has to share a transaction with the write that uses its result.
Result<double> position_for(SQLite::Database& db, std::int64_t id, std::optional<std::int64_t> before) {
  if (before && *before != id) {
    auto around = QUIMBLY_TRY(neighbours(db, id, *before));
    auto place = between(around);
    if (place) return *place;
    QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
      renumber(db);
      return ok();
    }));
    // Read again, because the numbers found earlier no longer hold. Whole numbers now lie at least
    // 1 apart and ties are gone, so there is room for a midpoint.
    around = QUIMBLY_TRY(neighbours(db, id, *before));
    place = between(around);
    if (place) return *place;
    return fail("the to-dos' order cannot be kept");
  }
  return sqlite::guarded([&]() -> Result<double> {
    // One past the largest position of the others, or 1 when there are none. An aggregate without
    // GROUP BY always gives one row, so the step's result needs no check.
    SQLite::Statement last(db, "SELECT coalesce(max(position),0)+1 FROM todos WHERE id<>?");
    last.bind(1, id);
    last.executeStep();
    return last.getColumn(0).getDouble();
  });
}

Status snooze(SQLite::Database& db, std::int64_t id, std::int64_t until) {
  return sqlite::guarded([&]() -> Status {
    // A done or unknown id matches no row and still counts as success. `alert_at` stays as it was;
    // only the snooze is set and the due mark cleared.
    SQLite::Statement statement(db, "UPDATE todos SET snooze_at=?,due_since=NULL WHERE id=? AND done_at IS NULL");
    statement.bind(1, until);
    statement.bind(2, id);
    statement.exec();
    return ok();
  });
}

// Moves open repeating to-dos whose day has passed on to a newer day of their repeat. One-off
// to-dos are not selected: they keep their old day and show as carried.
Status roll_here(SQLite::Database& db, const Now& now) {
  return sqlite::guarded([&]() -> Status {
    const std::string today = when::day_text(now.today);
    // `complete_here` and `move_to` pass today itself to `next_day`, whereas rolling passes the
    // day before: with today 10 May the reference is 9 May.
    const when::Day reference{date::sys_days{now.today} - date::days{1}};
    struct Row {
      std::int64_t id;
      std::optional<std::string> day, repeat, time;
    };
    // All rows are collected before the first update, so the query never walks over rows that are
    // being changed beneath it.
    std::vector<Row> rows;
    // Days are compared as text, which needs the form `day_text` writes to sort in date order. A
    // NULL day never compares as smaller, so undated to-dos stay out.
    SQLite::Statement query(db, "SELECT id,day,repeat,time FROM todos WHERE done_at IS NULL AND repeat IS NOT NULL AND day<?");
    sqlite::bind_text(query, 1, today);
    while (query.executeStep()) {
      rows.push_back({query.getColumn(0).getInt64(), optional_text(query.getColumn(1)),
                      optional_text(query.getColumn(2)), optional_text(query.getColumn(3))});
    }
    SQLite::Statement update(db, "UPDATE todos SET day=?,alert_at=?,snooze_at=NULL,due_since=NULL WHERE id=?");
    for (const Row& row : rows) {
      auto day = readable_day(row.day);
      auto repeat = row.repeat ? when::Repeat::parse(*row.repeat) : std::nullopt;
      // A row whose day or repeat cannot be read stays as it is and does not stop the others from
      // rolling.
      if (!day || !repeat) continue;
      const std::string next = when::day_text(when::next_day(*repeat, *day, reference));
      // Resetting keeps the old bindings, so every parameter is bound again below; a missing alert
      // must overwrite the previous row's with NULL.
      update.reset();
      sqlite::bind_text(update, 1, next);
      bind_optional(update, 2, alert_for(now, next, row.time));
      update.bind(3, row.id);
      update.exec();
      point("rolled");
    }
    return ok();
  });
}

}  // namespace

json::Record to_json(const Todo& todo) {
  // Values a to-do lacks are written as null rather than left out, so the set of keys is the same
  // for each to-do.
  json::Record out = json::Record::object();
  out["id"] = todo.id;
  out["title"] = todo.title;
  out["day"] = todo.day ? json::Record(*todo.day) : json::Record(nullptr);
  out["time"] = todo.time ? json::Record(*todo.time) : json::Record(nullptr);
  out["repeat"] = todo.repeat ? json::Record(std::string(todo.repeat->word())) : json::Record(nullptr);
  out["doneAt"] = todo.done_at ? json::Record(*todo.done_at) : json::Record(nullptr);
  out["tomatoes"] = todo.tomatoes;
  out["due"] = todo.due;
  out["group"] = std::string(when::word(todo.group));
  out["carried"] = todo.carried;
  return out;
}

Result<Fields> Fields::from_node(const json::Node& node) {
  static constexpr auto kShape = json::shape(
      "Fields", true,
      std::make_tuple(json::field("title", &Fields::title, Presence::optional_null),
                      json::field("day", &Fields::day, Presence::optional_null),
                      json::field("time", &Fields::time, Presence::optional_null),
                      json::field("repeat", &Fields::repeat, Presence::optional_null)));
  // The array form holds all four values; the reader itself would take fewer when none is required.
  constexpr std::size_t kValues = 4;
  // An array of three values is refused here even if the fourth would have been null; an object
  // may leave fields out.
  if (node.kind == json::Node::Kind::array && node.items.size() < kValues) {
    return fail(json::detail::too_short(node, kShape.name, kValues));
  }
  return json::read_record<Fields>(node, kShape);
}

Result<SQLite::Database> open(const std::filesystem::path& dir) {
  auto db = QUIMBLY_TRY(sqlite::open(dir / kFile, {}));
  QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
    db.exec(std::string(kSchema));
    return ok();
  }));
  // Its statement ends with the call, so no read is still open when the write transaction starts,
  // and the second call sees the file as it is then.
  auto has_position = [&]() { return SQLite::Statement(db, std::string(kHasPosition)).executeStep(); };
  bool present = QUIMBLY_TRY(sqlite::guarded([&]() -> Result<bool> { return has_position(); }));
  if (present) return db;
  // Added and numbered together, and asked again under the write lock: a program that dies half-way
  // leaves the file without the column (and so numbered at the next open), and of two programs opening
  // the file at once only the first adds it.
  QUIMBLY_TRY(sqlite::immediate(db, [&]() -> Status {
    if (has_position()) return ok();
    db.exec(std::string(kAddPositionColumn));
    point("position-added");
    db.exec(std::string(kNumberPositions));
    return ok();
  }));
  return db;
}

// The column numbers follow `kColumns`; change both together. Stored text that does not parse is
// no failure: an unreadable repeat becomes none, and an unreadable day counts as no day for the
// grouping while its text is kept.
Todo read(sqlite3_stmt* row, when::Day today) {
  Todo todo;
  todo.id = sqlite3_column_int64(row, 0);
  todo.title = text_of(row, 1).value_or("");
  todo.day = text_of(row, 2);
  todo.time = text_of(row, 3);
  if (auto repeat = text_of(row, 4)) todo.repeat = when::Repeat::parse(*repeat);
  if (sqlite3_column_type(row, 5) != SQLITE_NULL) todo.done_at = sqlite3_column_int64(row, 5);
  // Brings the 64-bit column into range instead of letting the cast wrap: -3 becomes 0, and
  // 5,000,000,000 becomes 4,294,967,295.
  todo.tomatoes = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(sqlite3_column_int64(row, 6), 0, std::numeric_limits<std::uint32_t>::max()));
  todo.due = sqlite3_column_type(row, 7) != SQLITE_NULL;
  const auto day = readable_day(todo.day);
  // With today 10 May, an open to-do of 8 May is in today and carried, one of 10 May is in today
  // and not carried, and one of 11 May or without a day is in later.
  if (todo.done_at) {
    todo.group = when::Group::done;
  } else if (!day || *day > today) {
    todo.group = when::Group::later;
  } else {
    todo.group = when::Group::today;
  }
  todo.carried = !todo.done_at && day && *day < today;
  return todo;
}

// Gives the open to-dos by rank and, within a rank, by position, followed by the latest finished
// ones, newest first and at most `kDoneListed` of them.
Result<std::vector<Todo>> list(SQLite::Database& db, when::Day today) {
  static const std::string kOpen = select("WHERE done_at IS NULL ORDER BY position, id");
  static const std::string kDone = select(fmt::format("WHERE done_at IS NOT NULL ORDER BY done_at DESC LIMIT {}", kDoneListed));
  // Read into blocks that never move, then moved once each into their place.
  std::deque<Todo> open;
  QUIMBLY_TRY(read_into(db, kOpen, today, open));
  // A stable sort by rank, in one pass per rank: each to-do is moved once.
  constexpr int kRanks = 3;
  std::vector<Todo> todos;
  todos.reserve(open.size() + kDoneListed);
  for (int r = 0; r < kRanks; ++r) {
    for (Todo& todo : open) {
      // Later passes meet the to-dos already moved out. This relies on a move leaving `group` and
      // `carried` as they were, so that the rank still names the earlier pass and none is taken
      // twice.
      if (rank(todo) == r) todos.push_back(std::move(todo));
    }
  }
  QUIMBLY_TRY(read_into(db, kDone, today, todos));
  return todos;
}

// Fails with the missing message for an unknown id. The editing functions call it first to check
// the id, and again after writing to return what was really stored.
Result<Todo> get(SQLite::Database& db, std::int64_t id, when::Day today) {
  static const std::string kOne = select("WHERE id=?");
  return sqlite::guarded([&]() -> Result<Todo> {
    TodoQuery query(db, kOne);
    query.bind(1, id);
    auto todo = query.next(today);
    if (!todo) return fail(missing());
    return std::move(*todo);
  });
}

// With a `request_key`, adding is repeatable: a second call with the same key returns the first
// to-do, even if its fields differ, and does not check them. The look-up and the insert are not in
// one transaction; the UNIQUE column settles a race between two adds.
Result<Todo> add(SQLite::Database& db, const Fields& fields, std::string_view source,
                 std::optional<std::string_view> request_key, const Now& now) {
  auto added_before = [&]() -> Result<std::optional<std::int64_t>> {
    return sqlite::guarded([&]() -> Result<std::optional<std::int64_t>> {
      SQLite::Statement query(db, "SELECT id FROM todos WHERE request_key=?");
      // Dereferences the key, so call this only when there is one.
      sqlite::bind_text(query, 1, *request_key);
      if (!query.executeStep()) return std::optional<std::int64_t>{};
      return std::optional<std::int64_t>{query.getColumn(0).getInt64()};
    });
  };
  if (request_key) {
    const auto id = QUIMBLY_TRY(added_before());
    if (id) return get(db, *id, now.today);
    point("add-looked-up");
  }
  const std::string text = QUIMBLY_TRY(title(fields.title.value_or("")));
  const Settled settled = QUIMBLY_TRY(settle(fields.day, fields.time, fields.repeat, now.today));
  const auto alert = alert_for(now, settled.day, settled.time);
  std::optional<std::int64_t> id;
  bool clashed = false;
  QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
    // The position is computed inside the insert itself, so no other writer can take it in
    // between. The first to-do in an empty table gets 0 + 1 = 1.
    SQLite::Statement insert(db,
                             "INSERT INTO todos(title,day,time,repeat,alert_at,created_at,source,request_key,position)"
                             " VALUES(?,?,?,?,?,?,?,?,(SELECT coalesce(max(position),0)+1 FROM todos))");
    sqlite::bind_text(insert, 1, text);
    bind_optional(insert, 2, settled.day);
    bind_optional(insert, 3, settled.time);
    bind_optional(insert, 4, settled.repeat);
    bind_optional(insert, 5, alert);
    insert.bind(6, now.now);
    sqlite::bind_text(insert, 7, source);
    if (request_key) {
      sqlite::bind_text(insert, 8, *request_key);
    } else {
      insert.bind(8);
    }
    try {
      insert.exec();
    } catch (const SQLite::Exception& error) {
      // Another add with the same key got in between the look-up and here: its to-do is this one.
      if (!request_key || error.getExtendedErrorCode() != SQLITE_CONSTRAINT_UNIQUE) throw;
      clashed = true;
      return ok();
    }
    // This is the connection's latest insert, so it is read at once, and only when the insert went
    // through.
    id = db.getLastInsertRowid();
    return ok();
  }));
  if (clashed) {
    id = QUIMBLY_TRY(added_before());
    // The to-do that caused the clash was removed again before this second look-up.
    if (!id) return fail(missing());
  }
  return get(db, *id, now.today);
}

// A field that is not given keeps the stored value, while an empty day, time or repeat clears it.
// The merged values go through `settle` together, so clearing only the day of a to-do that still
// has a time puts it on today. Any edit, even of the title alone, ends a snooze and clears the due
// mark.
Result<Todo> update(SQLite::Database& db, std::int64_t id, const Fields& fields, const Now& now) {
  return in_one<Todo>(db, [&]() -> Result<Todo> {
    const Todo todo = QUIMBLY_TRY(get(db, id, now.today));
    std::string text = todo.title;
    if (fields.title) text = QUIMBLY_TRY(title(*fields.title));
    const auto day = fields.day ? fields.day : todo.day;
    const auto time = fields.time ? fields.time : todo.time;
    const auto repeat = fields.repeat ? fields.repeat
                        : todo.repeat ? std::optional<std::string>(todo.repeat->word())
                                      : std::nullopt;
    const Settled settled = QUIMBLY_TRY(settle(day, time, repeat, now.today));
    // A done to-do gets no alert; `reopen` works it out from the stored day and time.
    const auto alert = todo.done_at ? std::nullopt : alert_for(now, settled.day, settled.time);
    QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
      SQLite::Statement statement(
          db, "UPDATE todos SET title=?,day=?,time=?,repeat=?,alert_at=?,snooze_at=NULL,due_since=NULL WHERE id=?");
      sqlite::bind_text(statement, 1, text);
      bind_optional(statement, 2, settled.day);
      bind_optional(statement, 3, settled.time);
      bind_optional(statement, 4, settled.repeat);
      bind_optional(statement, 5, alert);
      statement.bind(6, id);
      statement.exec();
      return ok();
    }));
    return get(db, id, now.today);
  });
}

Result<Todo> complete(SQLite::Database& db, std::int64_t id, const Now& now) {
  return in_one<Todo>(db, [&]() { return complete_here(db, id, now); });
}

// The day is kept, so a to-do reopened after its day shows as carried, and an alert whose instant
// has passed is not set again. The focus that completing cleared does not come back.
Result<Todo> reopen(SQLite::Database& db, std::int64_t id, const Now& now) {
  return in_one<Todo>(db, [&]() -> Result<Todo> {
    const Todo todo = QUIMBLY_TRY(get(db, id, now.today));
    QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
      SQLite::Statement statement(db, "UPDATE todos SET done_at=NULL,alert_at=? WHERE id=?");
      bind_optional(statement, 1, alert_for(now, todo.day, todo.time));
      statement.bind(2, id);
      statement.exec();
      return ok();
    }));
    return get(db, id, now.today);
  });
}

// An unknown id is no failure. The foreign keys set the references in `focus_on` and `spent` to
// NULL, and `spent` keeps its own copy of the title.
Status remove(SQLite::Database& db, std::int64_t id) {
  return sqlite::guarded([&]() -> Status {
    SQLite::Statement statement(db, "DELETE FROM todos WHERE id=?");
    statement.bind(1, id);
    statement.exec();
    return ok();
  });
}

// Applies one action to all the ids, or to none if one fails. The action and its time are settled
// before the transaction, so a bad action or an impossible time changes nothing. An unknown id
// fails the batch for "done", but is passed over when snoozing or dismissing. Without ids the
// action is not even looked at.
Status answer(SQLite::Database& db, std::span<const std::int64_t> ids, std::string_view action, const Now& now) {
  if (ids.empty()) return ok();
  std::optional<std::int64_t> until;
  if (action == "snooze10") {
    until = now.now + kTenMinutesMs;
  } else if (action == "snooze60") {
    until = now.now + kHourMs;
  } else if (action == "tonight") {
    until = now.local ? now.local(now.today, kTonight) : std::nullopt;
    // From 20:00 local time on, this evening's time is no longer ahead and the action is refused.
    if (!until || *until <= now.now) return fail(when_bad());
  } else if (action == "tomorrow") {
    const when::Day tomorrow{date::sys_days{now.today} + date::days{1}};
    until = now.local ? now.local(tomorrow, kTomorrowMorning) : std::nullopt;
    if (!until) return fail(when_bad());
  } else if (action != "done" && action != "dismiss") {
    return fail(missing());
  }
  return sqlite::immediate(db, [&]() -> Status {
    for (std::int64_t id : ids) {
      if (action == "done") {
        QUIMBLY_TRY(complete_here(db, id, now));
      } else if (action == "dismiss") {
        QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
          SQLite::Statement statement(db, "UPDATE todos SET due_since=NULL WHERE id=?");
          statement.bind(1, id);
          statement.exec();
          return ok();
        }));
      } else {
        // `until` has a value here: only the four snoozing actions get this far, and each has set
        // it or returned above.
        QUIMBLY_TRY(snooze(db, id, *until));
      }
      point("answered");
    }
    return ok();
  });
}

// Moves an open to-do into today or later and gives it a place in the order; a done one comes back
// unchanged. Moving to later leaves a future day alone, and takes a to-do of today or earlier off
// its day: a repeating one goes to its next day, a one-off loses its day.
Result<Todo> move_to(SQLite::Database& db, std::int64_t id, bool to_today, std::optional<std::int64_t> before,
                     const Now& now) {
  return in_one<Todo>(db, [&]() -> Result<Todo> {
    const Todo todo = QUIMBLY_TRY(get(db, id, now.today));
    if (todo.done_at) return todo;
    const auto stored_day = readable_day(todo.day);
    // An unreadable stored day is treated as none, so it differs from the stored text below and is
    // replaced.
    std::optional<std::string> day = stored_day ? todo.day : std::nullopt;
    std::optional<std::string> time = todo.time;
    if (to_today) {
      day = when::day_text(now.today);
    } else if (stored_day && *stored_day <= now.today) {
      if (todo.repeat) {
        day = when::day_text(when::next_day(*todo.repeat, *stored_day, now.today));
      } else {
        day.reset();
        // The time has to go with the day: a time left alone would make `settle` put the to-do
        // back on today at the next edit.
        time.reset();
      }
    }
    const double position = QUIMBLY_TRY(position_for(db, id, before));
    QUIMBLY_TRY(sqlite::guarded([&]() -> Status {
      // A move that only reorders must keep a running snooze and the due mark, so these are reset
      // only when the day or time really changes.
      if (day != todo.day || time != todo.time) {
        SQLite::Statement statement(
            db, "UPDATE todos SET day=?,time=?,alert_at=?,snooze_at=NULL,due_since=NULL,position=? WHERE id=?");
        bind_optional(statement, 1, day);
        bind_optional(statement, 2, time);
        bind_optional(statement, 3, alert_for(now, day, time));
        statement.bind(4, position);
        statement.bind(5, id);
        statement.exec();
      } else {
        SQLite::Statement statement(db, "UPDATE todos SET position=? WHERE id=?");
        statement.bind(1, position);
        statement.bind(2, id);
        statement.exec();
      }
      return ok();
    }));
    return get(db, id, now.today);
  });
}

Status roll(SQLite::Database& db, const Now& now) {
  return sqlite::immediate(db, [&]() { return roll_here(db, now); });
}

// Works out future alerts again from the stored local day and time, for when `now.local` maps them
// differently: after a change of time zone, 09:00 is another instant. Snoozes are instants chosen
// on their own and stay. Alerts already reached, and to-dos marked due, are left alone.
Status realign(SQLite::Database& db, const Now& now) {
  return sqlite::immediate(db, [&]() -> Status {
    return sqlite::guarded([&]() -> Status {
      struct Row {
        std::int64_t id;
        std::optional<std::string> day, time;
      };
      std::vector<Row> rows;
      SQLite::Statement query(db, "SELECT id,day,time FROM todos WHERE done_at IS NULL AND due_since IS NULL AND alert_at>?");
      query.bind(1, now.now);
      while (query.executeStep()) {
        rows.push_back({query.getColumn(0).getInt64(), optional_text(query.getColumn(1)), optional_text(query.getColumn(2))});
      }
      SQLite::Statement update(db, "UPDATE todos SET alert_at=? WHERE id=?");
      for (const Row& row : rows) {
        update.reset();
        bind_optional(update, 1, alert_for(now, row.day, row.time));
        update.bind(2, row.id);
        update.exec();
      }
      return ok();
    });
  });
}

// Lists the open to-dos marked due, the longest waiting first; equal times are ordered by id.
Result<std::vector<Todo>> pending(SQLite::Database& db, when::Day today) {
  static const std::string kDue = select("WHERE due_since IS NOT NULL AND done_at IS NULL ORDER BY due_since, id");
  std::vector<Todo> out;
  QUIMBLY_TRY(read_into(db, kDue, today, out));
  return out;
}

// Gives the earliest alert or snooze of the open to-dos: an alert at 5000 and a snooze at 3000
// give 3000. SQLite's min skips NULLs and gives NULL when nothing is left, which becomes an empty
// result. Nothing here compares with now, so the instant may already have passed.
Result<std::optional<std::int64_t>> wake(SQLite::Database& db) {
  return sqlite::guarded([&]() -> Result<std::optional<std::int64_t>> {
    SQLite::Statement query(db,
                            "SELECT min(at) FROM (SELECT alert_at at FROM todos WHERE done_at IS NULL"
                            " UNION ALL SELECT snooze_at FROM todos WHERE done_at IS NULL)");
    query.executeStep();
    return optional_integer(query.getColumn(0));
  });
}

Status tomato(SQLite::Database& db) {
  return sqlite::guarded([&]() -> Status {
    // Without a focused to-do the inner query gives NULL, which equals no id, so nothing is
    // counted and the call still succeeds.
    db.exec("UPDATE todos SET tomatoes=tomatoes+1 WHERE id=(SELECT todo FROM focus_on WHERE one=1)");
    return ok();
  });
}

// Includes an entry exactly at `at` and gives the oldest first. The title comes from the entry
// itself, so it is still there after its to-do has been removed.
Result<std::vector<Spent>> spent_since(SQLite::Database& db, std::int64_t at) {
  return sqlite::guarded([&]() -> Result<std::vector<Spent>> {
    SQLite::Statement query(db, "SELECT at,title FROM spent WHERE at>=? ORDER BY at");
    query.bind(1, at);
    std::vector<Spent> out;
    while (query.executeStep()) out.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString()});
    return out;
  });
}

// Empty both when the focus row was never written and when it holds NULL, as after completing or
// removing the focused to-do.
Result<std::optional<Todo>> focus_on(SQLite::Database& db, when::Day today) {
  auto id = QUIMBLY_TRY(sqlite::guarded([&]() -> Result<std::optional<std::int64_t>> {
    SQLite::Statement query(db, "SELECT todo FROM focus_on WHERE one=1");
    if (!query.executeStep()) return std::optional<std::int64_t>{};
    return optional_integer(query.getColumn(0));
  }));
  if (!id) return std::optional<Todo>{};
  Todo todo = QUIMBLY_TRY(get(db, *id, today));
  return std::optional<Todo>{std::move(todo)};
}

Status set_focus(SQLite::Database& db, std::optional<std::int64_t> id) {
  return sqlite::guarded([&]() -> Status {
    SQLite::Statement statement(
        db, "INSERT INTO focus_on(one,todo) VALUES(1,?) ON CONFLICT(one) DO UPDATE SET todo=excluded.todo");
    bind_optional(statement, 1, id);
    statement.exec();
    return ok();
  });
}

// Offers the focused to-do first and then those of today. Rolling comes first and writes to the
// database, so overdue repeating to-dos have their new day before the list is grouped.
Result<std::vector<Todo>> focus_candidates(SQLite::Database& db, const Now& now) {
  QUIMBLY_TRY(roll(db, now));
  const auto focused = QUIMBLY_TRY(focus_on(db, now.today));
  const std::optional<std::int64_t> focused_id = focused ? std::optional(focused->id) : std::nullopt;
  auto todos = QUIMBLY_TRY(list(db, now.today));
  std::erase_if(todos, [&](const Todo& todo) {
    // The focused to-do stays even if it belongs to later, but not once it is done.
    const bool is_focused = focused_id && todo.id == *focused_id && !todo.done_at;
    return !is_focused && todo.group != when::Group::today;
  });
  // Must come before the cut below, which drops from the end: in front, the focused to-do survives
  // however long the list is. The others keep their order.
  std::stable_partition(todos.begin(), todos.end(),
                        [&](const Todo& todo) { return focused_id && todo.id == *focused_id; });
  if (todos.size() > kFocusCandidates) todos.resize(kFocusCandidates);
  return todos;
}

// Joins the words with single spaces and only then checks the length, so extra spacing in the
// input does not count against `kMaxTitle`. A text without words is refused, and one of exactly
// `kMaxTitle` passes.
Result<std::string> title(std::string_view text) {
  std::string out;
  for (std::string_view word : utf8::words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  if (out.empty() || utf8::count(out) > kMaxTitle) return fail(locale::t("host.todoTitleBad"));
  return out;
}

// Checks the three values and rewrites each through its parser, so that one spelling is stored.
// Missing and empty mean the same here, as does "none" for a repeat. A time or repeat needs a day
// to count from: 09:00 without a day settles on today, while no values at all leave the to-do
// undated.
Result<Settled> settle(std::optional<std::string_view> day, std::optional<std::string_view> time,
                       std::optional<std::string_view> repeat, when::Day today) {
  Settled out;
  if (time && !time->empty()) {
    auto parsed = when::parse_time(*time);
    if (!parsed) return fail(when_bad());
    out.time = when::time_text(*parsed);
  }
  if (repeat && !repeat->empty() && *repeat != "none") {
    auto parsed = when::Repeat::parse(*repeat);
    if (!parsed) return fail(when_bad());
    out.repeat = std::string(parsed->word());
  }
  if (day && !day->empty()) {
    auto parsed = when::parse_day(*day);
    if (!parsed) return fail(when_bad());
    out.day = when::day_text(*parsed);
  } else if (out.time || out.repeat) {
    out.day = when::day_text(today);
  }
  return out;
}

namespace detail {
// Replaces the hook set before; an empty function turns the calls off again.
void set_point_hook(std::function<void(std::string_view point)> hook) { point_hook() = std::move(hook); }
}  // namespace detail

}  // namespace quimbly::todo::store
