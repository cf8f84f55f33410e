// The history database at 100,000 turns: appending turns as a chat turn does (begin the turn, then
// finish it with its answer, steps and sources, each on a connection of its own) and reading pages of
// 50 turns (a topic's earlier turns, as the next turn of that topic hands them to the brain) from the
// newest topic and from one in the middle, plus the 100 newest turns of all topics. Each against the
// floor: the same SQL statements, in the same order, with the same connections and transactions,
// through bare sqlite3 calls. The target is that the history code stays within 1.2x of its floor.
//
// Sizes: 100,000 turns is years of daily use; topics of 50 turns make a page of 50 one topic, and
// 2,000 topics put the middle one far from both ends. The files live in /dev/shm: on this machine's
// disk every commit waits about 5 ms for its flush, which would hide the code's own cost completely
// (the flushes are the same on both sides). Each append side runs exactly 100,000 iterations; the
// reads run on the two files the appends left behind and report each file's size.
// Run: build/bench/bench_history
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/json.h"
#include "history/database.h"
#include "history/reads.h"
#include "history/turn_records.h"

namespace {

namespace fs = std::filesystem;
using namespace quimbly;

constexpr int kTurns = 100'000;
constexpr int kTopicTurns = 50;
constexpr std::int64_t kStart = 1'767'225'600'000;

struct Folders {
  fs::path root = fs::path("/dev/shm") / ("quimbly-bench-history-" + std::to_string(::getpid()));
  fs::path library = root / "library";
  fs::path bare = root / "bare";
  Folders() {
    fs::create_directories(library);
    fs::create_directories(bare);
  }
  ~Folders() { fs::remove_all(root); }
};

Folders& folders() {
  static Folders f;
  return f;
}

std::string question(int n) { return "What did we say about the garden on day " + std::to_string(n) + "?"; }
std::string answer(int n) {
  return "On day " + std::to_string(n) + " we planned tomatoes along the south wall and basil by the door; " +
         std::string(300, 'x');
}
const json::Value& steps() {
  static const json::Value value = json::Value::array({{{"status", "done"}, {"tool", "memory_search"}}});
  return value;
}
const json::Value& sources() {
  static const json::Value value = json::Value::array({{{"title", "Garden notes"}, {"url", "https://e.example/g"}}});
  return value;
}

// ---- The floor: bare sqlite3 ------------------------------------------------------------------

constexpr const char* kIsComplete =
    "SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ('sessions','by_pet','turns',"
    "'deleted_turn_limit','by_session','turn_thumbnails','turn_images','drop_turn_image','drop_thumbnail',"
    "'turn_steps','turn_sources','search_urls','memory_context','turn_files','memory_reviews','turn_search',"
    "'index_turn','update_turn','by_at'))=19 AND EXISTS(SELECT 1 FROM pragma_table_info('turns') WHERE name='time_note')";

struct Bare {
  sqlite3* db = nullptr;
  explicit Bare(const fs::path& folder) {
    sqlite3_open_v2((folder / "history.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                    nullptr);
    sqlite3_busy_timeout(db, 3000);
    exec("PRAGMA journal_mode=WAL");
    sqlite3_stmt* check = prepare(kIsComplete);
    sqlite3_step(check);
    const bool complete = sqlite3_column_int(check, 0) == 1;
    sqlite3_finalize(check);
    if (!complete) std::abort();  // the library side made the schema for both files first
  }
  ~Bare() { sqlite3_close(db); }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) std::abort();
    return statement;
  }
};

void bind_text(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}
std::string column_text(sqlite3_stmt* s, int i) {
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)), sqlite3_column_bytes(s, i));
}

struct BareTurn {
  std::string question, answer, time_note, pet, image_data;
  std::int64_t at = 0;
  std::vector<std::pair<std::string, std::string>> files;
};

