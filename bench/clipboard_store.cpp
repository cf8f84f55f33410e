// The clipboard history at its limits: 2,000 text clips and 100 image clips (with their thumbnail
// files). Searching them for two words, as the history panel does on every key stroke, and inserting
// one text clip with the removal of the oldest one that it triggers. Each against the floor: the same
// SQL statements, in the same order and transaction, on an open connection through bare sqlite3
// calls (the floor reads and encodes the same thumbnails). The target is that the store stays within
// 1.2x of its floor.
//
// The files live in /dev/shm: on this machine's disk every commit waits for its flush, which would hide
// the code's own cost (the flushes are the same on both sides).
// Run: build/bench/bench_clipboard_store
#include <openssl/sha.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/digest.h"
#include "clipboard/store.h"

namespace {

namespace fs = std::filesystem;
using namespace quimbly;
using namespace quimbly::clipboard;

// Milliseconds, since prune compares stored times with days times store::kMsPerDay. A fixed start
// that grows by one for each clip gives every seeded clip its own time, so newest-first order
// never depends on the real clock.
constexpr std::int64_t kStart = 1'767'225'600'000;
constexpr int kTexts = 2000;
constexpr int kImages = 100;
constexpr const char* kQuery = "garden tomatoes";

std::string text_of(int n) {
  // One clip in ten mentions both words, so a search returns a full page of 30 from 200 matches.
  std::string text = "Note " + std::to_string(n) + ": ";
  text += n % 10 == 0 ? "the garden needs tomatoes along the south wall" : "call the plumber about the kitchen tap";
  // The number makes each text, and so its digest, different. The 200 dots give the search a
  // longer body to scan.
  return text + std::string(200, '.');
}

// The database and thumbnails shared by all the benchmarks. now is their common clock: the inserts
// advance it, while the searches only read it.
struct Folder {
  fs::path root = fs::path("/dev/shm") / ("quimbly-bench-clipboard-" + std::to_string(::getpid()));
  fs::path db = root / "clipboard.sqlite3";
  fs::path media = root / "clipboard-media";
  std::int64_t now = kStart;

  Folder() {
    // This also creates root, which must exist before the database can be opened inside it.
    fs::create_directories(media);
    auto opened = store::open(db);
    if (!opened) throw std::runtime_error(opened.error());
    for (int n = 0; n < kImages; ++n) {
      store::PreparedImage image;
      // These bytes are not a real picture. They only have to differ for each n, because the
      // digest and both file names derive from them.
      image.png = "png " + std::to_string(n);
      const std::string hex = digest::sha256_hex(image.png);
      image.digest = digest::sha256(image.png);
      image.png_name = hex + ".png";
      image.thumbnail_name = hex + ".thumb.webp";
      image.width = 800;
      image.height = 600;
      std::ofstream(media / image.thumbnail_name, std::ios::binary) << std::string(6000, 'w');
      if (!store::insert_image(*opened, image, "viewer", ++now)) throw std::runtime_error("seed image");
      // The id n + 1 holds only because the images are the first rows in a new table, so they must
      // be seeded before the texts.
      opened->exec("UPDATE clips SET ocr='garden plan with tomatoes' WHERE id=" + std::to_string(n + 1));
    }
    for (int n = 0; n < kTexts; ++n) {
      if (!store::insert(*opened, text_of(n), "editor", ++now)) throw std::runtime_error("seed text");
    }
  }
  ~Folder() { fs::remove_all(root); }
};

// Built on the first call and kept until the program exits, so the seeding happens once. Each
// benchmark first calls this before its timed loop, which keeps the seeding out of the measured
// time.
Folder& folder() {
  static Folder f;
  return f;
}

// ---- The floor: bare sqlite3 ------------------------------------------------------------------

constexpr const char* kPrune =
    "WITH policy(days) AS ("
    "SELECT coalesce((SELECT json_extract(value,'$.retentionDays') FROM preferences WHERE id=1),7)"
    ") DELETE FROM clips WHERE pinned=0 AND at < ("
    "SELECT CASE WHEN days>0 THEN ?1-days*?2 END FROM policy"
    ") RETURNING media, thumb";

// Each word may match in a different column, and a NULL column does not spoil a match in another
// one. The loop in BM_Search_Floor reads the columns by position (1 body, 2 source, 5 kind, 9
// thumb, 10 ocr), so their order must stay in step.
constexpr const char* kSearch =
    "SELECT id,body,source,at,pinned,kind,width,height,bytes,thumb,ocr FROM clips WHERE 1"
    " AND (instr(lower(body),lower(?1))>0 OR instr(lower(source),lower(?1))>0 OR instr(lower(ocr),lower(?1))>0)"
    " AND (instr(lower(body),lower(?2))>0 OR instr(lower(source),lower(?2))>0 OR instr(lower(ocr),lower(?2))>0)"
    " ORDER BY pinned DESC,at DESC,id DESC LIMIT 30 OFFSET 0";

struct Bare {
  sqlite3* db = nullptr;
  Bare() {
    // Without SQLITE_OPEN_CREATE the file must already exist; calling folder() for the path
    // ensures that.
    sqlite3_open_v2(folder().db.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_busy_timeout(db, 2000);
    // Deleted content is overwritten with zeros, which adds to the cost of each removal.
    sqlite3_exec(db, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr);
  }
  // sqlite3_close refuses while a statement is still open, so every statement here is finalized
  // first.
  ~Bare() { sqlite3_close(db); }

  // Deletes unpinned clips older than the retention period, 7 days when no preference is stored.
  // For zero days the CASE yields NULL, the comparison is never true and nothing is deleted. The
  // seeded clips span only 2,100 ms, so the default period removes none of them.
  void prune(std::int64_t now) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, kPrune, -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, now);
    sqlite3_bind_int64(s, 2, store::kMsPerDay);
    // RETURNING gives one row for each deleted clip, so the statement is stepped until no row is
    // left.
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_finalize(s);
  }

