// The to-do store with 5,000 to-dos: listing them as the page shows them (the open ones in page order,
// then the 30 most recently done) and completing one (a daily to-do, which moves on to its next day, so
// that every iteration writes). Each against its floor: the same SQL statements, in the same order and
// transaction, through bare sqlite3 calls on a connection opened the same way and kept across the runs,
// the rows read into plain values. The target: the store within 1.2x of the floor, which the "Ratio"
// benchmarks measure with both sides taking turns (see there).
//
// Sizes: 5,000 to-dos is years of a busy user's planning (done ones stay in the table); 4,900 open ones
// spread over two months before and after today, a third of them timed, a fifth repeating, a tenth
// undated, and 100 done. Each side has its own copy of the file, in /dev/shm so that the disk's flushes
// (the same on both sides) do not hide the code's own cost.
// Run: build/bench/bench_todos
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "todo/store.h"

namespace {

namespace fs = std::filesystem;
using namespace quimbly;
using namespace date::literals;

constexpr int kOpen = 4'900;
constexpr int kDone = 100;
constexpr todo::when::Day kToday = 2026_y / 1 / 15;

const date::time_zone* berlin() {
  static const date::time_zone* zone = date::locate_zone("Europe/Berlin");
  return zone;
}

todo::store::Now now() {
  auto local = [](todo::when::Day day, todo::when::Time time) { return todo::when::alert_at(*berlin(), day, time); };
  return {.local = local, .now = *local(kToday, {8, 0}), .today = kToday};
}

void fill(const fs::path& dir) {
  auto db = todo::store::open(dir);
  if (!db) std::abort();
  db->exec("BEGIN");
  for (int i = 0; i < kOpen + kDone; ++i) {
    todo::store::Fields fields;
    fields.title = "to-do number " + std::to_string(i) + ": call the garden centre about the spring bulbs";
    if (i % 10 != 0) {
      fields.day = todo::when::day_text(todo::when::Day{date::sys_days{kToday} + date::days{i % 120 - 60}});
    }
    if (i % 3 == 0) fields.time = std::to_string(7 + i % 14) + ":" + std::to_string(10 + i % 50);
    if (i % 5 == 0) fields.repeat = i % 2 == 0 ? "daily" : "weekly";
    auto added = todo::store::add(*db, fields, "app", std::nullopt, now());
    if (!added) std::abort();
    if (i >= kOpen) db->exec("UPDATE todos SET done_at=" + std::to_string(1'000 + i) + " WHERE id=" + std::to_string(added->id));
  }
  db->exec("COMMIT");
}

struct Folders {
  fs::path root = fs::path("/dev/shm") / ("quimbly-bench-todos-" + std::to_string(::getpid()));
  fs::path store = root / "store";
  fs::path floor = root / "floor";
  std::int64_t daily_id = 0;  // the to-do that both sides complete over and over
  Folders() {
    fs::create_directories(store);
    fs::create_directories(floor);
    fill(store);
    fill(floor);
    auto db = todo::store::open(store);
    if (!db) std::abort();
    daily_id = db->execAndGet("SELECT min(id) FROM todos WHERE repeat='daily' AND time IS NULL AND done_at IS NULL").getInt64();
  }
  ~Folders() { fs::remove_all(root); }
};

Folders& folders() {
  static Folders f;
  return f;
}

// ---- The floor: bare sqlite3 ------------------------------------------------------------------------

struct Row {
  std::int64_t id;
  std::string title;
  std::string day;
  std::string time;
  std::string repeat;
  std::int64_t done_at;
  std::int64_t tomatoes;
  bool due;
};

std::string text(sqlite3_stmt* statement, int column) {
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return bytes == nullptr ? std::string() : std::string(bytes, sqlite3_column_bytes(statement, column));
}

template <class Rows>
void read_rows(sqlite3* db, const char* sql, Rows& out, std::int64_t id = 0) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
  if (id != 0) sqlite3_bind_int64(statement, 1, id);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    out.push_back({sqlite3_column_int64(statement, 0), text(statement, 1), text(statement, 2), text(statement, 3),
                   text(statement, 4), sqlite3_column_int64(statement, 5), sqlite3_column_int64(statement, 6),
                   sqlite3_column_type(statement, 7) != SQLITE_NULL});
  }
  sqlite3_finalize(statement);
}

void run(sqlite3* db, const char* sql, const std::string& first = {}, std::int64_t id = 0) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
  int index = 1;
  if (!first.empty()) {
    sqlite3_bind_text(statement, index++, first.data(), static_cast<int>(first.size()), SQLITE_TRANSIENT);
    sqlite3_bind_null(statement, index++);
  }
  if (id != 0) sqlite3_bind_int64(statement, index, id);
  if (sqlite3_step(statement) != SQLITE_DONE) std::abort();
  sqlite3_finalize(statement);
}

