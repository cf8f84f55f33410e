// A pet's thumbnail made cold (sheet read, atlas check with its full decode, first cell encoded as PNG
// and cached) against the same request answered from the cache, in the same run.
//
// The pet is the packed sample pet, stored once into a temporary library: its main sheet is the
// largest kind the program accepts (a version-2 atlas of 1536 × 2288, about half a megabyte of WebP),
// so the cold figure is the worst a page waits for on a first look. The cached request still reads and
// checks `pet.json`, which is what every later request costs. The counter "cold_to_cached" on the
// cached row reports how many cached requests one cold one costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "library/pets.h"
#include "library/store.h"
#include "library/thumbnails.h"

namespace {

namespace fs = std::filesystem;
using namespace quimbly;

struct Library {
  fs::path data_dir;
  fs::path thumbnail;

  Library() {
    std::string pattern = (fs::temp_directory_path() / "quimbly-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    data_dir = pattern;
    auto stored = library::store_example(data_dir);
    if (!stored) {
      std::cerr << "storing the sample pet failed: " << stored.error() << "\n";
      std::abort();
    }
    thumbnail = library::thumbnail_path(data_dir / "pets" / stored->pet.id, stored->pet.spritesheetPath);
  }
  ~Library() {
    std::error_code error;
    fs::remove_all(data_dir, error);
  }
};

Library& library_once() {
  static Library library;
  return library;
}

using Clock = std::chrono::steady_clock;

// Mean time of one cold request, from the cold benchmark's last run (it runs first).
double cold_ns = 0;

void BM_ThumbnailCold(benchmark::State& state) {
  Library& lib = library_once();
  Clock::duration total{};
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(lib.thumbnail);
    state.ResumeTiming();
    const auto start = Clock::now();
    auto path = library::thumbnail(lib.data_dir, library::kSamplePetId);
    total += Clock::now() - start;
    if (!path) state.SkipWithError(path.error().c_str());
    benchmark::DoNotOptimize(path);
  }
  if (state.iterations() > 0) {
    cold_ns = std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_ThumbnailCold)->Unit(benchmark::kMillisecond);

void BM_ThumbnailCached(benchmark::State& state) {
  Library& lib = library_once();
  if (!library::thumbnail(lib.data_dir, library::kSamplePetId)) state.SkipWithError("no thumbnail");
  const auto start = Clock::now();
  for (auto _ : state) {
    auto path = library::thumbnail(lib.data_dir, library::kSamplePetId);
    benchmark::DoNotOptimize(path);
  }
  const double cached_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                           static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  if (cold_ns > 0 && cached_ns > 0) state.counters["cold_to_cached"] = cold_ns / cached_ns;
}
BENCHMARK(BM_ThumbnailCached)->Unit(benchmark::kMicrosecond);

}  // namespace
