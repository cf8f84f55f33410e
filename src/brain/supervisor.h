// The brain link: one `companion-brain` child process, JSON-RPC 2.0 over its standard input and
// output, restarted with a growing back-off whenever it dies, hangs at start-up or breaks the link.
//
// A Supervisor owns the child through one supervisor thread, which starts, restarts and stops it,
// keeps the link's state (queued calls, readiness) and handles the brain's requests and notifications,
// which reach it through one command channel. Once the child is ready and no call waits in that queue,
// a call skips the supervisor thread: the caller writes its request itself and the output reader hands
// the answer back to it, unless notifications are still queued, which keep coming before the answer. The rest of the program talks to the brain through `Client`, a cheap copyable
// handle that stays valid after its supervisor is gone (its calls then fail with "disabled").
//
// Wire format, both ways: one compact JSON object per line with "jsonrpc": "2.0" and its keys in
// ascending order. "initialize" is request 0 of every child; the supervisor's own request ids run 1, 2,
// 3, ... over its whole life, across restarts.
//
// Threads: per supervisor, the supervisor thread; per child, one reader for its standard output (it
// parses the JSON, answers the brain's requests that never wait ("host.time", and those the Host says
// so of) itself while nothing of the child waits on the supervisor thread, and never waits for the
// supervisor thread) and one for its standard error (it hands the supervisor thread one category per
// line, never the line, which that thread logs; lines still unread when the supervisor stops are not
// logged). The
// brain's "host.authorize" requests run on a short-lived thread each. The Host and the event callback
// are called from those threads (see their comments). All public functions may be called from any
// thread.
//
// The child runs in its own process group; stopping it kills the group and reaps the child. A line
// from the child longer than kMaxLineBytes, or one that is not valid UTF-8, breaks the link: the child
// is killed and restarted as after a crash, and no more of that line is held in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/user_temp.h"
#include "base/json.h"
#include "base/result.h"

