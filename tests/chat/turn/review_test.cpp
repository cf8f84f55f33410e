// The memory review after every sixth answered turn, with real history and usage files, the real
// host API and the stand-in brain: when it is asked for, with what, within what bound, and what keeps
// it from happening.
#include "chat/turn/review.h"

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/database.h"
#include "history/turn_records.h"
#include "host/host.h"
#include "testing/companion.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"
#include "testing/wait.h"
#include "usage/usage.h"

namespace quimbly::chat::turn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReviewTest : public testing::CompanionFixture {
 protected:
  void SetUp() override {
    CompanionFixture::SetUp();
    companion = open_managed();
    ASSERT_TRUE(companion);
    testing::write_file(companion->dir() / "memory/notebooks.json",
                        R"({"user":["likes tea"],"notes":["n1","n2"],"authored":[],"profile":"I'm Ann"})");
  }
  void TearDown() override {
    threads.clear();  // each joined within the bound
    CompanionFixture::TearDown();
  }

  // Starts the stand-in playing `steps`, recording what it receives.
  void start_brain(const json::Value& steps = json::Value::object()) {
    scenario.emplace(steps, record);
    companion::Settings settings = companion->settings();
    settings.enabled = true;
    std::lock_guard configuration(companion->configuration());
    ASSERT_TRUE(companion->sync(settings, ""));
    memory_state().on = true;
  }

  // Turn n of mochi, "q<n>", answered "a<n>"; its id.
  std::int64_t answer_turn(int n) {
    const std::int64_t now = chat::now(clock);
    auto begun = history::begin_topic_turn(companion->dir(), clock, "mochi", "q" + std::to_string(n), now,
                                           history::TopicChoice::automatic(), nullptr);
    EXPECT_TRUE(begun) << begun.error();
    if (!begun) return 0;
    EXPECT_TRUE(history::finish_with_tools(companion->dir(), begun->id, "a" + std::to_string(n), std::nullopt,
                                           std::nullopt));
    return begun->id;
  }

  // The review after turn `turn_id`, its thread started by `starts`.
  void schedule(std::int64_t turn_id) {
    auto brain = companion->client();
    ASSERT_TRUE(brain) << brain.error();
    schedule_review({*companion->folder(), *companion, *companion, memory_state()}, *brain, "mochi", turn_id, clock,
                    starts);
  }

  // The program's threads as the review sees them: each started as a thread of the test, after
  // `before_start` (when set), or refused as a thread that cannot be spawned.
  struct Starts final : testing::ThreadsAtOnce {
    explicit Starts(ReviewTest& test) : ThreadsAtOnce(test.clock), test_(test) {}
    Status start_thread(std::function<void()> body) override {
      if (refuse) return fail("failed to spawn thread");
      if (before_start) before_start();
      test_.threads.emplace_back(std::move(body));
      return ok();
    }
    std::function<void()> before_start;
    bool refuse = false;

   private:
    ReviewTest& test_;
  };
  // Waits for every review thread started so far to end.
  void join_reviews() {
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }

  // The tokens of the brain's "review" calls so far.
  std::vector<std::string> reviews() {
    std::vector<std::string> tokens;
    for (const auto& params : received("review")) tokens.push_back(params.value("token", ""));
    return tokens;
  }

  // The review's lines of the brain log, without their time.
  std::vector<std::string> review_log() {
    std::vector<std::string> lines;
    const fs::path log = companion->dir() / "logs" / "brain.log";
    if (!fs::exists(log)) return lines;
    std::istringstream text(testing::read_file(log));
    for (std::string line; std::getline(text, line);) {
      if (line.find("memory review") != std::string::npos) lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
  }

  std::optional<testing::Scenario> scenario;
  std::shared_ptr<companion::runtime::Companion> companion;
  std::vector<testing::Thread> threads;
  Starts starts{*this};
};

struct Budget {
  const char* name;
  std::set<int> spent_on;  // the turns after which today's token budget is spent
  std::vector<std::string> reviews;
};

class ReviewCount : public ReviewTest, public ::testing::WithParamInterface<Budget> {};

// The sixth and twelfth answered turns are reviewed; a review the budget refused is not made up on the
// turn after, and the next chance is six turns later.
TEST_P(ReviewCount, EverySixthAnsweredTurnIsReviewedWhileTheBudgetAllows) {
  start_brain();
  ASSERT_TRUE(usage::host(companion->dir(), "host.usage", {{"purpose", "chat"}, {"tokens", 100}}, 0, clock));
  for (int n = 1; n <= 12; ++n) {
    companion::Settings settings = companion->settings();
    settings.daily_limit = GetParam().spent_on.count(n) > 0 ? 100 : 0;
    companion->replace_settings(settings);
    schedule(answer_turn(n));
    join_reviews();
  }
  EXPECT_EQ(reviews(), GetParam().reviews);
  EXPECT_FALSE(companion->host()->has_token("review-6"));
  EXPECT_FALSE(companion->host()->has_token("review-12"));

  // What the brain is asked: the six turns, oldest first, and the notebooks.
  json::Value asked = received("review").at(0);
  std::vector<std::string> questions;
  for (const auto& turn : asked["history"]) questions.push_back(turn.value("question", ""));
  asked.erase("history");
  const int first = GetParam().reviews.front() == "review-6" ? 1 : 7;
  std::vector<std::string> expected;
  for (int n = first; n < first + 6; ++n) expected.push_back("q" + std::to_string(n));
  EXPECT_EQ(questions, expected);
  // Each turn with its members in their declared order, as the pages get them.
  for (const json::Record& line : testing::received_by_brain<json::Record>(record)) {
    if (line.value("method", "") != "review") continue;
    std::vector<std::string> keys;
    for (const auto& [key, value] : line["params"]["history"].at(0).items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "steps", "sources", "question", "answer", "at", "timeNote", "pet"}));
  }
  EXPECT_EQ(asked, (json::Value{{"memoryEnabled", true},
                                {"sections", {{"notes", "- n1\n- n2"}, {"profile", "I'm Ann"}, {"user", "- （你记的）likes tea"}}},
                                {"text", "回顾这六轮对话。"},
                                {"token", GetParam().reviews.front()}}));
}

