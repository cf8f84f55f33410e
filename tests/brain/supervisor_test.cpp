/*
 * Runs a Supervisor against a scripted brain process and checks what callers, event listeners,
 * hosts and the log see of it through starts, crashes, restarts, time limits and shutdown. A
 * scenario maps each method to the steps the brain takes when asked, a Client makes the calls, and
 * an EventLog collects the notifications that come back. Time moves only when a test advances its
 * clock, so a test first waits for an event proving that a call or crash has been taken in, then
 * moves the clock to just before a limit and onto it. Calls that must stay pending run in
 * std::async threads, and small Host implementations record or hold up the requests the brain
 * makes. Clocks and event logs are declared before the supervisor that uses them, because they
 * have to outlive it.
 */
#include "brain/supervisor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brain/link_test.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::brain {
namespace {

using json::Value;
using testing::EventLog;
using testing::Scenario;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A host that answers from a table and records what it was asked.
class TableHost final : public Host {
 public:
  Result<Value> call(const std::string& method, const Value& params) override {
    std::lock_guard guard(mutex);
    asked.emplace_back(method, params);
    if (method == "host.todo") return Value{{"todos", Value::array()}};
    return fail("应用还没准备好");
  }
  // Only turn-1 is a live turn here; an approval asked for under another token is turned down
  // before `authorize` is reached.
  bool has_token(const std::string& token) override { return token == "turn-1"; }
  // Keeps the limit and the address of the clock it was handed, so that the test can compare them
  // with the link's own; only the ticket "yes" is approved.
  Result<bool> authorize(const Value& params, const Events&, std::chrono::milliseconds limit,
                         clock::Clock& clock) override {
    std::lock_guard guard(mutex);
    approval_limits.push_back(limit);
    approval_clocks.push_back(&clock);
    return params.value("ticket", "") == "yes";
  }

  // Guards the three lists below, which are filled from the supervisor's side while the test owns
  // the object. The test reads them without the lock, but only after that supervisor has been
  // destroyed.
  std::mutex mutex;
  std::vector<std::pair<std::string, Value>> asked;
  std::vector<std::chrono::milliseconds> approval_limits;
  std::vector<const clock::Clock*> approval_clocks;
};

using SupervisorTest = LinkTest;

TEST_F(SupervisorTest, AnswersCallsWithTheBrainsResultOrError) {
  // Each key is a method and its value the steps played when it is called. "ping" and "unheard-of"
  // are left out on purpose: the first has a built-in answer, the second must come back as an
  // unknown method.
  auto supervisor = start({{"answer", {{{"result", {{"a", 1}}}}}},
                           {"nothing", {{{"result", nullptr}}}},
                           {"refuse", {{{"error", {{"code", 5}, {"message", "no way"}}}}}},
                           {"mute", {{{"error", {{"code", 5}}}}}}});
  auto brain = supervisor.client();
  struct Case {
    std::string method;
    Result<Value> expected;
  };
  // A null result is a success holding a null value, not an error. An error with a message passes
  // that message on, and one without a message, as in "mute", becomes "model".
  const std::vector<Case> cases = {
      {"ping", Value("pong")},
      {"answer", Value{{"a", 1}}},
      {"nothing", Value()},
      {"refuse", fail("no way")},
      {"mute", fail("model")},
      {"unheard-of", fail("unknown method unheard-of")},
  };
  for (const auto& c : cases) EXPECT_EQ(brain.call(c.method, Value::object()), c.expected) << c.method;

  // Initialize went first with id 0 and the given parameters; the calls followed with ids 1, 2, 3, ...
  auto lines = testing::received_by_brain(record());
  // One line more than there are cases, for initialize. The refused calls were sent as well, so
  // they count here and use up an id each.
  ASSERT_EQ(lines.size(), cases.size() + 1);
  EXPECT_EQ(lines[0], (Value{{"id", 0}, {"jsonrpc", "2.0"}, {"method", "initialize"}, {"params", {{"apiKey", "sk-test"}}}}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i + 1]["id"], i + 1);
    EXPECT_EQ(lines[i + 1]["method"], cases[i].method);
  }
  auto ready = events.wait("ready");
  EXPECT_TRUE(ready[0]["pid"].is_number_unsigned());
  // The start takes 0 ms because nothing has advanced the clock. The regex has to match the whole
  // log, so it also proves that this is the only line.
  EXPECT_THAT(log_text(), ::testing::MatchesRegex("[0-9]+ ready 0 ms\n"));
  EXPECT_THAT(log_text(), Not(HasSubstr("sk-test")));
}

// The brain's error output is logged only as categories, each stamped with the supervisor's clock.
TEST_F(SupervisorTest, LogsTheCategoriesOfTheErrorOutputOnItsOwnClock) {
  auto supervisor =
      start({{"ping", {{{"stderr", "panic: key sk-test"}}, {{"stderr", "Error: bad"}}, {{"result", "pong"}}}}});
  ASSERT_EQ(supervisor.client().call("ping", Value::object()), Value("pong"));
  // The clock stands still in this test, so the time read now is the one the lines were stamped
  // with, whenever they were written.
  const std::string stamp = std::to_string(clock.now_ms());
  // The answer can overtake the error output, which travels through another pipe. Waiting for the
  // second category is enough, since the lines are logged in the order they were written.
  testing::eventually([&] { return log_text().find("runtime: error") != std::string::npos; });
  EXPECT_THAT(log_text(), HasSubstr(stamp + " runtime: panic\n" + stamp + " runtime: error\n"));
  EXPECT_THAT(log_text(), Not(HasSubstr("sk-test")));
}

