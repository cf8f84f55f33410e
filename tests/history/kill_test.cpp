// A writer killed with SIGKILL at random moments (the program crashing, the machine's power aside)
// never leaves a part of a turn behind: every commit of a turn is whole, and the next open works.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "fixture.h"
#include "history/database.h"
#include "history/reads.h"
#include "history/writer/stream.h"
#include "testing/wait.h"

extern char** environ;

namespace quimbly::history {
namespace {

using KilledWriter = HistoryTest;

struct Child {
  pid_t pid = -1;
  int output = -1;  // read end of its standard output
};

// The writer with `args` after its program name.
Child start_writer(std::vector<std::string> args) {
  int pipe_ends[2];
  EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  std::vector<char*> argv{const_cast<char*>(QUIMBLY_HISTORY_WRITER)};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, QUIMBLY_HISTORY_WRITER, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  child.output = pipe_ends[0];
  return child;
}

// Reads the child's lines until `count` have come; false when it stopped or the bound passed first.
bool read_lines(int fd, int count, std::string& last_line) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kWaitBound;
  std::string pending;
  int seen = 0;
  while (seen < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos && seen < count;) {
      last_line = pending.substr(0, end);
      pending.erase(0, end + 1);
      ++seen;
    }
  }
  return true;
}

// Every turn in the file is one that a whole commit left: its question, its files all or none, and
// an answer that is one stream state with that state's steps and source (or still empty with none),
// and in the full-text index as it is or listed for the index's next batch.
void expect_whole_turns(SQLite::Database& db) {
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  SQLite::Statement turns(db,
                          "SELECT t.id,t.question,t.answer,st.data,src.data,(SELECT count(*) FROM turn_files f "
                          "WHERE f.turn=t.id),fts.answer,u.turn IS NOT NULL FROM turns t LEFT JOIN turn_steps st ON st.turn=t.id LEFT "
                          "JOIN turn_sources src ON src.turn=t.id LEFT JOIN turn_search fts ON fts.rowid=t.id LEFT JOIN "
                          "unindexed_turns u ON u.turn=t.id");
  while (turns.executeStep()) {
    const std::string id = turns.getColumn(0).getString();
    const std::string question = turns.getColumn(1).getString();
    const std::string answer = turns.getColumn(2).getString();
    SCOPED_TRACE("turn " + id + " " + question);
    EXPECT_TRUE(std::regex_match(question, std::regex("q[0-9]+-[0-9]+")));
    const int files = turns.getColumn(5).getInt();
    EXPECT_TRUE(files == 0 || files == 3) << files;
    if (turns.getColumn(7).getInt() == 0) {
      EXPECT_EQ(turns.getColumn(6).getString(), answer);
    }
    if (answer.empty()) {
      EXPECT_TRUE(turns.getColumn(3).isNull());
      EXPECT_TRUE(turns.getColumn(4).isNull());
      continue;
    }
    auto steps = json::parse(turns.getColumn(3).getString());
    ASSERT_TRUE(steps.has_value() && steps->is_array());
    const int k = static_cast<int>(steps->size());
    EXPECT_EQ(answer, writer::answer(question, k));
    EXPECT_EQ(*steps, writer::steps(k));
    EXPECT_EQ(turns.getColumn(4).getString(), json::compact(writer::sources(k)));
  }
}

