// The questions to the user before the brain runs a tool of an outside server or reads a web page:
// asked on a thread of their own and answered, refused, ended or timed out from another.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "external/external.h"
#include "servers.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::external {
namespace {

using namespace std::chrono_literals;

// The notices the pages would get, in order.
class Notices {
 public:
  Notify sink() {
    return [this](const std::string& name, const json::Value& payload) {
      std::lock_guard guard(mutex_);
      seen_.emplace_back(name, payload);
    };
  }
  std::vector<std::pair<std::string, json::Value>> seen() const {
    std::lock_guard guard(mutex_);
    return seen_;
  }
  bool has(const std::string& name, const std::string& id) const {
    for (const auto& [seen_name, payload] : seen()) {
      if (seen_name == name && payload.value("id", "") == id) return true;
    }
    return false;
  }
  // Once the question `id` has been put to the user.
  void await_ask(const std::string& id) const {
    testing::eventually([&] { return has("approval.ask", id); });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> seen_;
};

json::Value request(const std::string& token, const std::string& ticket, const Grant& grant) {
  return {{"token", token}, {"ticket", ticket}, {"grant", to_json(grant)}, {"summary", {{"path", "/tmp/a"}}}};
}

// The companion's outside tools with files and w switched on and off configured but off.
class Approvals : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir_ / kFileName, json::pretty(to_json(Config{{kFiles, kWeb, kOff}, {}, {kFiles, kWeb}})));
    external_ = reopen();
  }

  std::unique_ptr<External> reopen() {
    auto opened = External::open(dir_.path());
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  }

  // Asks on a thread of its own, as the brain's request does.
  struct Question {
    std::future<Result<bool>> answer;
    testing::Thread thread;
  };
  Question ask(const json::Value& params) {
    auto promise = std::make_shared<std::promise<Result<bool>>>();
    Question question{promise->get_future(), {}};
    question.thread = testing::Thread([this, promise, params] {
      promise->set_value(external_->authorize(params, notices_.sink(), 120s, clock_, known()));
    });
    return question;
  }
  // Asks and returns once the user sees the question.
  Question asked(const std::string& token, const std::string& ticket, const Grant& grant) {
    auto question = ask(request(token, ticket, grant));
    notices_.await_ask(ticket);
    return question;
  }
  // The question ended with no and the pages were told it is closed.
  void expect_ended(Question& question, const std::string& ticket) {
    EXPECT_EQ(testing::get(question.answer), false) << ticket;
    question.thread.join();
    EXPECT_TRUE(notices_.has("approval.closed", ticket)) << ticket;
  }
  TokenKnown known() {
    return [this](const std::string& token) { return !ended_.contains(token); };
  }

  testing::TempDir dir_;
  clock::TestClock clock_;
  Notices notices_;
  std::set<std::string> ended_;  // tokens whose turn is over (set before asking)
  std::unique_ptr<External> external_;
};

TEST_F(Approvals, TheUsersAnswerDecidesAndOnlyTheWebReaderIsRemembered) {
  struct Case {
    std::string name;
    Grant grant;
    std::string choice;
    bool allowed;
    bool remembered;
  };
  const std::vector<Case> cases = {
      {"once", {kFiles, "read"}, "once", true, false},
      {"deny", {kFiles, "read"}, "deny", false, false},
      {"always for an outside server counts once", {kWeb, "search"}, "always", true, false},
      {"always for the web reader", kWebRead, "always", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string& ticket = c.name;  // new in every case, as the notices add up
    auto question = asked("turn", ticket, c.grant);
    ASSERT_TRUE(external_->approve(ticket, c.choice, clock_));
    auto answer = testing::get(question.answer);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.allowed);
    question.thread.join();
    EXPECT_EQ(notices_.seen().back(), std::pair(std::string("approval.closed"),
                                                json::Value{{"token", "turn"}, {"id", ticket}}));
    // A second answer finds the question over.
    EXPECT_EQ(external_->approve(ticket, "once", clock_).error(), "请求已结束");
    const std::vector<Grant> stored = c.remembered ? std::vector{c.grant} : std::vector<Grant>{};
    EXPECT_EQ(reopen()->config().grants, stored);
  }
}

TEST_F(Approvals, TheQuestionCarriesWhatIsAsked) {
  auto question = asked("turn", "t1", {kFiles, "read"});
  EXPECT_EQ(notices_.seen().front(),
            std::pair(std::string("approval.ask"), json::Value{{"token", "turn"},
                                                               {"id", "t1"},
                                                               {"service", "files"},
                                                               {"tool", "read"},
                                                               {"args", {{"path", "/tmp/a"}}}}));
  ASSERT_TRUE(external_->approve("t1", "once", clock_));
  EXPECT_EQ(testing::get(question.answer), true);

  json::Value without_summary = request("turn", "t2", {kFiles, "read"});
  without_summary.erase("summary");
  auto second = ask(without_summary);
  notices_.await_ask("t2");
  EXPECT_TRUE(notices_.seen().back().second.at("args").is_null());
  EXPECT_EQ(external_->approve("t2", "maybe", clock_).error(), "未知授权选择");
  ASSERT_TRUE(external_->approve("t2", "deny", clock_));
  EXPECT_EQ(testing::get(second.answer), false);
}