TEST_F(SupervisorTest, DeliversNotificationsInOrderBeforeTheAnswer) {
  // No step names a token, yet each recorded notification carries turn-1, the token of the chat
  // call that caused it. The last step has no params at all and still arrives as an object holding
  // just the token.
  auto supervisor = start({{"chat",
                            {{{"notify", "chat.steps"}, {"params", {{"steps", {{{"status", "running"}}}}}}},
                             {{"notify", "chat.delta"}, {"params", {{"delta", "你"}}}},
                             {{"notify", "chat.delta"}, {"params", {{"delta", "好"}}}},
                             {{"notify", "chat.rewind"}, {"params", {{"text", ""}}}},
                             {{"notify", "host.note"}},  // no id: a notification, whatever its name
                             {{"result", {{"text", "你好"}}}}}}});
  auto answer = supervisor.client().call("chat", {{"token", "turn-1"}, {"text", "hi"}});
  ASSERT_EQ(answer, (Value{{"text", "你好"}}));

  // The events are read without a wait: the answer is already here, and the notifications sent
  // ahead of it must have been delivered by then.
  std::vector<std::pair<std::string, Value>> notifications;
  for (auto& event : events.all()) {
    if (event.first != "ready") notifications.push_back(event);
  }
  using Event = std::pair<std::string, Value>;
  EXPECT_THAT(notifications,
              ElementsAre(Event{"chat.steps", {{"steps", {{{"status", "running"}}}}, {"token", "turn-1"}}},
                          Event{"chat.delta", {{"delta", "你"}, {"token", "turn-1"}}},
                          Event{"chat.delta", {{"delta", "好"}, {"token", "turn-1"}}},
                          Event{"chat.rewind", {{"text", ""}, {"token", "turn-1"}}},
                          Event{"host.note", {{"token", "turn-1"}}}));
}

TEST_F(SupervisorTest, ACancelStopsARunningChat) {
  auto supervisor = start({{"chat", {{{"notify", "chat.delta"}, {"params", {{"delta", "…"}}}}, {{"wait_cancel", true}}}}});
  auto brain = supervisor.client();
  auto chat = std::async(std::launch::async, [brain] { return brain.call("chat", {{"token", "turn-7"}}); });
  // The delta proves that the chat is running; a cancel sent earlier could reach the brain before
  // there was a turn to stop.
  events.wait("chat.delta");
  // A cancel names the turn by its token, not by the request id of the chat call. It is answered
  // with null by itself, and the chat call then ends separately with "stopped".
  EXPECT_EQ(brain.call("cancel", {{"id", "turn-7"}}), Value());
  EXPECT_EQ(testing::get(chat), fail("stopped"));
}

TEST_F(SupervisorTest, ACrashFailsTheCallAndTheBrainComesBackAfterTheBackOff) {
  // Two ways to die, an exit with a status and a signal; both must be treated as the same kind of
  // crash.
  auto supervisor = start({{"boom", {{{"exit", 3}}}}, {"shot", {{{"signal", "KILL"}}}}});
  auto brain = supervisor.client();
  events.wait("ready");

  EXPECT_EQ(brain.call("boom", Value::object()), fail("crash"));
  // The crash event is the sign that the back-off has begun, so the clock may be advanced only
  // after it. Moved earlier, the clock could pass before the one-second wait was set, and the
  // restart would never come due.
  EXPECT_EQ(events.wait("crash")[0], (Value{{"attempt", 1}, {"retrySeconds", 1}}));
  // While the back-off runs there is no brain to take a call.
  EXPECT_EQ(brain.call("ping", Value::object()), fail("crash"));

  clock.advance(1s);
  // The count is a total since the log began: 2 means the first start plus this one, and the
  // newest event is then at index 1.
  events.wait("ready", 2);
  EXPECT_EQ(brain.call("ping", Value::object()), Value("pong"));

  // A child that lived for less than 10 s counts as another failure in a row...
  EXPECT_EQ(brain.call("shot", Value::object()), fail("crash"));
  EXPECT_EQ(events.wait("crash", 2)[1], (Value{{"attempt", 2}, {"retrySeconds", 2}}));
  clock.advance(2s);
  events.wait("ready", 3);

  // ...one that ran for more than 10 s starts the count again.
  clock.advance(10001ms);
  // The third start is 10,001 ms old when it dies, so the count falls back from 2 to 1 and the
  // wait from 2 s to 1 s.
  EXPECT_EQ(brain.call("boom", Value::object()), fail("crash"));
  EXPECT_EQ(events.wait("crash", 3)[2], (Value{{"attempt", 1}, {"retrySeconds", 1}}));
  EXPECT_THAT(log_text(), HasSubstr(" restart in 1s\n"));
  EXPECT_THAT(log_text(), HasSubstr(" restart in 2s\n"));
}

