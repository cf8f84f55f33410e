// The reminder clock's pass over a database of 10,000 reminders of which 10 are due, against its
// floor: the bare query that selects the due rows, on the same connection, its rows read into plain
// values. The pass adds the check that anything is due, the transaction, each due reminder's plan and
// writes (task run, notice, following due time) and the notices read back. The "Ratio" benchmark
// measures the pass against the floor (the target was 1.5x) with the sides taking turns, beside two
// other references:
//   - the same rows selected with the alternatives under one "paused=0", which makes SQLite walk every
//     reminder not paused: what the pass would cost without the indexes it searches;
//   - the pass's statements alone, each prepared once, the plans already known. The writes of 10
//     reminders cost about ten times the select, so no pass comes near the select's own time; what the
//     pass's code adds shows against these.
//
// Between two passes the 10 due reminders are set due again and their notices dropped, outside the
// timing, so every pass does the same work.
//
// Sizes: 10,000 reminders is far beyond a user's; a tenth paused, a fifth following the computer's
// zone, a twentieth snoozed, the rest intervals, daily and weekly rules in fixed zones and once rules,
// all due over the next month. The file is in /dev/shm so that the disk's flushes do not hide the
// code's own cost.
// Run: build/bench/bench_reminder_pass
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "reminders/advance.h"
#include "reminders/reminders.h"

