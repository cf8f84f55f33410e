// The topics of a history of 100,000 turns: listing a pet's topics (all of them, and those holding a
// word) and opening a topic of 200 turns (its turns with ids, steps, sources and thumbnails, up to the
// finished JSON text the page receives). Each against its floor: the same SQL statement, on a connection
// opened the same way (base/sqlite, busy timeout and write-ahead log, the history's page cache, no schema
// check) and kept across the runs as the program keeps its thread's connection, its rows read into plain
// values. The targets: within 1.2x of the floor and under 50 ms.
//
// Sizes: 100,000 turns is years of daily use; 500 topics of 200 turns each make a topic of 200 turns
// and put more topics than one list shows (200) in the file, so the list sorts and cuts. Every turn has
// steps and sources, every tenth a thumbnail. The file lives in /dev/shm so that the disk's cache does
// not decide the numbers; it is written once, before the measurements, by plain inserts. The floors keep
// their statements prepared across runs, as the program does; each figure is the median of five
// repetitions.
// Run: build/bench/bench_chat_topics
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/sqlite.h"
#include "history/database.h"
#include "topics/topics.h"

namespace {

namespace fs = std::filesystem;
using namespace quimbly;

constexpr int kTopics = 500;
constexpr int kTopicTurns = 200;
constexpr std::int64_t kStart = 1'767'225'600'000;

struct Folder {
  fs::path path = fs::path("/dev/shm") / ("quimbly-bench-topics-" + std::to_string(::getpid()));
  Folder() {
    fs::create_directories(path);
    auto db = history::open(path);
    if (!db) std::abort();
    SQLite::Transaction tx(*db);
    SQLite::Statement topic(*db, "INSERT INTO sessions(id,pet,last_at,closed) VALUES(?,?,?,1)");
    SQLite::Statement turn(*db, "INSERT INTO turns(id,session,question,answer,at,time_note) VALUES(?,?,?,?,?,'')");
    SQLite::Statement steps(*db, "INSERT INTO turn_steps VALUES(?,'[{\"status\":\"done\",\"tool\":\"memory_search\"}]')");
    SQLite::Statement sources(*db, "INSERT INTO turn_sources VALUES(?,'[{\"title\":\"Garden\",\"url\":\"https://e.example/g\"}]')");
    SQLite::Statement thumbnail(*db, "INSERT INTO turn_thumbnails VALUES(?,zeroblob(4000))");
    std::int64_t id = 0;
    for (int t = 1; t <= kTopics; ++t) {
      topic.bind(1, t);
      topic.bind(2, t % 2 == 0 ? "pimsy" : "moss");
      topic.bind(3, kStart + t * 1000);
      topic.exec();
      topic.reset();
      for (int n = 0; n < kTopicTurns; ++n) {
        ++id;
        turn.bind(1, id);
        turn.bind(2, t);
        turn.bind(3, "What did we say about the garden on day " + std::to_string(id) + "?");
        turn.bind(4, "On day " + std::to_string(id) + " we planned tomatoes along the south wall and basil by the door; " +
                         std::string(300, 'x'));
        turn.bind(5, kStart + id);
        turn.exec();
        turn.reset();
        for (SQLite::Statement* extra : {&steps, &sources}) {
          extra->bind(1, id);
          extra->exec();
          extra->reset();
        }
        if (id % 10 == 0) {
          thumbnail.bind(1, id);
          thumbnail.exec();
          thumbnail.reset();
        }
      }
    }
    tx.commit();
    // Indexed, as the turns of a history in use are.
    if (!history::index_listed(*db)) std::abort();
  }
  ~Folder() { fs::remove_all(path); }
};

const fs::path& folder() {
  static Folder f;
  return f.path;
}

SQLite::Database bare_open() {
  auto db = sqlite::open(folder() / history::kFileName, {});
  if (!db) std::abort();
  db->exec("PRAGMA cache_size=-" + std::to_string(history::kPageCacheKiB));
  return std::move(*db);
}

// The list's query: empty (every topic), or text that only one question holds, which every turn of
// the pet's topics is searched for.
const char* query_of(const benchmark::State& state) { return state.range(0) == 0 ? "" : "day 4321?"; }

void BM_List_Topics(benchmark::State& state) {
  (void)folder();
  for (auto _ : state) {
    auto topics = topics::list_for(folder(), query_of(state), std::string("pimsy"));
    if (!topics || topics->empty()) state.SkipWithError("list");
    benchmark::DoNotOptimize(topics);
  }
}

struct BareTopic {
  std::int64_t id, last_at, turns;
  std::string question, pet;
};

void BM_List_Floor(benchmark::State& state) {
  SQLite::Database db = bare_open();
  const bool word = state.range(0) != 0;
  // Prepared once and reset after each run, as the program keeps its statements with its connection.
  SQLite::Statement query(db, word ? topics::kSearchStatement : topics::kListStatement);
  for (auto _ : state) {
    query.reset();
    if (word) {
      query.bind(1, std::string(query_of(state)));
      query.bind(3, sqlite::any_phrase(std::vector<std::string>{query_of(state)}));
    }
    query.bind(2, std::string("pimsy"));
    std::vector<BareTopic> topics;
    while (query.executeStep()) {
      topics.push_back({query.getColumn(0).getInt64(), query.getColumn(2).getInt64(), query.getColumn(3).getInt64(),
                        query.getColumn(1).getString(), query.getColumn(4).getString()});
    }
    if (topics.empty()) state.SkipWithError("list");
    benchmark::DoNotOptimize(topics);
  }
}

// The newest topic and one in the middle of the file.
std::int64_t topic_at(const benchmark::State& state) { return state.range(0) == 0 ? kTopics : kTopics / 2; }

void BM_OpenTopic_Topics(benchmark::State& state) {
  (void)folder();
  for (auto _ : state) {
    auto turns = topics::turns(folder(), topic_at(state));
    if (!turns || turns->count != kTopicTurns) state.SkipWithError("turns");
    benchmark::DoNotOptimize(turns);
  }
}

struct BareTurn {
  std::string question, answer, time_note, pet, sources, steps, thumbnail;
  std::int64_t at, id;
};

void BM_OpenTopic_Floor(benchmark::State& state) {
  SQLite::Database db = bare_open();
  SQLite::Statement query(db, topics::kTurnsStatement);  // kept, as the program keeps it
  for (auto _ : state) {
    query.reset();
    query.bind(1, topic_at(state));
    std::vector<BareTurn> turns;
    while (query.executeStep()) {
      SQLite::Column png = query.getColumn(8);
      turns.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(3).getString(),
                       query.getColumn(4).getString(), query.getColumn(5).getString(), query.getColumn(6).getString(),
                       png.isNull() ? std::string() : png.getString(), query.getColumn(2).getInt64(),
                       query.getColumn(7).getInt64()});
    }
    if (turns.size() != kTopicTurns) state.SkipWithError("turns");
    benchmark::DoNotOptimize(turns);
  }
}

// Five repetitions each, reported as their median (and spread): one run on a busy machine says little.
#define QUIMBLY_REPEATED(bench, name) \
  BENCHMARK(bench)->Arg(0)->Arg(1)->ArgName(name)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
QUIMBLY_REPEATED(BM_List_Topics, "word");
QUIMBLY_REPEATED(BM_List_Floor, "word");
QUIMBLY_REPEATED(BM_OpenTopic_Topics, "middle");
QUIMBLY_REPEATED(BM_OpenTopic_Floor, "middle");

}  // namespace
