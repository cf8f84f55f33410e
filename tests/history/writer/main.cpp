// A child for the history tests: writes chat turns as the chat turn does (begin, attached files, then
// the answer finished again and again while it streams in) until it is killed, and after each commit
// prints one line to standard output, flushed, saying what is now stored:
//   begun <turn id>          the turn row exists
//   files <turn id>          its three files are recorded
//   state <turn id> <k>      its answer holds stream state k (1..kStates) with k steps and one source
// Usage: history_writer <companion folder> <round>; questions are "q<round>-<n>".
//
// history_writer <companion folder> turn <step> writes one chat turn's history the way a chat turn
// does, step by step, each in its own commit: "begun" (the question and the memory text its topic
// works with), "files" (its three files), "finished" (the answer with its steps and sources,
// the question rewritten with the user's answer to the pet), "reviewed" (the memory review marked, when
// due). After each it prints "<step> <turn id>", flushed, and at <step> it stops there until killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/clock.h"
#include "history/reads.h"
#include "history/turn_records.h"
#include "stream.h"

using namespace quimbly;

namespace {

// The steps of one turn, in the order a chat turn takes them.
int one_turn(const std::filesystem::path& folder, const std::string& stop) {
  clock::TestClock clock;
  clock.advance(std::chrono::hours(1));
  std::int64_t id = 0;
  auto reached = [&](const char* step) {
    std::printf("%s %lld\n", step, static_cast<long long>(id));
    std::fflush(stdout);
    if (stop == step) {
      while (true) ::pause();  // until the test kills this process
    }
  };
  auto failed = [](const char* step, const std::string& error) {
    std::fprintf(stderr, "%s: %s\n", step, error.c_str());
    return 1;
  };
  auto begun = history::begin_topic_turn(folder, clock, "pimsy", writer::kTurnQuestion, clock.now_ms(),
                                         history::TopicChoice::automatic(), nullptr, writer::kTurnMemory);
  if (!begun) return failed("begin", begun.error());
  id = begun->id;
  reached("begun");
  if (auto saved = history::save_files(folder, id, writer::files(writer::kTurnQuestion)); !saved) {
    return failed("files", saved.error());
  }
  reached("files");
  if (auto finished = history::finish_turn(folder, id, std::string(writer::kTurnRewritten), writer::kTurnAnswer,
                                           writer::sources(1), writer::steps(1));
      !finished) {
    return failed("finish", finished.error());
  }
  reached("finished");
  auto due = history::review_due(folder);
  if (!due) return failed("review", due.error());
  reached("reviewed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[2]) == "turn") return one_turn(argv[1], argv[3]);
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