INSTANTIATE_TEST_SUITE_P(Budgets, ReviewCount,
                         ::testing::Values(Budget{"within_the_budget", {}, {"review-6", "review-12"}},
                                           Budget{"spent_on_the_sixth_and_seventh", {6, 7}, {"review-12"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReviewTest, AReviewHoldsItsTokenForAtMostTheLinksBound) {
  start_brain({{"review", {{{"hang", true}}}}});
  std::int64_t last = 0;
  for (int n = 1; n <= 6; ++n) last = answer_turn(n);
  schedule(last);
  testing::eventually([&] { return !reviews().empty(); });

  // The review's own thread, by its name, holds the review's token.
  auto named = [] {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      if (testing::read_file(task.path() / "comm") == "memory review\n") return true;
    }
    return false;
  };
  EXPECT_TRUE(named());
  clock.advance(419'999ms);
  EXPECT_TRUE(companion->host()->has_token("review-6"));
  clock.advance(1ms);
  join_reviews();
  EXPECT_FALSE(companion->host()->has_token("review-6"));
  EXPECT_FALSE(named());
}

class ReviewStop;

struct Stop {
  const char* name;
  std::function<void(ReviewStop&)> arrange;
  std::vector<std::string> logged;
};

class ReviewStop : public ReviewTest, public ::testing::WithParamInterface<Stop> {
 public:
  using ReviewTest::companion;
  using ReviewTest::starts;
  using ReviewTest::memory_state;
};

// Whatever stops a due review, the brain is not asked, no token is left leased and the log says why
// where the user could not otherwise tell.
TEST_P(ReviewStop, AReviewThatCannotHappenLeavesNoLeaseBehind) {
  start_brain();
  std::int64_t last = 0;
  for (int n = 1; n <= 6; ++n) last = answer_turn(n);
  if (GetParam().arrange) GetParam().arrange(*this);
  schedule(last);
  join_reviews();
  EXPECT_EQ(reviews(), std::vector<std::string>{});
  EXPECT_FALSE(companion->host()->has_token("review-6"));
  EXPECT_EQ(review_log(), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, ReviewStop,
    ::testing::Values(
        Stop{"memory_switched_off_before_the_thread_runs",
             [](ReviewStop& test) { test.starts.before_start = [&test] { test.memory_state().on = false; }; }, {}},
        Stop{"the_thread_cannot_start", [](ReviewStop& test) { test.starts.refuse = true; },
             {"memory review not started"}},
        Stop{"the_history_cannot_tell",
             [](ReviewStop& test) {
               auto db = history::open(test.companion->dir());
               ASSERT_TRUE(db) << db.error();
               db->exec("CREATE TRIGGER refuse BEFORE INSERT ON memory_reviews BEGIN SELECT RAISE(ABORT,'injected'); END");
             },
             {"memory review unavailable"}},
        Stop{"the_notebooks_unreadable",
             [](ReviewStop& test) { testing::write_file(test.companion->dir() / "memory/notebooks.json", "{"); }, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quimbly::chat::turn
