// Writing and reading settings-sized JSON records through the atomic writer, against the floor of the
// same bytes written with a bare write + fsync + rename (+ the folder's fsync, which the writer also
// does so that the rename survives a power cut). The flushes dominate; the target is that the writer
// stays within 10% of the floor that does the same flushes. Run: build/bench/bench_json_files
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "base/json.h"
#include "base/json_files.h"

namespace {

namespace fs = std::filesystem;
using namespace quimbly;

// Shaped like a real settings.json with a few pets' preferences (about 1 KiB).
json::Record settings_record() {
  json::Record r;
  r["activeId"] = "pimsy";
  r["visible"] = true;
  r["paused"] = false;
  r["size"] = 160;
  r["position"] = {1200, 640};
  r["positionScale"] = 2.0;
  r["behaviors"] = json::Value{{"wander", true}, {"sleepAfter", 300}, {"quietHours", {"22:00", "07:00"}}};
  r["theme"] = "system";
  r["skin"] = "native";
  r["homeCards"] = json::Value::array({{{"id", "memory"}}, {{"id", "today"}}, {{"id", "focus"}}});
  json::Value flips, activities;
  for (int i = 0; i < 8; ++i) {
    flips["pet-" + std::to_string(i)] = (i % 2) == 0;
    activities["pet-" + std::to_string(i)] = {"reading", "coffee", "stretch"};
  }
  r["petHorizontalFlip"] = flips;
  r["petActivityPreferences"] = activities;
  return r;
}

struct Folder {
  fs::path path = fs::temp_directory_path() / ("quimbly-bench-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

void BM_WriteJson(benchmark::State& state) {
  Folder folder;
  auto record = settings_record();
  for (auto _ : state) {
    if (!json_files::write_json(folder.path / "settings.json", record)) state.SkipWithError("write failed");
  }
  state.counters["writes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The floor: the same bytes, one write, one fsync, one rename; no lock, no serialization.
void BM_BareWriteFsyncRename(benchmark::State& state) {
  Folder folder;
  const std::string text = json::pretty(settings_record());
  const fs::path temp = folder.path / ".tmpbench";
  const fs::path target = folder.path / "settings.json";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::rename(temp.c_str(), target.c_str());
    ::close(fd);
  }
  state.counters["writes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The floor with the folder's flush after the rename, as the writer does it.
void BM_BareWriteFsyncRenameFsyncFolder(benchmark::State& state) {
  Folder folder;
  const std::string text = json::pretty(settings_record());
  const fs::path temp = folder.path / ".tmpbench";
  const fs::path target = folder.path / "settings.json";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::rename(temp.c_str(), target.c_str());
    ::close(fd);
    int dir = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
  }
  state.counters["writes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ReadJson(benchmark::State& state) {
  Folder folder;
  (void)json_files::write_json(folder.path / "settings.json", settings_record());
  for (auto _ : state) {
    auto text = files::read(folder.path / "settings.json");
    auto value = json::parse(*text);
    benchmark::DoNotOptimize(value);
  }
  state.counters["reads/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_WriteJson)->UseRealTime();
BENCHMARK(BM_BareWriteFsyncRename)->UseRealTime();
BENCHMARK(BM_BareWriteFsyncRenameFsyncFolder)->UseRealTime();
BENCHMARK(BM_ReadJson);

}  // namespace