TEST_F(SupervisorTest, BackOffDoublesUpToThirtySecondsWhileStartsFail) {
  // The program does not exist, so each attempt fails at the spawn and no child ever lives long
  // enough to reset the count.
  Supervisor supervisor = Supervisor::with_host(dir / "no-such-brain", {}, Value::object(), logs(), events.callback(),
                                                nullptr, clock);
  // Seconds before each new attempt: 1 doubles to 16 after five failures, the sixth would give 32
  // and is held at 30, and the seventh stays there.
  const std::vector<int> waits = {1, 2, 4, 8, 16, 30, 30};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // Waiting for crash number i + 1 before advancing keeps clock and supervisor in step: each
    // advance ends exactly the back-off that this event announced.
    auto crash = events.wait("crash", i + 1)[i];
    EXPECT_EQ(crash, (Value{{"attempt", i + 1}, {"retrySeconds", waits[i]}}));
    clock.advance(std::chrono::seconds(waits[i]));
  }
}

TEST_F(SupervisorTest, ABrainThatNeverBecomesReadyIsKilledFiveSecondsAfterItsStart) {
  // The brain says hello and then never answers initialize, so its process is alive but no ready
  // event can supply the pid; the hello does.
  auto supervisor = start({{"initialize", {{{"hello", true}}, {{"hang", true}}}}});
  const int pid = events.wait("brain.hello")[0]["pid"];
  // A call made while the child starts waits in the queue.
  auto queued = std::async(std::launch::async, [brain = supervisor.client()] { return brain.call("ping", Value::object()); });

  clock.advance(4999ms);
  // Waiting for 0 s only asks whether the call has ended yet. At 4,999 ms it must not have; the
  // next millisecond reaches the limit of 5,000.
  EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  // The call ends as "crash" and not as "timeout": the start limit of 5 s runs out long before the
  // 70 s that a ping may take.
  EXPECT_EQ(testing::get(queued), fail("crash"));
  EXPECT_EQ(events.wait("crash")[0], (Value{{"attempt", 1}, {"retrySeconds", 1}}));
  // Signal 0 sends nothing and only tests whether the pid exists. It would still succeed for a
  // zombie, so a failure shows that the child was reaped as well as killed.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child was killed and reaped";
  // The two events are the hello and the crash; a ready event would make three.
  EXPECT_TRUE(events.all().size() == 2) << "never ready";
}

TEST_F(SupervisorTest, AWrongInitializeAnswerIsACrash) {
  // Only an object saying that ready is true will do: false, a missing field and a bare string are
  // each refused.
  for (const Value& answer : {Value{{"ready", false}}, Value::object(), Value("ready")}) {
    // A log for each round, so that the first crash in it belongs to this answer and the attempt
    // is 1 again.
    EventLog own;
    scenario_.emplace(Value{{"initialize", {{{"result", answer}}}}}, record());
    auto supervisor = Supervisor::with_host(testing::stand_in_brain(), {}, Value::object(), logs(), own.callback(),
                                            nullptr, clock);
    EXPECT_EQ(own.wait("crash")[0], (Value{{"attempt", 1}, {"retrySeconds", 1}})) << answer;
  }
}

TEST_F(SupervisorTest, CallsPastTheirTimeLimitTimeOut) {
  // Held in an optional so that the test can destroy the supervisor while the chat is still
  // pending.
  std::optional<Supervisor> supervisor = start({{"slow", {{{"notify", "brain.got"}}, {{"hang", true}}}},
                           {"review", {{{"notify", "brain.got"}}, {{"hang", true}}}},
                           {"chat", {{{"notify", "brain.got"}}, {{"hang", true}}}}});
  auto brain = supervisor->client();
  // Starts a call and returns once the brain has reported receiving it, so its time limit is
  // already running when the clock moves. `nth` is the total of brain.got events over all the
  // calls, which is why the three calls pass 1, 2 and 3.
  auto in_flight = [&](const char* method, std::size_t nth) {
    auto call = std::async(std::launch::async, [brain, method] { return brain.call(method, Value::object()); });
    events.wait("brain.got", nth);
    return call;
  };
  auto slow = in_flight("slow", 1);
  auto review = in_flight("review", 2);
  auto chat = in_flight("chat", 3);

  // 69,999 ms and then 1 ms make the 70 s of an ordinary method. The review is still pending at
  // that point, and 350 s more bring it to its own 420 s.
  clock.advance(69999ms);
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(testing::get(slow), fail("timeout"));

  clock.advance(350s);
  EXPECT_EQ(testing::get(review), fail("timeout"));

  clock.advance(24h);  // a chat waits as long as the brain works on it
  EXPECT_EQ(chat.wait_for(0s), std::future_status::timeout);
  // The brain is still there for other calls.
  EXPECT_EQ(brain.call("ping", Value::object()), Value("pong"));
  // With no limit of its own, the chat can end only through the brain or the supervisor; dropping
  // the supervisor ends it as "disabled".
  supervisor.reset();
  EXPECT_EQ(testing::get(chat), fail("disabled"));
}

