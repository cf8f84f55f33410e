// A page's call of a named command, as the window shell delivers it, and the handle that answers it.
//
// Every call is answered exactly once: `Answer` is move-only, answers at most once, and a handle that is
// destroyed without having answered (a task that died, a call dropped by mistake) answers with the
// failure "command `<name>` ended without an answer", so a page never waits forever.
//
// Threads: an Answer may be used and destroyed on any thread; the sink it was made with is called on
// the thread that answers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quimbly::platform {

class Answer {
 public:
  // Receives the call's outcome: a JSON success value, or the failure text (sent to the page as a JSON
  // string).
  using Sink = std::function<void(Result<json::Record>)>;

  Answer(std::string command, Sink sink);
  Answer(Answer&& other) noexcept;
  Answer& operator=(Answer&& other) noexcept;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer();

  // Answers with `value` / with the failure `text`. False (and nothing sent) when this handle has
  // answered already or was moved from.
  bool succeed(json::Record value);
  bool fail(std::string text);
  bool send(Result<json::Record> outcome);

  bool has_answered() const { return sink_ == nullptr; }
  const std::string& command() const { return command_; }

 private:
  void drop_unanswered();

  std::string command_;
  std::unique_ptr<Sink> sink_;  // null once answered or moved from
};

// One call of a command by a page.
struct Invocation {
  std::string command;  // as sent, byte for byte
  json::Value args;     // one JSON object with the command's camelCase keys
  std::string window;   // label of the calling window: "quimbly", "pet", "chat", "snip-3-1", ...
  Answer answer;
};

// What a call of one command needs of a transport that bounds calls (the loopback page server): a
// larger body than it takes by default, and an answer that may come later than it waits by default.
// A command that states neither keeps the transport's defaults.
struct CallBounds {
  // The most bytes the call's request body (the command's name and its arguments as JSON) may have;
  // 0: the transport's default.
  std::size_t max_body_bytes = 0;
  // The answer may take longer than the transport waits for an ordinary one (the command keeps a long
  // time limit of its own, none, or waits for the user): the transport waits for it as long as it
  // takes.
  bool answers_late = false;

  bool operator==(const CallBounds&) const = default;
};

// The bounds of the command named `command`; the defaults for a name it does not know.
using CallBoundsOf = std::function<CallBounds(std::string_view command)>;

// Takes a call: true when the handler took it (it answers through `call.answer`), false when the name
// is unknown and `call` was left as it was.
using CommandHandler = std::function<bool(Invocation& call)>;

}  // namespace quimbly::platform
