// The daily quota of web searches the brain may make: one row per local day in the table
// `daily_search(day, used)` of the history database (`history.sqlite3`, which this module shares
// with the conversations and adds its table to when missing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quimbly::search_quota {

// Reserves one web search on `day` ("%Y-%m-%d") when fewer than `limit` were reserved on it: true when
// one was, false when the day's searches are spent (and always with a limit of 0, without opening the
// file). The check and the count are one statement, so searches reserved at the same time never go
// past the limit. A reserved search is not given back. Error: SQLite's text.
Result<bool> reserve(const std::filesystem::path& companion_dir, std::string_view day, std::uint64_t limit);

}  // namespace quimbly::search_quota