namespace quimbly::brain {

// Longest line accepted from the brain's standard output. Chat results and host requests stay far
// below it; a child that writes more without a line feed is broken, not slow.
inline constexpr std::size_t kMaxLineBytes = 16u << 20;

// How long a brain request of the core may wait for the user to approve a tool call.
inline constexpr std::chrono::milliseconds kApprovalLimit{120'000};

// Receives "ready" {"pid"}, "crash" {"attempt", "retrySeconds"} and every notification of the brain
// under its own method name with its "params" (null when absent). Called from the supervisor thread
// and from approval threads, so it must be safe to call from several threads at once.
using Events = std::function<void(const std::string& name, const json::Value& payload)>;

// The core's answers to the brain's requests ("host.*").
class Host {
 public:
  virtual ~Host() = default;

  // Answers one request other than "host.time" and "host.authorize", with the request's "params"
  // (null when absent). Runs on the supervisor thread: the link waits while it runs, so it must not
  // call the brain itself (that call could never be answered); or, for a method that `never_waits`
  // while nothing of the child waits on the supervisor thread, on the child's output reader. The error
  // text goes back to the brain as {"code": -32004, "message": text}.
  virtual Result<json::Value> call(const std::string& method, const json::Value& params) = 0;

  // Whether the answer to `method` never waits (see `call`): then a request of it is answered on the
  // child's output reader even when that reader could be kept from reading a while. Called from the
  // reader; a host that says nothing has every request answered on the supervisor thread.
  virtual bool never_waits(const std::string& method) {
    (void)method;
    return false;
  }

  // `call` when `never_waits(method)`, nothing otherwise: what the output reader asks of a request. A
  // host whose table says both at one look answers it with one.
  virtual std::optional<Result<json::Value>> call_now(const std::string& method, const json::Value& params) {
    if (!never_waits(method)) return std::nullopt;
    return call(method, params);
  }

  // Whether `token` is a chat token that is still leased. Called from an approval thread.
  virtual bool has_token(const std::string& token) = 0;

  // Asks the user whether the brain may run the tool of a "host.authorize" request (`params` as the
  // brain sent them), waiting at most `limit` on `clock` (the supervisor's). Called from an approval
  // thread; an error counts as no.
  virtual Result<bool> authorize(const json::Value& params, const Events& events, std::chrono::milliseconds limit,
                                 clock::Clock& clock) = 0;
};

namespace detail {
struct Channel;
}  // namespace detail

// A handle for calling the brain. Copies share the same supervisor.
class Client {
 public:
  // A handle that belongs to no supervisor: every call fails with "disabled".
  Client() = default;

  // Calls `method` with `params` and blocks until the brain answers or the wait runs out
  // (`wait_limit`). Success: the brain's "result" (null included). Errors:
  //   "disabled"  the supervisor is gone, or it stopped while the call was pending;
  //   "crash"     the child died, failed to start or to take the call, was restarted while the call
  //               was pending, or the supervisor is waiting out a back-off; also an unlimited call
  //               whose supervisor stopped before sending it;
  //   "timeout"   the limited wait ran out, or the supervisor stopped before sending the call;
  //   "model"     the brain answered with an error object whose "message" is not a text;
  //   otherwise the brain's own error "message", unchanged.
  // A call that writes its own request to a brain that stopped reading waits in that write, past its
  // limit, until the child is killed (a restart or the supervisor's end).
  // A "configure" call also replaces the parameters that every later start sends with "initialize".
  // "pid" is answered by the supervisor itself with the child's process id.
  // The request is written with its keys ("id", "jsonrpc", "method", "params") in ascending order and
  // `params` as given: a generic value (a `json::Value`) has its keys in ascending order, and the records
  // a caller placed in a `json::Record` keep their declared layout.
  Result<json::Value> call(std::string_view method, json::Record params) const;

  // The same with the wait set by the caller: at most `limit` on the supervisor's clock (errors as
  // above, "timeout" when it runs out), or without limit when `limit` is empty. For a call that must
  // not hold its caller for ever although its method waits without limit (a scheduled task's "chat").
  Result<json::Value> call(std::string_view method, json::Record params,
                           std::optional<std::chrono::milliseconds> limit) const;

  // The wait of a call: none for "chat", "vision" and "translate"; 420 s for "review", "preview" and
  // "test"; 70 s for every other method. Measured on the supervisor's clock.
  static std::optional<std::chrono::milliseconds> wait_limit(std::string_view method);

 private:
  friend class Supervisor;
  explicit Client(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::Channel> channel_;
};

// The answer of `Supervisor::ping`.
struct Ping {
  std::uint32_t pid;   // the child's process id
  json::Value result;  // what the brain answered to "ping"
};

class Supervisor {
 public:
  // Starts the supervisor thread and returns at once; the first child starts on that thread
  // immediately, with `args` and the "initialize" parameters `initialize`. The brain log goes to
  // `log_dir` (nothing is logged when it is empty). `host` answers the brain's "host.*" requests;
  // without one, only "host.time" is answered and every other request gets {"code": -32601,
  // "message": "未知后台方法"}. `clock` times the back-off, the start-up limit, the calls' waits and the
  // approvals' waits; it must outlive the supervisor, every Client taken from it and every approval
  // still waiting (a lease's end cancels its approvals).
  static Supervisor with_host(std::filesystem::path program, std::vector<std::string> args,
                              json::Value initialize, std::filesystem::path log_dir, Events events,
                              std::shared_ptr<Host> host, clock::Clock& clock);

  // A supervisor for self-checks: no host, no events, the log in a folder of the temporary directory
  // `temp.dir` that only this user can reach ("quimbly-probe-<temp.user_id>", created with mode 0700;
  // when it exists but is not a folder of ours, or `temp.dir` is empty, nothing is logged). It waits
  // for a first "ping"; the ping's error text is returned (and the supervisor stopped) when that fails.
  static Result<Supervisor> start(std::filesystem::path program, std::vector<std::string> args,
                                  json::Value initialize, clock::Clock& clock, const platform::UserTemp& temp);

  Supervisor(Supervisor&&) noexcept = default;
  Supervisor& operator=(Supervisor&&) noexcept;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Stops the link: pending calls fail with "disabled", calls not yet sent see their wait end
  // ("crash" or "timeout" as `Client::call` says), the child's process group is killed and the child
  // reaped. Returns when the supervisor thread has ended; when that thread is stuck writing to a brain
  // that stopped reading, the child is killed after a second (real time) to free it.
  ~Supervisor();

  Client client() const { return Client(channel_); }

  // The child's process id (asked with "pid") and its answer to "ping". Errors: those of
  // `Client::call`.
  Result<Ping> ping() const;

  // Kills the child and starts a new one at once. Pending calls fail with "crash"; calls not yet sent
  // go to the new child. Waits without limit for the supervisor to do it; "crash" when it cannot.
  Status restart() const;

 private:
  Supervisor(std::shared_ptr<detail::Channel> channel, std::thread thread)
      : channel_(std::move(channel)), thread_(std::move(thread)) {}
  void stop();

  std::shared_ptr<detail::Channel> channel_;
  std::thread thread_;
};

}  // namespace quimbly::brain