TEST_F(Approvals, AStandingWebReaderGrantAnswersAtOnceAcrossAReopen) {
  auto first = asked("turn", "t1", kWebRead);
  ASSERT_TRUE(external_->approve("t1", "always", clock_));
  EXPECT_EQ(testing::get(first.answer), true);
  first.thread.join();

  external_ = reopen();
  const auto before = notices_.seen().size();
  EXPECT_EQ(external_->authorize(request("turn", "t2", kWebRead), notices_.sink(), 120s, clock_, known()), true);
  EXPECT_EQ(notices_.seen().size(), before) << "no question for a standing grant";

  // The same site under another address asks again, and so does the address once revoked.
  for (const Grant& grant : {Grant{{std::string(kWebReader), "https://news.example/a?page=3", {}}, "web_read"},
                             kWebRead}) {
    if (grant == kWebRead) {
      ASSERT_TRUE(external_->revoke(kWebRead));
    }
    auto again = asked("turn", grant == kWebRead ? "revoked" : "other address", grant);
    external_->cancel("turn");
    EXPECT_EQ(testing::get(again.answer), false);
  }
}

TEST_F(Approvals, WhatIsNotAllowedIsRefusedWithoutAQuestion) {
  ended_.insert("over");
  struct Case {
    std::string name;
    json::Value params;
    Result<bool> answer;
  };
  json::Value no_grant = request("turn", "t", {kFiles, "read"});
  no_grant.erase("grant");
  const std::vector<Case> cases = {
      {"a server switched off", request("turn", "t", {kOff, "read"}), false},
      {"a server with other arguments", request("turn", "t", {{"files", "npx", {}}, "read"}), false},
      {"a turn that is over", request("over", "t", {kFiles, "read"}), false},
      {"the web reader for a turn that is over", request("over", "t", kWebRead), false},
      {"no token", {{"ticket", "t"}, {"grant", to_json(Grant{kFiles, "read"})}}, fail("缺少对话编号")},
      {"a ticket that is no text", {{"token", "turn"}, {"ticket", 7}}, fail("缺少授权编号")},
      {"no grant", no_grant, fail("工具标识错误")},
      {"a grant without a tool", {{"token", "turn"}, {"ticket", "t"}, {"grant", {{"server", to_json(kFiles)}}}},
       fail("工具标识错误")},
      {"no object", json::Value("turn"), fail("缺少对话编号")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(external_->authorize(c.params, notices_.sink(), 120s, clock_, known()), c.answer);
  }
  EXPECT_TRUE(notices_.seen().empty());
}

TEST_F(Approvals, UnansweredQuestionsEndAtTheirDeadline) {
  // On time, the question is refused and over; a late answer finds nothing.
  auto question = asked("turn", "t1", {kFiles, "read"});
  ASSERT_TRUE(clock_.await_waiters(1, testing::kWaitBound));
  clock_.advance(119'999ms);
  EXPECT_TRUE(clock_.await_waiters(1, 0ms)) << "still waiting before the deadline";
  clock_.advance(2ms);
  expect_ended(question, "t1");
  EXPECT_EQ(external_->approve("t1", "once", clock_).error(), "请求已结束");

  // An answer that reaches a question past its deadline before the question noticed ends it with no.
  auto late = asked("turn", "t2", {kFiles, "read"});
  clock::TestClock later(clock_.now_ms() + 120'001);
  EXPECT_EQ(external_->approve("t2", "once", later).error(), "请求已超时");
  expect_ended(late, "t2");
}

TEST_F(Approvals, EndingTheTurnOrSwitchingTheServerOffEndsItsQuestionsAtOnce) {
  auto files = asked("turn", "f", {kFiles, "read"});
  auto other_turn = asked("other", "o", {kFiles, "read"});
  auto web = asked("turn", "w", {kWeb, "search"});
  auto page = asked("turn", "p", kWebRead);

  // Switching files off ends both its questions, whichever turn asked; a failed edit ends none.
  std::filesystem::rename(dir_ / kFileName, dir_ / "kept.json");
  std::filesystem::create_directories(dir_ / kFileName / "inside");
  EXPECT_FALSE(external_->enable_server(kFiles, false));
  std::filesystem::remove_all(dir_ / kFileName);
  EXPECT_FALSE(notices_.has("approval.closed", "f"));
  ASSERT_TRUE(external_->enable_server(kFiles, false));
  expect_ended(files, "f");
  expect_ended(other_turn, "o");
  EXPECT_EQ(external_->approve("f", "once", clock_).error(), "请求已结束");

  // The web reader's question and w's stay open until the turn ends.
  EXPECT_FALSE(notices_.has("approval.closed", "w"));
  EXPECT_FALSE(notices_.has("approval.closed", "p"));
  external_->cancel("turn");
  expect_ended(web, "w");
  expect_ended(page, "p");
}

TEST_F(Approvals, QuestionsWaitSideBySideAndATicketIsAskedOnce) {
  auto first = asked("turn", "a", {kFiles, "read"});
  auto second = asked("turn", "b", {kWeb, "search"});
  // The brain repeats a ticket still open: refused at once, the first question stays.
  EXPECT_EQ(external_->authorize(request("turn", "a", {kWeb, "search"}), notices_.sink(), 120s, clock_, known()),
            Result<bool>(fail("授权请求重复")));
  ASSERT_TRUE(external_->approve("b", "deny", clock_));
  ASSERT_TRUE(external_->approve("a", "once", clock_));
  EXPECT_EQ(testing::get(first.answer), true);
  EXPECT_EQ(testing::get(second.answer), false);
}

}  // namespace
}  // namespace quimbly::external