TEST_F(KilledWriter, LeavesOnlyWholeTurnsAndTheLastCommittedState) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> lines(1, 60);
  for (int round = 0; round < 6; ++round) {
    Child child = start_writer({dir.path().string(), std::to_string(round)});
    std::string last;
    const bool read = read_lines(child.output, lines(random), last);
    ::kill(child.pid, SIGKILL);
    const int status = testing::wait_child(child.pid);
    ::close(child.output);
    ASSERT_TRUE(read) << "the writer stopped or hung before its lines came";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto db = raw();
    expect_whole_turns(db);
    // What the writer last reported as committed is there (or a later state of the same turn).
    std::smatch said;
    ASSERT_TRUE(std::regex_match(last, said, std::regex("(begun|files|state) ([0-9]+)(?: ([0-9]+))?"))) << last;
    const std::string id = said[2];
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM turns WHERE id=" + id).getInt(), 1);
    if (said[1] == "files") {
      EXPECT_EQ(db.execAndGet("SELECT count(*) FROM turn_files WHERE turn=" + id).getInt(), 3);
    }
    if (said[1] == "state") {
      SQLite::Column steps = db.execAndGet("SELECT data FROM turn_steps WHERE turn=" + id);
      EXPECT_GE(static_cast<int>(json::parse(steps.getString())->size()), std::stoi(said[3]));
    }
  }
  // The index takes every listed turn as it now is.
  {
    auto db = raw();
    ASSERT_TRUE(index_listed(db).has_value());
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM turns t LEFT JOIN turn_search fts ON fts.rowid=t.id "
                            "WHERE fts.answer IS NOT t.answer").getInt(), 0);
  }
  // The file goes on working: one more turn after all the kills.
  const std::int64_t max_id = std::stoll(value("SELECT max(id) FROM turns"));
  EXPECT_EQ(begin("pimsy", "after", kStart + 24 * 3'600'000), max_id + 1);
}

// A chat turn's process killed at each of its steps: the file, opened again, holds exactly what the
// steps before the kill committed, the step it stopped at included, and nothing of the steps after it.
// Five answered turns come first, so that the turn's answer makes the sixth and its review falls due.
TEST_F(KilledWriter, ATurnKilledAtEachStepKeepsEveryStepItFinished) {
  struct Case {
    const char* step;
    std::string kept;  // question|answer|files|memory|steps|sources|answered count|reviews|indexed question
  };
  const std::string question = writer::kTurnQuestion;
  const std::string rewritten = writer::kTurnRewritten;
  const std::string memory = writer::kTurnMemory;
  const std::string answered = rewritten + "|" + writer::kTurnAnswer + "|3|" + memory + "|" +
                               json::compact(writer::steps(1)) + "|" + json::compact(writer::sources(1)) + "|6|";
  const Case cases[] = {
      {"begun", question + "||0|" + memory + "|||5||" + question},
      {"files", question + "||3|" + memory + "|||5||" + question},
      {"finished", answered + "|" + rewritten},
      {"reviewed", answered + "shared6|" + rewritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const std::filesystem::path folder = dir / c.step;
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 5; ++i) {
      auto earlier = begin_topic_turn(folder, clock, "moss", "earlier", kStart + i, TopicChoice::fresh(), nullptr);
      ASSERT_TRUE(earlier) << earlier.error();
      ASSERT_TRUE(finish_with_tools(folder, earlier->id, "answered", std::nullopt, std::nullopt));
    }
    drop_kept_connection();  // nothing of this process holds the file while the child writes

    Child child = start_writer({folder.string(), "turn", c.step});
    std::string last;
    const bool read = read_lines(child.output, static_cast<int>(&c - cases) + 1, last);
    ::kill(child.pid, SIGKILL);
    const int status = testing::wait_child(child.pid);
    ::close(child.output);
    ASSERT_TRUE(read) << "the child stopped or hung before its step";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_EQ(last, std::string(c.step) + " 6");

    // Opened as the next run's companion opens it, which indexes a question the kill left unanswered.
    auto db = keep_open(folder);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(db->execAndGet(
                    "SELECT t.question||'|'||t.answer||'|'||(SELECT count(*) FROM turn_files WHERE turn=t.id)||'|'||"
                    "coalesce((SELECT body FROM memory_context WHERE session=t.session),'')||'|'||"
                    "coalesce((SELECT data FROM turn_steps WHERE turn=t.id),'')||'|'||"
                    "coalesce((SELECT data FROM turn_sources WHERE turn=t.id),'')||'|'||"
                    "(SELECT count FROM answered_turns)||'|'||"
                    "coalesce((SELECT group_concat(pet||total) FROM memory_reviews),'')||'|'||"
                    "(SELECT question FROM turn_search WHERE rowid=t.id) FROM turns t WHERE t.id=6")
                  .getString(),
              c.kept);
  }
}

}  // namespace
}  // namespace quimbly::history
