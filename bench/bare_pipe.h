// The floor the brain-link benchmarks measure against: `cat` in a child process, so that a line written
// to it comes back unchanged through a bare pipe, and the stand-in brain of this build.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/line_reader.h"
#include "base/result.h"
#include "brain/supervisor.h"
#include "platform/linux/child_process.h"

namespace bench_brain {

// The stand-in brain of this build: bench/bench_<name> → companion-brain in the build folder.
inline std::filesystem::path stand_in() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "companion-brain";
}

struct Echo {
  explicit Echo(quimbly::platform::linux_::ChildProcess process)
      : cat(std::move(process)), reader(cat.take_output(), quimbly::brain::kMaxLineBytes) {}

  // Error: the spawner's text.
  static quimbly::Result<std::unique_ptr<Echo>> start() {
    auto cat = quimbly::platform::linux_::ChildProcess::spawn("/bin/cat", {});
    if (!cat) return quimbly::fail(cat.error());
    return std::make_unique<Echo>(std::move(*cat));
  }

  // `line` (ending in a line feed) there and back; false when `cat` stopped echoing.
  bool round_trip(const std::string& line) {
    return cat.write(line) && reader.next(echoed) == quimbly::files::LineReader::Outcome::kLine;
  }

  quimbly::platform::linux_::ChildProcess cat;
  quimbly::files::LineReader reader;
  std::string echoed;
};

}  // namespace bench_brain