sqlite3* open_floor() {
  sqlite3* db = nullptr;
  const std::string path = (folders().floor / "todos.sqlite3").string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 3000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
  return db;
}

// ---- One operation on each side -----------------------------------------------------------------------

constexpr const char* kOpenRows =
    "SELECT id,title,day,time,repeat,done_at,tomatoes,due_since FROM todos WHERE done_at IS NULL ORDER BY position, id";
constexpr const char* kDoneRows =
    "SELECT id,title,day,time,repeat,done_at,tomatoes,due_since FROM todos WHERE done_at IS NOT NULL"
    " ORDER BY done_at DESC LIMIT 30";
constexpr const char* kOneRow = "SELECT id,title,day,time,repeat,done_at,tomatoes,due_since FROM todos WHERE id=?";

std::size_t list_store(SQLite::Database& db) {
  auto listed = todo::store::list(db, kToday);
  if (!listed) std::abort();
  benchmark::DoNotOptimize(listed);
  return listed->size();
}

std::size_t list_floor(sqlite3* db) {
  // Blocks that never move as they grow, as the store reads its rows.
  std::deque<Row> out;
  read_rows(db, kOpenRows, out);
  read_rows(db, kDoneRows, out);
  benchmark::DoNotOptimize(out);
  return out.size();
}

void complete_store(SQLite::Database& db, std::int64_t id) {
  auto completed = todo::store::complete(db, id, now());
  if (!completed || completed->done_at) std::abort();
  benchmark::DoNotOptimize(completed);
}

// `day` is the floor's own copy of the to-do's day, moved on by one each time.
void complete_floor(sqlite3* db, std::int64_t id, date::sys_days& day) {
  std::vector<Row> out;
  run(db, "BEGIN IMMEDIATE");
  read_rows(db, kOneRow, out, id);
  day += date::days{1};
  run(db, "UPDATE todos SET day=?,alert_at=?,snooze_at=NULL,due_since=NULL WHERE id=?",
      todo::when::day_text(todo::when::Day{day}), id);
  run(db, "UPDATE focus_on SET todo=NULL WHERE todo=?", {}, id);
  out.clear();
  read_rows(db, kOneRow, out, id);
  run(db, "COMMIT");
  benchmark::DoNotOptimize(out);
}

SQLite::Database open_store() {
  auto db = todo::store::open(folders().store);
  if (!db) std::abort();
  return std::move(*db);
}

// The day the to-do that both sides complete has in the floor's file now.
date::sys_days floor_day(sqlite3* db) {
  std::vector<Row> out;
  read_rows(db, kOneRow, out, folders().daily_id);
  return date::sys_days{*todo::when::parse_day(out.at(0).day)};
}

template <class F>
double seconds(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- Each side alone ---------------------------------------------------------------------------------

void BM_List_Store(benchmark::State& state) {
  auto db = open_store();
  std::size_t rows = 0;
  for (auto _ : state) rows = list_store(db);
  state.counters["rows"] = double(rows);
}

void BM_List_Floor(benchmark::State& state) {
  sqlite3* db = open_floor();
  std::size_t rows = 0;
  for (auto _ : state) rows = list_floor(db);
  state.counters["rows"] = double(rows);
  sqlite3_close(db);
}

void BM_Complete_Store(benchmark::State& state) {
  auto db = open_store();
  for (auto _ : state) complete_store(db, folders().daily_id);
}

void BM_Complete_Floor(benchmark::State& state) {
  sqlite3* db = open_floor();
  date::sys_days day = floor_day(db);
  for (auto _ : state) complete_floor(db, folders().daily_id, day);
  sqlite3_close(db);
}

// ---- Both sides in turn -------------------------------------------------------------------------------
//
// On a shared machine the two sides measured apart can meet very different loads. Here every iteration
// runs the store and then the floor, each timed on its own, so both see the same moments; "ratio" is
// the store's total time over the floor's (the target: at most 1.2). The reported time is both sides'.

void BM_List_Ratio(benchmark::State& state) {
  auto store = open_store();
  sqlite3* floor = open_floor();
  double store_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    store_seconds += seconds([&] { list_store(store); });
    floor_seconds += seconds([&] { list_floor(floor); });
  }
  state.counters["ratio"] = store_seconds / floor_seconds;
  sqlite3_close(floor);
}

void BM_Complete_Ratio(benchmark::State& state) {
  auto store = open_store();
  sqlite3* floor = open_floor();
  date::sys_days day = floor_day(floor);
  double store_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    store_seconds += seconds([&] { complete_store(store, folders().daily_id); });
    floor_seconds += seconds([&] { complete_floor(floor, folders().daily_id, day); });
  }
  state.counters["ratio"] = store_seconds / floor_seconds;
  sqlite3_close(floor);
}

}  // namespace

BENCHMARK(BM_List_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List_Ratio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Complete_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Complete_Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Complete_Ratio)->Unit(benchmark::kMicrosecond);
