// A child for the history tests: writes chat turns as the chat turn does (begin, attached files, then
// the answer finished again and again while it streams in) until it is killed, and after each commit
// prints one line to standard output, flushed, saying what is now stored:
//   begun <turn id>          the turn row exists
//   files <turn id>          its three files are recorded
//   state <turn id> <k>      its answer holds stream state k (1..kStates) with k steps and one source
// Usage: history_writer <companion folder> <round>; questions are "q<round>-<n>".
#include <cstdio>
#include <string>

#include "base/clock.h"
#include "history/turn_records.h"
#include "stream.h"

using namespace quimbly;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path folder = argv[1];
  const std::string round = argv[2];
  clock::TestClock clock;
  for (int n = 0;; ++n) {
    clock.advance(std::chrono::minutes(1));
    const std::string question = "q" + round + "-" + std::to_string(n);
    auto choice = n % 10 == 0 ? history::TopicChoice::fresh() : history::TopicChoice::automatic();
    auto begun = history::begin_topic_turn(folder, clock, "pimsy", question, clock.now_ms(), choice, nullptr);
    if (!begun) {
      std::fprintf(stderr, "begin: %s\n", begun.error().c_str());
      return 1;
    }
    std::printf("begun %lld\n", static_cast<long long>(begun->id));
    std::fflush(stdout);
    if (auto saved = history::save_files(folder, begun->id, writer::files(question)); !saved) {
      std::fprintf(stderr, "files: %s\n", saved.error().c_str());
      return 1;
    }
    std::printf("files %lld\n", static_cast<long long>(begun->id));
    std::fflush(stdout);
    for (int k = 1; k <= writer::kStates; ++k) {
      auto finished = history::finish_with_tools(folder, begun->id, writer::answer(question, k), writer::sources(k),
                                                 writer::steps(k));
      if (!finished) {
        std::fprintf(stderr, "finish: %s\n", finished.error().c_str());
        return 1;
      }
      std::printf("state %lld %d\n", static_cast<long long>(begun->id), k);
      std::fflush(stdout);
    }
  }
}