  // Runs a statement whose single parameter is a limit, a number of rows or of bytes.
  void exec_limit(const char* sql, std::int64_t limit) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, limit);
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_finalize(s);
  }
};

void BM_Search_Store(benchmark::State& state) {
  auto db = store::open(folder().db);
  std::size_t found = 0;
  for (auto _ : state) {
    auto entries = store::search(*db, folder().media, kQuery, std::nullopt, 0, folder().now, nullptr);
    if (!entries) state.SkipWithError(entries.error().c_str());
    found = entries->size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["rows"] = static_cast<double>(found);
}

void BM_Search_Floor(benchmark::State& state) {
  Bare bare;
  std::size_t found = 0;
  for (auto _ : state) {
    bare.prune(folder().now);
    sqlite3_stmt* s = nullptr;
    // Prepared anew in each iteration, so compiling the SQL is part of the floor's time.
    sqlite3_prepare_v2(bare.db, kSearch, -1, &s, nullptr);
    sqlite3_bind_text(s, 1, "garden", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, "tomatoes", -1, SQLITE_TRANSIENT);
    std::vector<std::string> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
      row += reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
      const std::string kind = reinterpret_cast<const char*>(sqlite3_column_text(s, 5));
      if (kind == "image") {
        std::ifstream in(folder().media / reinterpret_cast<const char*>(sqlite3_column_text(s, 9)), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        // Base64 turns every 3 bytes into 4 characters, so a thumbnail of 6,000 bytes adds 8,000.
        row += "data:image/webp;base64," + digest::base64_encode(bytes);
        row += reinterpret_cast<const char*>(sqlite3_column_text(s, 10));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    found = rows.size();
    // Keeps the compiler from dropping the rows as unused work.
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(found);
}

void BM_Insert_Store(benchmark::State& state) {
  auto db = store::open(folder().db);
  int n = 0;
  for (auto _ : state) {
    // The prefix differs from the floor's, so the two benchmarks never produce the same text. The
    // advanced clock makes the new clip the newest, so the limits reach the oldest clips first.
    auto removed = store::insert(*db, "store clip " + std::to_string(++n), "editor", ++folder().now);
    if (!removed) state.SkipWithError(removed.error().c_str());
  }
}

void BM_Insert_Floor(benchmark::State& state) {
  Bare bare;
  int n = 0;
  for (auto _ : state) {
    const std::string text = "floor clip " + std::to_string(++n);
    const std::int64_t at = ++folder().now;
    // One transaction around the prune, the insert and both limits means a single commit per clip.
    // Deferred takes no lock until the first statement needs one.
    sqlite3_exec(bare.db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    bare.prune(at);
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    sqlite3_stmt* s = nullptr;
    // A text whose digest is already stored gets a new source and time instead of a second row.
    sqlite3_prepare_v2(bare.db,
                       "INSERT INTO clips(body,source,at,digest,bytes,kind) VALUES(?1,?2,?3,?4,?5,'text') "
                       "ON CONFLICT(digest) DO UPDATE SET source=excluded.source,at=excluded.at",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, "editor", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, at);
    sqlite3_bind_blob(s, 4, digest, 32, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 5, static_cast<std::int64_t>(text.size()));
    sqlite3_step(s);
    sqlite3_finalize(s);
    // LIMIT -1 means no upper bound, so this selects everything after the newest ?1 unpinned
    // texts. With a limit of 2,000 and 2,001 such rows, just the oldest goes.
    bare.exec_limit("DELETE FROM clips WHERE id IN (SELECT id FROM clips WHERE pinned=0 AND kind='text' "
                    "ORDER BY at DESC, id DESC LIMIT -1 OFFSET ?1)",
                    store::kTextRowsKept);
    // Sums the sizes from the newest text backwards and deletes where the total passes the limit.
    // For sizes 40, 30 and 50 with a limit of 100 the totals are 40, 70 and 120, so the third
    // goes, and so would anything older.
    bare.exec_limit("DELETE FROM clips WHERE id IN (SELECT id FROM "
                    "(SELECT id,sum(bytes) OVER (ORDER BY at DESC,id DESC ROWS UNBOUNDED PRECEDING) AS used "
                    "FROM clips WHERE pinned=0 AND kind='text') WHERE used>?1)",
                    store::kTextBytesKept);
    sqlite3_exec(bare.db, "COMMIT", nullptr, nullptr, nullptr);
  }
}

}  // namespace

// Benchmarks run in the order registered here, so the searches see the seeded clips before the
// inserts change them.
BENCHMARK(BM_Search_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search_Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Insert_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Insert_Floor)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
