// The brain's plug-in tables. The brain sends the program notifications (a chat turn's progress, speech,
// a memory write) and calls into it ("host.*" requests). Neither the brain link nor the companion's
// running state knows who cares about which: each subsystem adds its handlers to these tables at set-up,
// before the brain starts, and the running state only passes every message through the tables.
//
// Threads: the tables are filled on one thread before the brain starts and only read afterwards, from
// the brain link's threads (several at once); a handler must be safe to call from several threads.
#pragma once

#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quimbly::brain::hooks {

// The page event every notification that no handler keeps to itself reaches, on every window.
inline constexpr std::string_view kBrainEvent = "brain-event";

// {"method", "params"}: how a notification travels to a page.
json::Record payload(const std::string& method, const json::Value& params);

// What a notification's handler lets happen next.
enum class Next {
  stop,     // handled: nothing else sees the notification
  pass_on,  // the handlers of every notification see it too, then every page as the brain event
};

using Handler = std::function<Next(const std::string& method, const json::Value& params)>;
using Watcher = std::function<void(const std::string& method, const json::Value& params)>;

class Notifications {
 public:
  // The handler of exactly `method`. Error: "notification `{method}` has a handler" when it has one.
  Status on(std::string method, Handler handler);
  // The handler of every name that begins with `prefix` (the name itself included) and has no handler of
  // its own; of two prefixes that fit, the longer one. Error as `on`, for the same prefix twice.
  Status on_prefix(std::string prefix, Handler handler);
  // Sees every notification that is passed on (or that has no handler), in the order added.
  void on_every(Watcher watcher);

  // Runs the handler of `method` and, when it passes the notification on or there is none, every
  // watcher. True when the notification was passed on: the caller then sends it to every page.
  bool dispatch(const std::string& method, const json::Value& params) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  std::map<std::string, Handler, std::less<>> prefixes_;
  std::vector<Watcher> watchers_;
};

// Who may make a "host.*" request. The host API checks it before any handler runs, so a handler never
// sees a request its row does not allow.
enum class Access {
  open,   // any request, with or without a chat token (usage reports and budget questions)
  token,  // a leased chat token ("缺少对话编号" without a text token, "对话已结束" for one not leased)
  turn,   // a leased token bound to a turn of the history; without one the method is unknown
};

// One request as its handler sees it, after the access check of its row.
struct HostCall {
  const json::Value& params;        // the request's parameters, null when absent
  std::string_view token;           // the chat token; empty for an open method
  std::string_view pet;             // the pet the token was leased for; empty for an open method
  std::optional<std::int64_t> turn; // the turn bound to the token; always present for a turn method

  // The parameter `key`, null when absent (or when the parameters are no object).
  const json::Value& param(std::string_view key) const;
};

// One "host.*" request of the brain to the answer, or the error text the brain gets back.
using HostMethod = std::function<Result<json::Value>(const HostCall& call)>;

// Whether a handler may wait (for a file or database lock, the disk, another thread) or answers at once
// from memory. A request whose handler never waits is answered on the brain link's output reader, without
// a hop to another thread; one that may wait is answered on the link's supervisor thread, so that the
// answers and notifications of the brain keep coming meanwhile.
enum class Waits { may, never };

struct HostRow {
  Access access;
  HostMethod handler;
  Waits waits = Waits::may;
};

class HostMethods {
 public:
  // Error: "host method `{method}` has a handler" when it has one.
  Status add(std::string method, Access access, HostMethod handler, Waits waits = Waits::may);
  // The row of `method`, null when there is none.
  const HostRow* find(std::string_view method) const;

 private:
  std::map<std::string, HostRow, std::less<>> methods_;
};

}  // namespace quimbly::brain::hooks
