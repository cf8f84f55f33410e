// The memory review: after every sixth answered turn (counted by the history database over all pets, so
// reviews survive restarts and each count is reviewed once) the brain is asked, on a thread of its own,
// to read those six turns and update the shared notebooks through the host API.
//
// The review never reports anything to the pages. Its traces in the brain log (`<companion>/logs`):
// kReviewUnavailable when the history cannot say whether a review is due, kReviewNotStarted when its
// thread cannot be started (the review's turns stay counted: that review is lost, the next comes six
// answered turns later).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "brain/supervisor.h"
#include "chat/turn/features.h"
#include "core/threads.h"

namespace quimbly::chat::turn {

// What the brain is asked to do; for the model, not localized.
inline constexpr std::string_view kReviewPrompt = "回顾这六轮对话。";
// The brain log's lines of a review that could not happen.
inline constexpr std::string_view kReviewUnavailable = "memory review unavailable";
inline constexpr std::string_view kReviewNotStarted = "memory review not started";
// The name of the review's thread.
inline constexpr std::string_view kReviewThread = "memory review";
// The review's chat token is this followed by the turn id in decimal.
inline constexpr std::string_view kReviewTokenPrefix = "review-";

// Called after turn `turn_id` of pet `pet_id` was answered, with the memory switch of the companion
// settings on. In order, on the caller's thread:
//   1. today's token budget (`usage::allowed` with the settings' daily limit, on `clock`) is spent: stop;
//      nothing is marked, so that review is not made up later;
//   2. `history::review_due`: a database failure logs kReviewUnavailable and stops; none due: stop;
//   3. the review thread is started through `threads`; a failure logs kReviewNotStarted.
// The thread, named kReviewThread: ends at once when the memory switch is off; leases the
// token "review-<turn id>" for the pet (a refusal ends it); reads the notebooks (a failure ends it);
// calls the brain's "review" with {"history": the due turns, oldest first, "memoryEnabled": true,
// "sections": {"notes", "profile", "user"} of the notebooks, "text": kReviewPrompt, "token"}, waiting at
// most the link's 420 s for a review (on the brain's clock), ignores its outcome and drops the lease.
// The thread keeps its own copies (the host API shared, the memory switch the program's), so it may
// outlast the turn; `threads` should still join it before the program ends.
void schedule_review(const CompanionHandles& companion, brain::Client client, std::string pet_id,
                     std::int64_t turn_id, clock::Clock& clock, app::Threads& threads);

}  // namespace quimbly::chat::turn
