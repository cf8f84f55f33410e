// One-shot brains: every question the set-up asks of a model or search service goes to a brain
// process started for that one call and stopped before the answer is returned, whatever the outcome
// (an answer, an error, a time-out, a crash). The companion's own brain is not involved.
//
// A probe brain is the companion's brain program, started without arguments, with the probe's
// start-up parameters as its "initialize" parameters; it logs into the companion's `logs/` folder, has
// no host API, and its notifications are dropped. The call's time limit is the method's (70 s for
// "models" and "search_test", 420 s for "test") and counts from the moment the call is handed over, so
// it covers the brain's start as well.
//
// Keys: the start-up parameters carry the key being tested ("apiKey", at any depth). Neither an answer
// nor an error ever carries it back: every occurrence of such a key in a text of the answer is
// replaced by "***", and an error that is not a plain code (a word of letters, digits and "_", as
// "auth", "network", "timeout", "unsupportedTools") or that holds a key becomes the code "brainError".
// The pages translate the codes.
//
// Any thread may probe; probes may run side by side, each with its own process.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "companion/runtime/companion.h"
#include "model_setup/draft.h"

namespace quimbly::model_setup {

// The code of a brain error that could not be passed on as it was.
inline constexpr std::string_view kBrainError = "brainError";

// Starts a one-shot brain with `start` as its start-up parameters, calls `method` with `params`, stops
// the brain and returns the answer. Errors: "host.noBrain" (localized) when the brain program cannot
// be found; "timeout", "crash", "disabled", the brain's own code, or kBrainError.
Result<json::Value> probe_with_params(const companion::runtime::Companion& companion, clock::Clock& clock,
                                      const json::Value& start, std::string_view method, const json::Value& params);

// `probe_with_params` with the draft's JSON form plus "apiKey" = `key` as start-up parameters and the
// empty object as the call's parameters.
Result<json::Value> run_probe(const companion::runtime::Companion& companion, clock::Clock& clock, const draft::Draft& draft,
                              std::string_view key, std::string_view method);

// The error text of a probe as it may be shown: `text` itself when it is a plain code holding none of
// `keys`, else kBrainError.
std::string safe_error(std::string_view text, const std::vector<std::string>& keys);

}  // namespace quimbly::model_setup