TEST_F(SupervisorTest, ACallWithALimitOfItsOwnTimesOutAtIt) {
  std::optional<Supervisor> supervisor = start({{"chat", {{{"notify", "brain.got"}}, {{"hang", true}}}}});
  auto brain = supervisor->client();
  auto in_flight = [&](std::size_t nth) {
    // A chat has no limit by default, so the 600 s passed here are the only thing that can time it
    // out: 599,999 ms is still too early, 600,000 ms is not.
    auto call = std::async(std::launch::async, [brain] { return brain.call("chat", Value::object(), 600s); });
    events.wait("brain.got", nth);
    return call;
  };
  auto limited = in_flight(1);
  clock.advance(599999ms);
  EXPECT_EQ(limited.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_EQ(testing::get(limited), fail("timeout"));

  // One still waiting when the supervisor stops ends at once, as an unlimited one does.
  auto pending = in_flight(2);
  supervisor.reset();
  EXPECT_EQ(testing::get(pending), fail("disabled"));
}

TEST_F(SupervisorTest, DroppingTheSupervisorKillsTheBrainAndWhatItStarted) {
  // Orphans come to this test process, so it can tell how the grandchild ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::optional<Supervisor> supervisor = start({{"spawn", {{{"grandchild", true}}, {{"hang", true}}}}});
  auto brain = supervisor->client();
  // The pid has to be taken while the brain runs, because after the drop there is nobody left to
  // ask for it.
  const int child = events.wait("ready")[0]["pid"];
  auto pending = std::async(std::launch::async, [brain] { return brain.call("spawn", Value::object()); });
  // The event proves that the grandchild exists before the drop; without it the test could pass
  // with nothing to kill.
  const int grandchild = events.wait("brain.grandchild")[0]["pid"];

  supervisor.reset();

  EXPECT_EQ(testing::get(pending), fail("disabled"));
  // A client may outlive its supervisor: a call on it then fails at once instead of waiting.
  EXPECT_EQ(brain.call("ping", Value::object()), fail("disabled"));
  errno = 0;
  // With WNOHANG, 0 would mean a child still running and the pid itself a zombie collected only
  // now. -1 with ECHILD means that it had already been waited for.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "the child is reaped, no zombie is left";
  EXPECT_EQ(errno, ECHILD);
  // The grandchild was not started by this process. It can be waited for only because, once its
  // parent has died, it is handed to the subreaper set up above.
  const int status = testing::wait_child(grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "killed with its group";
}

// The test clock, counting the waits that end at each deadline: the supervisor thread waits once more
// after each message it has handled, which tells a test when its calls have been taken in.
class CountingClock final : public clock::Clock {
 public:
  std::int64_t now_ms() const override { return inner.now_ms(); }
  std::int64_t utc_offset_seconds(std::int64_t at_ms) const override { return inner.utc_offset_seconds(at_ms); }
  // Counts the wait under its deadline, then passes it on. The inner block releases `mutex_`
  // before the real wait, which may last long; held through it, the lock would shut out
  // await_waits and other waits.
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadline_ms,
                  const std::function<bool()>& done) override {
    {
      std::lock_guard guard(mutex_);
      ++waits_[deadline_ms];
    }
    counted_.notify_all();
    return inner.wait_until(lock, cv, deadline_ms, done);
  }
  // Blocks until `count` waits for `deadline_ms` have begun (within the tests' bound of real time).
  void await_waits(std::int64_t deadline_ms, int count) {
    // The predicate looks at the running total, so a wait that began before this call counts too
    // and no wake-up can be missed.
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(counted_.wait_for(lock, testing::kWaitBound, [&] { return waits_[deadline_ms] >= count; }));
  }

  // Public, so that a test can also move the time, which this wrapper itself never does.
  clock::TestClock inner;

 private:
  std::mutex mutex_;
  std::condition_variable counted_;
  // Waits begun so far by absolute deadline in milliseconds. Nothing resets the totals, so tests
  // ask for growing numbers.
  std::map<std::int64_t, int> waits_;
};

TEST_F(SupervisorTest, DroppingTheSupervisorClosesCallsNotYetSent) {
  CountingClock counting;
  // Scenario and supervisor are set up by hand here because the supervisor must be given the
  // counting clock.
  scenario_.emplace(Value{{"initialize", {{{"hello", true}}, {{"hang", true}}}}}, record());
  std::optional<Supervisor> supervisor = Supervisor::with_host(testing::stand_in_brain(), {}, Value::object(), logs(),
                                                               events.callback(), nullptr, counting);
  // The clock never moves in this test, so each wait during the start has this same deadline,
  // 5,000 ms from now, and they all add up under one key.
  const std::int64_t start_limit = counting.now_ms() + 5000;
  events.wait("brain.hello");
  counting.await_waits(start_limit, 2);  // after the start, after the hello
  auto brain = supervisor->client();
  auto chat = std::async(std::launch::async, [brain] { return brain.call("chat", Value::object()); });
  // The third wait shows that the chat has been taken into the queue, and the fourth below shows
  // the same for the ping. Dropping the supervisor sooner could catch a call that had not reached
  // the queue yet.
  counting.await_waits(start_limit, 3);
  auto ping = std::async(std::launch::async, [brain] { return brain.call("ping", Value::object()); });
  counting.await_waits(start_limit, 4);
  // Both calls wait in the queue for a brain that never becomes ready.
  supervisor.reset();
  // Calls that were never sent do not end as "disabled": the chat, which has no limit, ends as
  // "crash", and the ping, which has one, as "timeout".
  EXPECT_EQ(testing::get(chat), fail("crash"));
  EXPECT_EQ(testing::get(ping), fail("timeout"));
}

TEST_F(SupervisorTest, CallsMadeDuringTheStartGoOutInOrderOnceTheBrainIsReady) {
  CountingClock counting;
  // The brain holds back its initialize answer until it gets a signal, which lets the test decide
  // when the start ends.
  scenario_.emplace(Value{{"initialize", {{{"hello", true}}, {{"wait_signal", true}}, {{"result", {{"ready", true}}}}}},
                          {"a", {{{"result", "A"}}}},
                          {"b", {{{"result", "B"}}}}},
                    record());
  std::optional<Supervisor> supervisor = Supervisor::with_host(testing::stand_in_brain(), {}, Value::object(), logs(),
                                                               events.callback(), nullptr, counting);
  const std::int64_t start_limit = counting.now_ms() + 5000;
  const int pid = events.wait("brain.hello")[0]["pid"];
  counting.await_waits(start_limit, 2);
  auto brain = supervisor->client();
  std::vector<std::future<Result<Value>>> calls;
  for (const char* method : {"b", "pid", "a", "b"}) {
    calls.push_back(std::async(std::launch::async, [brain, method] { return brain.call(method, Value::object()); }));
    // One call is let in at a time. The threads could otherwise reach the queue in any order, and
    // the order checked below would be left to chance. The totals run from 3 for the first call to
    // 6 for the fourth.
    counting.await_waits(start_limit, 2 + static_cast<int>(calls.size()));  // taken into the queue
  }
  EXPECT_TRUE(received("b").empty()) << "nothing is sent before the brain is ready";

  ASSERT_EQ(::kill(pid, SIGUSR1), 0);  // now the stand-in answers initialize
  EXPECT_EQ(testing::get(calls[0]), Value("B"));
  // The supervisor answers "pid" itself, even though the call had to wait in the queue with the
  // others.
  EXPECT_EQ(testing::get(calls[1]), Value(pid));
  EXPECT_EQ(testing::get(calls[2]), Value("A"));
  EXPECT_EQ(testing::get(calls[3]), Value("B"));
  std::vector<std::pair<Value, Value>> sent;
  for (auto& line : testing::received_by_brain(record())) sent.emplace_back(line["id"], line["method"]);
  using Sent = std::pair<Value, Value>;
  // Four calls but only three lines after initialize: "pid" is never sent and takes no id, so the
  // ids run on from 1 for "b" to 2 for "a" without a gap.
  EXPECT_THAT(sent, ElementsAre(Sent{0, "initialize"}, Sent{1, "b"}, Sent{2, "a"}, Sent{3, "b"}));
}

TEST_F(SupervisorTest, AnswersTheBrainsRequestsWithOrWithoutAHost) {
  const Value scenario = {{"ask",
                           {{{"host", "host.time"}},
                            {{"host", "host.time"}, {"id", nullptr}},
                            {{"host", "host.todo"}, {"params", {{"action", "list"}}}},
                            {{"host", "host.focus"}},
                            {{"host", "host.authorize"}, {"params", {{"ticket", "yes"}}}},
                            {{"host", "host.authorize"}, {"params", {{"ticket", "no"}}}},
                            {{"host", "host.authorize"}, {"params", {{"ticket", "yes"}, {"token", "turn-9"}}}},
                            {{"result_host_answers", true}}}}};
  // What host.time must answer; it stays exact because the clock is not advanced.
  const Value now = clock.now_ms();
  auto reply = [](Value id, const Value& result) { return Value{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}; };
  auto refusal = [](Value id, int code, const char* text) {
    return Value{{"error", {{"code", code}, {"message", text}}}, {"id", id}, {"jsonrpc", "2.0"}};
  };
  const Value params = {{"token", "turn-1"}};

  // Shared, so that the recorded calls can still be read after the supervisor in the block below
  // is gone.
  auto host = std::make_shared<TableHost>();
  {
    auto supervisor = start(scenario, host);
    // The last two replies are both false for different reasons: the host itself turned down
    // ticket "no", while turn-9 failed has_token although its ticket was "yes".
    EXPECT_EQ(supervisor.client().call("ask", params),
              (Value{reply(1, now), reply(nullptr, now), reply(2, {{"todos", Value::array()}}),
                     refusal(3, -32004, "应用还没准备好"), reply(4, true), reply(5, false), reply(6, false)}));
  }
  EXPECT_EQ(host->asked.size(), 2u);
  EXPECT_EQ(host->asked[0], (std::pair<std::string, Value>{"host.todo", {{"action", "list"}, {"token", "turn-1"}}}));
  EXPECT_THAT(host->approval_limits, ElementsAre(120s, 120s)) << "an unknown token is refused without asking";
  EXPECT_THAT(host->approval_clocks, ElementsAre(&clock, &clock)) << "an approval waits on the link's clock";

  // Without a host the time is still answered, and everything else, approvals included, is refused
  // with -32601, the JSON-RPC code for a method not found.
  auto supervisor = start(scenario);
  const char* unknown = "未知后台方法";
  EXPECT_EQ(supervisor.client().call("ask", params),
            (Value{reply(1, now), reply(nullptr, now), refusal(2, -32601, unknown), refusal(3, -32601, unknown),
                   refusal(4, -32601, unknown), refusal(5, -32601, unknown), refusal(6, -32601, unknown)}));
}

// A host that says which thread answered each request; "host.quick" never waits.
class ThreadHost final : public Host {
 public:
  Result<Value> call(const std::string& method, const Value&) override {
    // Linux thread names take at most 16 bytes including the closing zero, so the buffer fits any
    // of them.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    // Needed because this host is called from two threads, the reader and the supervisor's own.
    std::lock_guard guard(mutex);
    threads.push_back(method + " " + name);
    return Value(method);
  }
  // This answer picks the thread: true lets the reader call the host directly, so it may be given
  // only for methods that cannot block.
  bool never_waits(const std::string& method) override { return method == "host.quick"; }
  bool has_token(const std::string&) override { return false; }
  Result<bool> authorize(const Value&, const Events&, std::chrono::milliseconds, clock::Clock&) override {
    return false;
  }

  std::mutex mutex;
  std::vector<std::string> threads;
};

// A request whose answer never waits is answered where it was read, without a hop to the supervisor
// thread; one that may wait goes there, so that the reader stays free for the answers of calls (see
// the next test). Their replies keep the order of the requests.
TEST_F(SupervisorTest, ARequestThatNeverWaitsIsAnsweredByTheReader) {
  auto host = std::make_shared<ThreadHost>();
  auto supervisor = start({{"ask",
                            {{{"host", "host.quick"}},
                             {{"host", "host.slow"}},
                             {{"host", "host.quick"}},
                             {{"result_host_answers", true}}}}},
                          host);
  auto brain = supervisor.client();
  // The pong shows that the start is over, so the requests below meet a link that is already
  // running.
  ASSERT_EQ(brain.call("ping", Value::object()), Value("pong"));
  auto answers = brain.call("ask", Value::object());
  ASSERT_TRUE(answers.has_value()) << answers.error();
  std::vector<Value> results;
  for (const Value& answer : *answers) results.push_back(answer["result"]);
  EXPECT_THAT(results, ElementsAre("host.quick", "host.slow", "host.quick"));
  // The slow request sits between two quick ones, so the list also shows that the reader did not
  // run the third ahead of the second.
  EXPECT_THAT(host->threads, ElementsAre("host.quick brain output", "host.slow brain link", "host.quick brain output"));
}

// A host that keeps "host.wait" waiting until the test lets it go.
class GatedHost final : public Host {
 public:
  // Tells the test that it has been entered, then blocks until released. A promise can be set only
  // once, so one host may serve a single request; a second would throw.
  Result<Value> call(const std::string&, const Value&) override {
    entered.set_value();
    released.wait();
    return Value("let go");
  }
  bool has_token(const std::string&) override { return false; }
  Result<bool> authorize(const Value&, const Events&, std::chrono::milliseconds, clock::Clock&) override {
    return false;
  }

  std::promise<void> entered;
  // Must be declared before `released`, whose initializer takes the future from it; members are
  // initialized in order of declaration.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

// Calls and their answers do not pass through the supervisor thread once the brain is ready: a call is
// answered while that thread is still busy answering a request of the brain.
TEST_F(SupervisorTest, CallsAreAnsweredWhileTheSupervisorAnswersTheBrain) {
  auto host = std::make_shared<GatedHost>();
  auto supervisor = start({{"ask", {{{"host", "host.wait"}}, {{"result_host_answers", true}}}}}, host);
  auto brain = supervisor.client();
  ASSERT_EQ(brain.call("ping", Value::object()), Value("pong"));
  auto ask = std::async(std::launch::async, [brain] { return brain.call("ask", Value::object()); });
  // From here on the supervisor thread is known to be stuck inside the host.
  testing::wait(host->entered.get_future());

  auto ping = std::async(std::launch::async, [brain] { return brain.call("ping", Value::object()); });
  // The answer must come before the release below. If calls went through the supervisor thread,
  // this one would wait for the host, which waits for the test.
  EXPECT_EQ(testing::get(ping), Value("pong"));
  host->release.set_value();
  auto answers = testing::get(ask);
  ASSERT_TRUE(answers.has_value()) << answers.error();
  EXPECT_EQ((*answers)[0]["result"], Value("let go"));
}

TEST_F(SupervisorTest, ARestartedBrainGetsTheLatestConfiguration) {
  auto supervisor = start(Value::object(), nullptr, Value{{"model", "first"}});
  auto brain = supervisor.client();
  const int first = events.wait("ready")[0]["pid"];
  EXPECT_EQ(brain.call("configure", Value{{"model", "second"}}), Value());
  // Called with "second" accepted by the running brain; what matters is that the new process is
  // started with it and not with the parameters given at construction.
  ASSERT_TRUE(supervisor.restart());
  const int second = events.wait("ready", 2)[1]["pid"];
  EXPECT_NE(first, second);
  EXPECT_EQ(brain.call("ping", Value::object()), Value("pong"));

  auto starts = received("initialize");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["params"], (Value{{"model", "first"}}));
  EXPECT_EQ(starts[1]["params"], (Value{{"model", "second"}}));
  // Request ids go on across restarts.
  EXPECT_EQ(received("ping").back()["id"], 2);
}

TEST_F(SupervisorTest, ConfigureDuringABackOffIsKeptForTheNextStart) {
  auto supervisor = start({{"boom", {{{"exit", 1}}}}}, nullptr, Value{{"model", "first"}});
  auto brain = supervisor.client();
  events.wait("ready");
  EXPECT_EQ(brain.call("boom", Value::object()), fail("crash"));
  events.wait("crash");
  // There is no brain to take the call, so it is reported as failed, yet its parameters replace
  // the stored ones and the next start uses them.
  EXPECT_EQ(brain.call("configure", Value{{"model", "second"}}), fail("crash"));
  clock.advance(1s);
  events.wait("ready", 2);
  EXPECT_EQ(received("initialize").back()["params"], (Value{{"model", "second"}}));
}

TEST_F(SupervisorTest, LinesThatBreakTheProtocolRestartTheBrain) {
  // Gives the brain raw bytes as hex, because the scenario is JSON and could not hold text that is
  // not valid UTF-8. Reading each byte as unsigned keeps those above 7f at two digits.
  auto hex = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
  };
  struct Case {
    std::string name;
    Value step;
    bool breaks;
  };
  // Only too long a line or invalid UTF-8 breaks the link; valid text that makes no usable message
  // is skipped. In the UTF-8 cases, c3 needs a continuation byte and 28 is none, ff occurs nowhere
  // in UTF-8, and ed a0 80 would encode the surrogate D800. The version 1.0 line carries id 1, the
  // id of the call under test, so accepting it would give "early" instead of "said".
  const std::vector<Case> cases = {
      {"a line one byte over the bound", {{"flood", kMaxLineBytes + 1}}, true},
      {"a line that is not UTF-8", {{"raw_hex", hex("{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":\"\xc3\x28\"}")}}, true},
      {"a byte that is not UTF-8 outside any string", {{"raw_hex", hex("{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":\xff}")}}, true},
      {"a surrogate written in UTF-8 in a key", {{"raw_hex", hex("{\"\xed\xa0\x80\":1}")}}, true},
      {"a line at the bound", {{"flood", kMaxLineBytes}}, false},
      {"a line that is not JSON", {{"raw_hex", hex("hello")}}, false},
      {"another protocol version", {{"raw_hex", hex(R"({"id":1,"jsonrpc":"1.0","result":"early"})")}}, false},
      {"a number no double can hold", {{"raw_hex", hex(R"({"jsonrpc":"2.0","method":"x","params":1e400})")}}, false},
  };
  for (const auto& c : cases) {
    EventLog own;
    scenario_.emplace(Value{{"say", {c.step, {{"result", "said"}}}}}, record());
    auto supervisor = Supervisor::with_host(testing::stand_in_brain(), {}, Value::object(), logs(), own.callback(),
                                            nullptr, clock);
    // The odd line goes out before the result, so this one call shows both outcomes: "crash" if
    // the line ended the link, "said" if the link read past it.
    auto answer = supervisor.client().call("say", Value::object());
    if (c.breaks) {
      EXPECT_EQ(answer, fail("crash")) << c.name;
      EXPECT_EQ(own.wait("crash")[0]["attempt"], 1) << c.name;
    } else {
      EXPECT_EQ(answer, Value("said")) << c.name;
    }
  }
}

TEST_F(SupervisorTest, ALineNestedDeeperThanTheReaderGoesIsDropped) {
  // {"jsonrpc":"2.0","method":"brain.deep","params": 200,000 levels of arrays }
  auto bytes = [](std::string_view text, std::size_t repeat, bool line_feed) {
    // Describes a piece of output: the text in hex, how often to repeat it, and whether a line
    // feed follows. Only the last piece has one, so all four join into a single line of a little
    // over 400,000 bytes.
    std::string hex;
    for (unsigned char c : text) hex += fmt::format("{:02x}", c);
    return Value{{"raw_hex", hex}, {"repeat", repeat}, {"line_feed", line_feed}};
  };
  auto supervisor = start({{"say",
                            {bytes(R"({"jsonrpc":"2.0","method":"brain.deep","params":)", 1, false),
                             bytes("[", 200000, false), bytes("]", 200000, false), bytes("}", 1, true),
                             {{"notify", "brain.after"}},
                             {{"result", "said"}}}}});
  EXPECT_EQ(supervisor.client().call("say", Value::object()), Value("said"));
  // The deep line went nowhere; the link read on, and nothing restarted the brain.
  std::vector<std::string> names;
  for (auto& event : events.all()) {
    if (event.first != "ready") names.push_back(event.first);
  }
  // brain.after was sent behind the deep line and ahead of the result, so it must be in the log by
  // now, and brain.deep must not.
  EXPECT_EQ(names, std::vector<std::string>{"brain.after"});
}

TEST_F(SupervisorTest, RestartFailsPendingCallsAndStartsANewBrain) {
  auto supervisor = start({{"slow", {{{"notify", "brain.got"}}, {{"hang", true}}}}});
  auto brain = supervisor.client();
  auto pending = std::async(std::launch::async, [brain] { return brain.call("slow", Value::object()); });
  events.wait("brain.got");
  ASSERT_TRUE(supervisor.restart());
  // The restart was asked for, but the call that was in flight still ends as "crash", just as if
  // the brain had died by itself.
  EXPECT_EQ(testing::get(pending), fail("crash"));
  auto ping = supervisor.ping();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->result, "pong");
  // The pid is that of the second start, so the ping was answered by the new brain and not by the
  // one being replaced.
  EXPECT_EQ(ping->pid, events.wait("ready", 2)[1]["pid"].get<std::uint32_t>());
  EXPECT_TRUE(received("pid").empty()) << "answered by the supervisor";
}

TEST_F(SupervisorTest, ErrorOutputIsLoggedAsCategoriesOnly) {
  // One line for each rule: the wording is reduced to a category, running out of memory wins over
  // the panic in the same line, and even an empty line is logged, as "diagnostic".
  auto supervisor = start({{"talk",
                            {{{"stderr", "Error: key sk-secret-123 refused"}},
                             {{"stderr", "thread panicked: out of memory"}},
                             {{"stderr", ""}},
                             {{"result", nullptr}}}}});
  ASSERT_EQ(supervisor.client().call("talk", Value::object()), Value());
  // The error output is read on a thread of its own, which may still be reading when the answer (on
  // the other pipe) is back: the lines are logged by the running supervisor, in their own time.
  std::string text;
  testing::eventually([&] {
    text = log_text();
    // Four lines are the ready line and one for each of the three error lines.
    return std::count(text.begin(), text.end(), '\n') >= 4;
  });
  auto pid = supervisor.ping()->pid;
  { auto stopped = std::move(supervisor); }
  // Moving the supervisor into the block above destroyed it at the closing brace, so its brain
  // must be gone by now. The pid had to be read before that.
  ASSERT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_THAT(text, HasSubstr(" runtime: error\n"));
  EXPECT_THAT(text, HasSubstr(" runtime: out of memory\n"));
  EXPECT_THAT(text, HasSubstr(" runtime: diagnostic\n"));
  EXPECT_THAT(text, Not(HasSubstr("sk-secret")));
}

TEST(ClientTest, AClientWithoutSupervisorIsDisabled) {
  // A default-made client has nothing to wait for, so it must fail at once and not block.
  EXPECT_EQ(Client().call("ping", Value::object()), fail("disabled"));
}

TEST(ClientTest, WaitLimitsFollowTheMethod) {
  // No value means no limit. Names are compared exactly: "Chat" is not "chat" and gets the 70 s of
  // any method without an entry of its own.
  EXPECT_EQ(Client::wait_limit("chat"), std::nullopt);
  EXPECT_EQ(Client::wait_limit("vision"), std::nullopt);
  EXPECT_EQ(Client::wait_limit("translate"), std::nullopt);
  EXPECT_EQ(Client::wait_limit("review"), 420s);
  EXPECT_EQ(Client::wait_limit("preview"), 420s);
  EXPECT_EQ(Client::wait_limit("test"), 420s);
  EXPECT_EQ(Client::wait_limit("configure"), 70s);
  EXPECT_EQ(Client::wait_limit("Chat"), 70s);
}

}  // namespace
}  // namespace quimbly::brain