std::vector<BareTurn> bare_earlier_turns(Bare& b, std::int64_t topic) {
  std::vector<BareTurn> turns;
  sqlite3_stmt* q = b.prepare(
      "SELECT question,answer,at,time_note,s.pet FROM turns JOIN sessions s ON s.id=turns.session WHERE session=? "
      "ORDER BY turns.id");
  sqlite3_bind_int64(q, 1, topic);
  while (sqlite3_step(q) == SQLITE_ROW) {
    turns.push_back({column_text(q, 0), column_text(q, 1), column_text(q, 3), column_text(q, 4), "", sqlite3_column_int64(q, 2), {}});
  }
  sqlite3_finalize(q);
  sqlite3_stmt* ids = b.prepare("SELECT id FROM turns WHERE session=? ORDER BY id");
  sqlite3_bind_int64(ids, 1, topic);
  sqlite3_stmt* pictures = b.prepare(
      "SELECT t.id,coalesce(i.png,th.png) FROM turns t JOIN turn_thumbnails th ON th.turn=t.id LEFT JOIN turn_images i "
      "ON i.turn=t.id WHERE t.session=? ORDER BY t.id DESC LIMIT ?");
  sqlite3_bind_int64(pictures, 1, topic);
  sqlite3_bind_int(pictures, 2, 3);
  while (sqlite3_step(pictures) == SQLITE_ROW) {
  }
  sqlite3_finalize(pictures);
  sqlite3_stmt* files = b.prepare("SELECT name,text FROM turn_files WHERE turn=? ORDER BY rowid");
  for (BareTurn& turn : turns) {
    if (sqlite3_step(ids) != SQLITE_ROW) break;
    sqlite3_reset(files);
    sqlite3_bind_int64(files, 1, sqlite3_column_int64(ids, 0));
    while (sqlite3_step(files) == SQLITE_ROW) turn.files.emplace_back(column_text(files, 0), column_text(files, 1));
  }
  sqlite3_finalize(files);
  sqlite3_finalize(ids);
  return turns;
}

std::int64_t bare_begin(const fs::path& folder, const clock::Clock& clock, const std::string& pet,
                        const std::string& question_text, std::int64_t now, bool fresh) {
  Bare b(folder);
  b.exec("BEGIN IMMEDIATE");
  b.exec("DELETE FROM turn_files WHERE turn NOT IN (SELECT id FROM turns)");
  std::int64_t topic = 0;
  if (!fresh) {
    sqlite3_stmt* open_topic = b.prepare("SELECT id,last_at,pet FROM sessions WHERE closed=0 ORDER BY id DESC LIMIT 1");
    if (sqlite3_step(open_topic) == SQLITE_ROW && column_text(open_topic, 2) == pet &&
        now - sqlite3_column_int64(open_topic, 1) <= history::kRecentTopicMs) {
      topic = sqlite3_column_int64(open_topic, 0);
    }
    sqlite3_finalize(open_topic);
  }
  if (topic == 0) {
    b.exec("UPDATE sessions SET closed=1 WHERE closed=0");
    sqlite3_stmt* create = b.prepare("INSERT INTO sessions(pet,last_at) VALUES(?,?)");
    bind_text(create, 1, pet);
    sqlite3_bind_int64(create, 2, now);
    sqlite3_step(create);
    sqlite3_finalize(create);
    topic = sqlite3_last_insert_rowid(b.db);
  }
  benchmark::DoNotOptimize(bare_earlier_turns(b, topic));
  sqlite3_stmt* touch = b.prepare("UPDATE sessions SET last_at=? WHERE id=?");
  sqlite3_bind_int64(touch, 1, now);
  sqlite3_bind_int64(touch, 2, topic);
  sqlite3_step(touch);
  sqlite3_finalize(touch);
  sqlite3_stmt* latest = b.prepare("SELECT max(at) FROM turns");
  sqlite3_step(latest);
  std::optional<std::int64_t> earlier;
  if (sqlite3_column_type(latest, 0) != SQLITE_NULL) earlier = sqlite3_column_int64(latest, 0);
  sqlite3_finalize(latest);
  const std::string note = history::time_note(clock, now, earlier);
  sqlite3_stmt* insert = b.prepare(
      "INSERT INTO turns(id,session,question,at,time_note) VALUES((SELECT max(coalesce((SELECT max(id) FROM "
      "turns),0),coalesce((SELECT last_id FROM deleted_turn_limit),0))+1),?,?,?,?)");
  sqlite3_bind_int64(insert, 1, topic);
  bind_text(insert, 2, question_text);
  sqlite3_bind_int64(insert, 3, now);
  bind_text(insert, 4, note);
  sqlite3_step(insert);
  sqlite3_finalize(insert);
  const std::int64_t id = sqlite3_last_insert_rowid(b.db);
  b.exec("COMMIT");
  return id;
}

void bare_finish(const fs::path& folder, std::int64_t turn, const std::string& answer_text, const std::string& steps_text,
                 const std::string& sources_text) {
  Bare b(folder);
  b.exec("BEGIN DEFERRED");
  sqlite3_stmt* update = b.prepare("UPDATE turns SET answer=? WHERE id=?");
  bind_text(update, 1, answer_text);
  sqlite3_bind_int64(update, 2, turn);
  sqlite3_step(update);
  sqlite3_finalize(update);
  if (sqlite3_changes(b.db) == 0) std::abort();
  for (auto [sql, text] : {std::pair{"INSERT OR REPLACE INTO turn_steps VALUES(?,?)", &steps_text},
                           std::pair{"INSERT OR REPLACE INTO turn_sources VALUES(?,?)", &sources_text}}) {
    sqlite3_stmt* store = b.prepare(sql);
    sqlite3_bind_int64(store, 1, turn);
    bind_text(store, 2, *text);
    sqlite3_step(store);
    sqlite3_finalize(store);
  }
  b.exec("COMMIT");
}

