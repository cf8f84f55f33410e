// The document library's search at 2,000 sections (200 documents of 10 sections of 1000 characters),
// with a query of long words, so the full-text index answers it. Against the floor: the same FTS5
// statement with the same bound phrase text, prepared, stepped and its rows copied out through bare
// sqlite3 calls on a connection opened once before the loop. The library side reads through the
// connection its thread keeps, as every caller gets it; `BM_Search_FloorOpeningEachTime` shows what a
// fresh connection per call would cost, and `BM_OpenIndex` measures the library's opening alone.
//
// The files live in /dev/shm so that the disk does not blur either side. The texts are words drawn
// from a fixed list by a fixed sequence, so every run searches the same library.
// Run: build/bench/bench_documents
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/sqlite.h"
#include "documents/search.h"
#include "documents/store.h"

namespace {

namespace fs = std::filesystem;
using namespace quimbly;

constexpr int kDocuments = 200;
constexpr std::size_t kDocumentCharacters = 10 * documents::kSectionCharacters;
// Two long-word queries (state.range(0)): words every section holds, so the index ranks all 2,000;
// and a word only three documents hold.
constexpr const char* kQueries[] = {"quarterly harvest", "greenhouse"};

constexpr const char* kVocabulary[] = {
    "garden",  "tomato", "basil",  "budget",    "meeting", "report",  "spring", "summer",  "invoice", "travel",
    "harvest", "market", "letter", "quarterly", "project", "kitchen", "recipe", "weather", "river",   "window",
    "office",  "ticket", "school", "holiday",   "doctor",  "account", "friend", "library", "morning", "evening"};

// The library, made once: 200 documents whose texts are words of the list chosen by a linear
// congruential sequence, each text exactly 10,000 characters, so 10 sections each; documents 0, 67
// and 134 begin with "greenhouse".
struct Library {
  fs::path root = fs::path("/dev/shm") / ("quimbly-bench-documents-" + std::to_string(::getpid()));
  fs::path folder = root / "library";
  Library() {
    std::uint32_t seed = 12345;
    for (int n = 0; n < kDocuments; ++n) {
      std::string text = n % 67 == 0 ? "greenhouse " : "";
      while (text.size() < kDocumentCharacters) {
        seed = seed * 1664525u + 1013904223u;
        text += kVocabulary[(seed >> 16) % std::size(kVocabulary)];
        text += ' ';
      }
      text.resize(kDocumentCharacters);
      auto id = documents::store(folder, {.replace_id = std::nullopt, .name = "notes-" + std::to_string(n) + ".txt",
                                          .note = "", .bytes = text, .text = text});
      if (!id) std::abort();
    }
  }
  ~Library() { fs::remove_all(root); }
};

Library& library() {
  static Library made;
  return made;
}

void BM_Search_Library(benchmark::State& state) {
  const fs::path& folder = library().folder;
  for (auto _ : state) {
    auto found = documents::search(folder, kQueries[state.range(0)]);
    if (!found || found->empty()) {
      state.SkipWithError("search");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
}

// The statement, prepared, bound, stepped and its rows copied out: the work of a search in bare calls.
std::vector<documents::Row> bare_search(sqlite3* db, const std::string& match) {
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT f.id,f.name,c.section,c.text FROM docs_fts JOIN chunks c ON c.id=docs_fts.rowid JOIN "
                     "files f ON f.id=c.file WHERE docs_fts MATCH ? ORDER BY rank,c.id LIMIT 5",
                     -1, &query, nullptr);
  sqlite3_bind_text(query, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
  std::vector<documents::Row> rows;
  while (sqlite3_step(query) == SQLITE_ROW) {
    rows.push_back({.file = sqlite3_column_int64(query, 0),
                    .name = reinterpret_cast<const char*>(sqlite3_column_text(query, 1)),
                    .section = sqlite3_column_int64(query, 2),
                    .text = std::string(reinterpret_cast<const char*>(sqlite3_column_text(query, 3)),
                                        sqlite3_column_bytes(query, 3))});
  }
  sqlite3_finalize(query);
  return rows;
}

sqlite3* bare_open() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((library().folder / documents::kIndexFile).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    std::abort();
  }
  return db;
}

std::string match_text(const benchmark::State& state) {
  return sqlite::any_phrase(documents::search_words(kQueries[state.range(0)]));
}

// The floor: one connection, opened before the loop.
void BM_Search_Floor(benchmark::State& state) {
  sqlite3* db = bare_open();
  const std::string match = match_text(state);
  for (auto _ : state) {
    auto rows = bare_search(db, match);
    if (rows.empty()) {
      state.SkipWithError("search");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_close(db);
}

// Where the gap goes: the same bare calls on a connection opened for each search, as the library
// opens one. Its page cache starts empty, so every page of the index the query touches is read again.
void BM_Search_FloorOpeningEachTime(benchmark::State& state) {
  const std::string match = match_text(state);
  for (auto _ : state) {
    sqlite3* db = bare_open();
    auto rows = bare_search(db, match);
    sqlite3_close(db);
    if (rows.empty()) {
      state.SkipWithError("search");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
}

// What the library side adds: opening the index as every operation does (folder check, connection,
// busy timeout, write-ahead log, schema script).
void BM_OpenIndex(benchmark::State& state) {
  const fs::path& folder = library().folder;
  for (auto _ : state) {
    auto index = documents::db(folder);
    if (!index) {
      state.SkipWithError(index.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(index);
  }
}

BENCHMARK(BM_Search_Library)->Arg(0)->Arg(1)->ArgName("rare")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search_Floor)->Arg(0)->Arg(1)->ArgName("rare")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search_FloorOpeningEachTime)->Arg(0)->Arg(1)->ArgName("rare")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenIndex)->Unit(benchmark::kMicrosecond);

}  // namespace