namespace quimbly::brain {
namespace {

// Bytes waiting in the pipe that is the standard input of process `pid`.
int queued_on_stdin(pid_t pid, int* capacity) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
  // Opening the link in /proc makes this process another reader of the child's pipe. It must be
  // closed before returning: while a reader is left, a write to the pipe does not fail, even with
  // the child dead. O_NONBLOCK keeps the open from waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The process has gone or cannot be looked into; `capacity` is left as it was.
  if (fd < 0) return -1;
  int queued = 0;
  ::ioctl(fd, FIONREAD, &queued);
  *capacity = ::fcntl(fd, F_GETPIPE_SZ);
  ::close(fd);
  // FIONREAD only counts the bytes and takes none out, so looking does not make room for the stuck
  // writer.
  return queued;
}

// A brain that stops reading leaves the supervisor thread stuck writing a long call into the full
// pipe. Dropping the supervisor must still end: the child is killed, which breaks the write.
TEST_F(SupervisorTest, DroppingTheSupervisorEndsEvenWhileAWriteToADeafBrainIsStuck) {
  Value scenario = Value::object();
  scenario["deaf"] = Value::array({Value{{"stop_reading", true}}});
  std::optional<Supervisor> supervisor(start(scenario));
  Client client = supervisor->client();
  // Makes sure that the brain is up and supplies the pid while it can still be asked for.
  auto ping = supervisor->ping();
  ASSERT_TRUE(ping.has_value()) << ping.error();
  const pid_t pid = static_cast<pid_t>(ping->pid);

  auto deaf = std::async(std::launch::async, [&] { return client.call("deaf", Value::object()); });
  auto big = std::async(std::launch::async, [&] {
    // 4 << 20 is 4,194,304 bytes, far more than a pipe holds by default, so the write cannot
    // finish unless the brain reads.
    return client.call("echo", Value{{"pad", std::string(4 << 20, 'x')}});
  });
  // Wait until the pipe is full: the supervisor thread is then blocked in its write.
  int queued = 0;
  testing::eventually([&] {
    int capacity = 0;
    queued = queued_on_stdin(pid, &capacity);
    // A negative count ends the wait early, so that the assertion below can say why. The capacity
    // is read from the pipe instead of assumed, and the check for more than 0 keeps a failed
    // reading from passing as a full pipe.
    return queued < 0 || (capacity > 0 && queued >= capacity);
  });
  ASSERT_GE(queued, 0) << "the brain is gone";

  supervisor.reset();  // returns instead of waiting forever
  // Which error ends each call is left open, since that depends on how far it had got; what counts
  // is that neither is left hanging.
  EXPECT_FALSE(testing::get(deaf).has_value());
  EXPECT_FALSE(testing::get(big).has_value());
  EXPECT_NE(::kill(pid, 0), 0);  // the child is gone
}

}  // namespace
}  // namespace quimbly::brain
