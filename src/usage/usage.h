// What the companion's models cost: the brain's reports of tokens, cache reads and cost, one row per
// local calendar day in `usage.sqlite3` in the companion directory; the daily token budget that the
// brain asks about (and is warned of once a day); and the overview of today and this month for the
// pages.
//
// The file (names of tables and columns are its format):
//   daily_usage(day, tokens, cache_read, cost_usd, missing_tokens, missing_cache, missing_cost)
//       one row per local day "%Y-%m-%d"; an amount is NULL while no report of the day carried it and
//       adds up from the first one that did; a missing flag is 1 once a report of the day lacked it
//   warnings(day)                          days on which the budget warning was given
//   totals(day, purpose, tokens, cost, unknown)   the earlier layout, per day and purpose; kept, and
//                                          turned into `daily_usage` rows once ("user_version" 0 → 1)
// Rows are never deleted. A day's amounts stop growing at the largest signed 64-bit whole number, so
// the budget stays answerable however large the reports are.
//
// There is no long-lived connection: every operation opens the file (5 s busy timeout, write-ahead
// log), works and closes it, so any thread may call any function here. Errors are SQLite's own texts;
// the only other errors are the two fixed texts of a bad report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace quimbly::usage {

inline constexpr std::string_view kFileName = "usage.sqlite3";

// A report whose purpose is not one of the brain's purposes (brain/methods.h), and one whose tokens or
// cache reads are not a whole number from 0 to 2^63 - 1. Fixed texts for the brain, not localized.
inline constexpr std::string_view kBadPurpose = "未知用量分类";
inline constexpr std::string_view kBadTokens = "token 数无效";
// A method `host` does not answer (the same text the host API gives for any method it does not know).
inline constexpr std::string_view kUnknownMethod = "未知后台方法";

// Opens (creating when missing) `usage.sqlite3` in `companion_dir` and brings it to the current
// layout: the days of the earlier layout become one row each (tokens of all purposes added up, no
// cache reads, the known costs added up, the cost missing when any purpose's was unknown), once, in one
// "BEGIN IMMEDIATE" transaction. A file with a layout newer than this program's is left as it is.
Result<SQLite::Database> db(const std::filesystem::path& companion_dir);

// The local date "%Y-%m-%d" of `clock`'s now.
std::string today(const clock::Clock& clock);

// Answers the brain's "host.usage" ({"purpose", "tokens", "cacheRead", "cost"} → null, recorded on
// today's row) and "host.budget" ({"warn"} → `budget` of today). A "cost" that is not a finite number
// of at least 0 counts as missing and never fails the report; a bad purpose is reported before bad
// tokens, and nothing is written when either is bad. `limit`: tokens a day, 0 for none.
Result<json::Value> host(const std::filesystem::path& companion_dir, std::string_view method, const json::Value& params,
                         std::uint64_t limit, const clock::Clock& clock);

// {"reached": the day's tokens ≥ `limit`, "warn": whether this call gives the day's budget warning}.
// The warning is given only when wanted and reached, and to the first such call of the day only (also
// across restarts, and of two calls at once). A limit of 0 is no limit: never reached, and the file
// is not opened.
Result<json::Value> budget(const std::filesystem::path& companion_dir, std::string_view day, std::uint64_t limit,
                           bool warn);

// Whether today's budget still allows work the program starts by itself (a memory review): false when
// it is reached, and when the check fails.
bool allowed(const std::filesystem::path& companion_dir, std::uint64_t limit, const clock::Clock& clock);

// The usage of the days from `first` to `last` (both included) through `range`, the prepared
// statement of `companion_usage`: {"cacheRead", "costUsd", "missingCache", "missingCost",
// "missingTokens", "tokens"}. Amounts are the sums (counts stop at the largest signed 64-bit number),
// null when no day of the range carried one; a missing flag is set when any day's is; a range without
// rows gives 0, 0, 0.0 and no missing flags.
Result<json::Value> view(SQLite::Statement& range, std::string_view first, std::string_view last);

// {"month": the view from the first of this month to today, "today": today's view}; the answer of the
// command `companion_usage`.
Result<json::Value> companion_usage(const std::filesystem::path& companion_dir, const clock::Clock& clock);

}  // namespace quimbly::usage
