#include "platform/invocation.h"

#include <fmt/format.h>

namespace quimbly::platform {

Answer::Answer(std::string command, Sink sink)
    : command_(std::move(command)), sink_(std::make_unique<Sink>(std::move(sink))) {}

Answer::Answer(Answer&& other) noexcept : command_(std::move(other.command_)), sink_(std::move(other.sink_)) {}

Answer& Answer::operator=(Answer&& other) noexcept {
  if (this != &other) {
    drop_unanswered();
    command_ = std::move(other.command_);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Answer::~Answer() { drop_unanswered(); }

bool Answer::send(Result<json::Record> outcome) {
  if (!sink_) return false;
  // Take the sink first, so that a sink that throws or re-enters still counts as the one answer.
  std::unique_ptr<Sink> sink = std::move(sink_);
  (*sink)(std::move(outcome));
  return true;
}

bool Answer::succeed(json::Record value) { return send(std::move(value)); }

bool Answer::fail(std::string text) { return send(std::unexpected(std::move(text))); }

void Answer::drop_unanswered() {
  if (!sink_) return;
  try {
    fail(fmt::format("command `{}` ended without an answer", command_));
  } catch (...) {
    // Called from a destructor: a failing sink must not take the process down.
  }
}

}  // namespace quimbly::platform