namespace {

namespace fs = std::filesystem;
using namespace quimbly;

constexpr int kReminders = 10'000;
constexpr int kDue = 10;
constexpr std::int64_t kMinute = 60'000;
// 2026-01-15T09:00:00Z.
constexpr std::int64_t kNow = 1'768'467'600'000;
constexpr std::int64_t kStart = kNow - 60 * kMinute;
const std::optional<std::string> kZone = "Europe/Berlin";

// The select of the pass, as the pass runs it: each alternative searches its own index.
constexpr const char* kDueRows =
    "SELECT id,rule,next_at,snooze_at,local_zone FROM reminders WHERE "
    "(paused=0 AND next_at<=?1) OR (paused=0 AND snooze_at<=?1) OR (paused=0 AND local_zone<?2) OR "
    "(paused=0 AND local_zone>?2)";
// The same rows with the alternatives under one "paused=0": SQLite then walks every reminder not
// paused. What the pass would cost without the indexes it searches.
constexpr const char* kScannedRows =
    "SELECT id,rule,next_at,snooze_at,local_zone FROM reminders WHERE "
    "paused=0 AND (next_at<=?1 OR snooze_at<=?1 OR (local_zone IS NOT NULL AND local_zone<>?2))";

std::string rule_of(int i) {
  switch (i % 5) {
    case 0: return R"({"kind":"interval","seconds":3600})";
    case 1: return R"({"kind":"daily","hour":8,"minute":30,"zone":null})";
    case 2: return R"({"kind":"daily","hour":7,"minute":0,"zone":"Asia/Shanghai"})";
    case 3: return R"({"kind":"weekly","weekdays":[1,3,5],"hour":18,"minute":0,"zone":"America/New_York"})";
    default: return R"({"kind":"once","at":"2026-02-01T10:00:00Z","after_seconds":null})";
  }
}

struct Folder {
  fs::path root = fs::path("/dev/shm") / ("quimbly-bench-reminder-pass-" + std::to_string(::getpid()));
  Folder() {
    fs::create_directories(root);
    auto db = reminders::db(root);
    if (!db) std::abort();
    db->exec("BEGIN");
    SQLite::Statement insert(*db,
                             "INSERT INTO reminders(id,pet,message,rule,next_at,snooze_at,local_zone,paused,request_key) "
                             "VALUES(?,'pimsy',?,?,?,?,?,?,?)");
    for (int i = 1; i <= kReminders; ++i) {
      const bool due = i % (kReminders / kDue) == 0;
      insert.reset();
      insert.bind(1, i);
      insert.bind(2, fmt::format("reminder number {}: water the plants on the balcony", i));
      insert.bind(3, due ? rule_of(0) : rule_of(i));
      // Spread over the next month, in whole minutes; the due ones a few seconds ago.
      insert.bind(4, static_cast<std::int64_t>(due ? kNow - 3'000 : kNow + (i * 263LL % (30 * 24 * 60) + 1) * kMinute));
      if (!due && i % 20 == 7) {
        insert.bind(5, static_cast<std::int64_t>(kNow + (i % 600 + 1) * kMinute));
      } else {
        insert.bind(5);
      }
      if (!due && i % 5 == 1) {
        insert.bind(6, *kZone);
      } else {
        insert.bind(6);
      }
      // Paused ones keep their due time, however old.
      insert.bind(7, !due && i % 10 == 3 ? 1 : 0);
      insert.bind(8, fmt::format("k{}", i));
      insert.exec();
    }
    db->exec("COMMIT");
  }
  ~Folder() { fs::remove_all(root); }
};

Folder& folder() {
  static Folder f;
  return f;
}

SQLite::Database open() {
  auto db = reminders::db(folder().root);
  if (!db) std::abort();
  return std::move(*db);
}

// Makes the same 10 due again, with no notice raised.
void reset(SQLite::Database& db) {
  SQLite::Statement again(db, "UPDATE reminders SET next_at=? WHERE id=?");
  for (int i = 1; i <= kDue; ++i) {
    again.reset();
    again.bind(1, kNow - 3'000);
    again.bind(2, i * (kReminders / kDue));
    again.exec();
  }
  db.exec("DELETE FROM pending");
}

void pass(SQLite::Database& db) {
  auto result = reminders::advance(db, kNow, kStart, kZone);
  if (!result || result->pending.size() != kDue || !result->paused.empty()) std::abort();
  benchmark::DoNotOptimize(result);
}

struct Row {
  std::int64_t id;
  std::string rule;
  std::optional<std::int64_t> next_at;
  std::optional<std::int64_t> snooze_at;
  std::optional<std::string> local_zone;
};

void select(SQLite::Database& db, const char* sql) {
  SQLite::Statement query(db, sql);
  query.bind(1, kNow);
  query.bind(2, *kZone);
  std::vector<Row> rows;
  while (query.executeStep()) {
    Row row{query.getColumn(0).getInt64(), query.getColumn(1).getString(), std::nullopt, std::nullopt, std::nullopt};
    if (!query.getColumn(2).isNull()) row.next_at = query.getColumn(2).getInt64();
    if (!query.getColumn(3).isNull()) row.snooze_at = query.getColumn(3).getInt64();
    if (!query.getColumn(4).isNull()) row.local_zone = query.getColumn(4).getString();
    rows.push_back(std::move(row));
  }
  if (rows.size() != kDue) std::abort();
  benchmark::DoNotOptimize(rows);
}

// The pass's own statements alone, in the same order and transaction, each prepared once per pass, with
// the plans already known: what the pass costs without its own code.
void statements(SQLite::Database& db) {
  SQLite::Statement any(db,
                        "SELECT EXISTS(SELECT 1 FROM reminders WHERE (paused=0 AND next_at<=?1) OR (paused=0 AND "
                        "snooze_at<=?1) OR (paused=0 AND local_zone<?2) OR (paused=0 AND local_zone>?2))");
  any.bind(1, kNow);
  any.bind(2, *kZone);
  if (!any.executeStep() || any.getColumn(0).getInt() != 1) std::abort();
  db.exec("BEGIN IMMEDIATE");
  std::vector<std::int64_t> ids;
  {
    SQLite::Statement query(db, kDueRows);
    query.bind(1, kNow);
    query.bind(2, *kZone);
    while (query.executeStep()) ids.push_back(query.getColumn(0).getInt64());
  }
  SQLite::Statement enqueue(db,
                            "INSERT OR IGNORE INTO task_runs(reminder,due,instruction,pet,mode) "
                            "SELECT r.id,?,r.message,r.pet,m.mode FROM reminders r JOIN task_modes m ON r.id=m.reminder "
                            "WHERE r.id=? AND m.mode!='notify'");
  SQLite::Statement raise(db,
                          "INSERT INTO pending(reminder,due,missed) VALUES(?,?,?) ON CONFLICT(reminder) DO UPDATE SET "
                          "revision=revision+1,due=excluded.due,missed=max(pending.missed,excluded.missed)");
  SQLite::Statement plan(db, "UPDATE reminders SET next_at=?,snooze_at=?,local_zone=? WHERE id=?");
  for (std::int64_t id : ids) {
    enqueue.reset();
    enqueue.bind(1, kNow - 3'000);
    enqueue.bind(2, id);
    enqueue.exec();
    raise.reset();
    raise.bind(1, id);
    raise.bind(2, kNow - 3'000);
    raise.bind(3, 0);
    raise.exec();
    plan.reset();
    plan.bind(1, kNow + 3'597'000);
    plan.bind(2);
    plan.bind(3);
    plan.bind(4, id);
    plan.exec();
  }
  db.exec("COMMIT");
  auto notices = reminders::pending(db);
  if (!notices || notices->size() != kDue) std::abort();
  benchmark::DoNotOptimize(notices);
}

template <class F>
double seconds(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Pass(benchmark::State& state) {
  auto db = open();
  for (auto _ : state) {
    state.PauseTiming();
    reset(db);
    state.ResumeTiming();
    pass(db);
  }
}

void BM_Floor(benchmark::State& state) {
  auto db = open();
  reset(db);
  for (auto _ : state) select(db, kDueRows);
}

void BM_ScanFloor(benchmark::State& state) {
  auto db = open();
  reset(db);
  for (auto _ : state) select(db, kScannedRows);
}

// On a shared machine the sides measured apart can meet very different loads. Here every iteration
// runs the floor, the scanned select, the pass and its bare statements, each timed on its own, so all
// see the same moments; "ratio" is the pass's total time over the floor's (the target: at most 1.5),
// "scan_ratio" the pass's over the scanned select's, "statements_ratio" over its bare statements'. The
// reported time is all sides' and the resets'.
void BM_Ratio(benchmark::State& state) {
  auto db = open();
  double pass_seconds = 0;
  double floor_seconds = 0;
  double scan_seconds = 0;
  double statements_seconds = 0;
  for (auto _ : state) {
    reset(db);
    floor_seconds += seconds([&] { select(db, kDueRows); });
    scan_seconds += seconds([&] { select(db, kScannedRows); });
    pass_seconds += seconds([&] { pass(db); });
    reset(db);
    statements_seconds += seconds([&] { statements(db); });
  }
  const double n = double(state.iterations());
  state.counters["ratio"] = pass_seconds / floor_seconds;
  state.counters["scan_ratio"] = pass_seconds / scan_seconds;
  state.counters["statements_ratio"] = pass_seconds / statements_seconds;
  state.counters["pass_us"] = pass_seconds * 1e6 / n;
  state.counters["floor_us"] = floor_seconds * 1e6 / n;
  state.counters["scan_us"] = scan_seconds * 1e6 / n;
  state.counters["statements_us"] = statements_seconds * 1e6 / n;
}

}  // namespace

BENCHMARK(BM_Pass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScanFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ratio)->Unit(benchmark::kMicrosecond);
