// The teaching packages outside agents deliver through the inbox, as a kind of delivery: marked by
// `teaching.json`, taken in as a draft of its pet (`intake`, which reads the package without following a
// link out of it). Receipt fields: "petId", "draftId", "summary".
//
// After it: the "teach" tip used up, the library refreshed, and the Quimbly window opened with
// kDraftArrivedEvent and the draft's summary.
#pragma once

#include <string_view>

#include "inbox/inbox.h"

namespace quimbly::teaching {

inline constexpr std::string_view kDraftArrivedEvent = "draft-arrived";

inbox::Kind delivery();

}  // namespace quimbly::teaching
