// A page's call of a command, as a test makes it: the answer the window `label` gets back from the
// shell's dispatcher, waited for within the tests' bound.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "platform/page_host.h"
#include "testing/wait.h"

namespace quimbly::testing {

inline Result<json::Record> page_call(platform::PageHost& pages, std::string label, std::string command,
                                      json::Value args = json::Value::object()) {
  // Shared with the sink: a dispatcher may still answer after a test that gave up has gone.
  auto answer = std::make_shared<std::promise<Result<json::Record>>>();
  std::future<Result<json::Record>> answered = answer->get_future();
  pages.invoke(std::move(label), std::move(command), std::move(args),
               [answer](Result<json::Record> outcome) { answer->set_value(std::move(outcome)); });
  return get(std::move(answered));
}

// The answer of a call that failed with `text`, to compare answers with.
inline Result<json::Record> failure(std::string text) { return std::unexpected(std::move(text)); }

// Whether a call was answered with a value (any value) or with an error, for commands that answer null.
inline Status status_of(const Result<json::Record>& answer) {
  if (!answer) return fail(answer.error());
  return ok();
}

}  // namespace quimbly::testing
