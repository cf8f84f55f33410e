// The speech bubble's history: pages of the answered turns of one topic of the active pet, newest pages
// first, with a cursor for the next older page.
//
//   "bubble_history_page" {"topic"?, "before"?} (sync) → {"before", "topic", "turns"} (keys in this
//     order): "turns" the page's turns oldest first, each {"answer", "question"}; "before" the smallest
//     turn id on the page when older turns exist (passed back as "before" for the next older page), else
//     null; "topic" the topic read (null when none was asked for and the pet has no current topic).
//     Without "topic" the active pet's current topic (topics::current, now by the program's clock) is
//     read. The first page (no "before") holds kFirstPage turns, every older one kOlderPage. Only turns
//     whose question and answer both hold more than white space (a running or failed turn has none) are
//     shown or counted. A topic that is deleted, another pet's or unknown gives an empty page with
//     "before" null. Errors: the active pet's (t("host.pickPet")); t("host.topicsRead") when the current
//     topic cannot be read; t("host.historyRead") when the history cannot be opened or read.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "core/commands.h"

namespace quimbly::bubble_history {

inline constexpr std::int64_t kFirstPage = 2;
inline constexpr std::int64_t kOlderPage = 8;

Status add_rows(commands::Table& table);

}  // namespace quimbly::bubble_history