// ---- Appends ------------------------------------------------------------------------------------

void report_size(benchmark::State& state, const fs::path& folder) {
  std::uintmax_t bytes = fs::file_size(folder / "history.sqlite3");
  if (fs::exists(folder / "history.sqlite3-wal")) bytes += fs::file_size(folder / "history.sqlite3-wal");
  state.counters["db_MiB"] = double(bytes) / (1024.0 * 1024.0);
}

void BM_AppendTurn_History(benchmark::State& state) {
  clock::TestClock clock(kStart);
  const fs::path& folder = folders().library;
  int n = 0;
  for (auto _ : state) {
    const std::int64_t now = kStart + std::int64_t{n} * 60'000;
    auto choice = n % kTopicTurns == 0 ? history::TopicChoice::fresh() : history::TopicChoice::automatic();
    auto begun = history::begin_topic_turn(folder, clock, "pimsy", question(n), now, choice, nullptr);
    if (!begun) {
      state.SkipWithError(begun.error().c_str());
      break;
    }
    if (!history::finish_with_tools(folder, begun->id, answer(n), sources(), steps())) state.SkipWithError("finish");
    ++n;
  }
  state.counters["turns/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  report_size(state, folder);
}

void BM_AppendTurn_Floor(benchmark::State& state) {
  clock::TestClock clock(kStart);
  const fs::path& folder = folders().bare;
  // The schema, made once by the same code as on the other side.
  if (!history::open(folder)) state.SkipWithError("schema");
  const std::string steps_text = json::compact(steps());
  const std::string sources_text = json::compact(sources());
  int n = 0;
  for (auto _ : state) {
    const std::int64_t now = kStart + std::int64_t{n} * 60'000;
    const std::int64_t id = bare_begin(folder, clock, "pimsy", question(n), now, n % kTopicTurns == 0);
    bare_finish(folder, id, answer(n), steps_text, sources_text);
    ++n;
  }
  state.counters["turns/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  report_size(state, folder);
}

// ---- Reads ---------------------------------------------------------------------------------------

// The topic a page is read from: the newest (2,000) or the middle one (1,000).
std::int64_t topic_at(benchmark::State& state) { return state.range(0) == 0 ? kTurns / kTopicTurns : kTurns / kTopicTurns / 2; }

void BM_ReadPage_History(benchmark::State& state) {
  const std::int64_t topic = topic_at(state);
  for (auto _ : state) {
    auto db = history::open(folders().library);
    if (!db) {
      state.SkipWithError(db.error().c_str());
      break;
    }
    auto turns = history::earlier_turns(*db, topic, false);
    if (!turns || turns->size() != kTopicTurns) state.SkipWithError("page");
    benchmark::DoNotOptimize(turns);
  }
  report_size(state, folders().library);
}

void BM_ReadPage_Floor(benchmark::State& state) {
  const std::int64_t topic = topic_at(state);
  for (auto _ : state) {
    Bare b(folders().bare);
    auto turns = bare_earlier_turns(b, topic);
    if (turns.size() != kTopicTurns) state.SkipWithError("page");
    benchmark::DoNotOptimize(turns);
  }
  report_size(state, folders().bare);
}

void BM_ListNewest_History(benchmark::State& state) {
  for (auto _ : state) {
    auto turns = history::list(folders().library);
    if (!turns || turns->size() != 100) state.SkipWithError("list");
    benchmark::DoNotOptimize(turns);
  }
}

void BM_ListNewest_Floor(benchmark::State& state) {
  for (auto _ : state) {
    Bare b(folders().bare);
    sqlite3_stmt* q = b.prepare(
        "SELECT question,answer,at,time_note,pet FROM turns JOIN sessions ON sessions.id=turns.session ORDER BY "
        "turns.id DESC LIMIT 100");
    std::vector<BareTurn> turns;
    while (sqlite3_step(q) == SQLITE_ROW) {
      turns.push_back({column_text(q, 0), column_text(q, 1), column_text(q, 3), column_text(q, 4), "", sqlite3_column_int64(q, 2), {}});
    }
    sqlite3_finalize(q);
    if (turns.size() != 100) state.SkipWithError("list");
    benchmark::DoNotOptimize(turns);
  }
}

// Appends first (they make the files the reads use), each side exactly kTurns turns.
BENCHMARK(BM_AppendTurn_History)->Iterations(kTurns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendTurn_Floor)->Iterations(kTurns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPage_History)->Arg(0)->Arg(1)->ArgName("middle")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPage_Floor)->Arg(0)->Arg(1)->ArgName("middle")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListNewest_History)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListNewest_Floor)->Unit(benchmark::kMicrosecond);

}  // namespace
