// Reading the history database: the turn record the pages and the brain receive, the last turns of all
// conversations, a turn's topic and time note, the memory text a topic works with, search over past
// conversations, the time note of a new turn and whether a memory review is due.
//
// Every operation works on its thread's kept connection (history::with_kept) and returns SQLite's text unchanged on
// failure, rolling back its transaction when it has one. Every value reaches SQL as a bound parameter.
// Thread-safe: nothing is shared between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "attachments/attachments.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace quimbly::history {

// One turn. JSON keys in this order: "id" (null when the query did not read it), "thumbnail" (only
// when present), "image_data" (only when present), "steps" (null when none), "sources" (an array,
// empty when none), "question", "answer" (empty while unanswered), "at" (Unix ms the turn began),
// "timeNote", "pet" (the pet of the turn's topic), "files" (only when not empty).
struct Turn {
  std::optional<std::int64_t> id;
  std::optional<std::string> thumbnail;   // "data:image/png;base64," + the thumbnail PNG
  std::optional<std::string> image_data;  // the picture in standard Base64, as the picture store gives it
  // As stored, written as they are (json::raw): the program only passes them on.
  json::Value steps;                      // null when none
  json::Value sources = json::Value::array();
  std::string question;
  std::string answer;
  std::int64_t at = 0;
  std::string time_note;
  std::string pet;
  std::vector<attachments::AttachedFile> files;
};

json::Record to_json(const Turn& turn);

// Fills a Turn from the current row by column position: 0 question, 1 answer, 2 at, 3 time note, 4 pet
// (required and not null, else "Invalid column type Null at index: <i>, name: <column>"); then, when
// the query has them, 5 the sources JSON text (missing, NULL or not JSON: an empty array), 6 the steps
// JSON text (missing, NULL or not JSON: null), both kept as json::raw text, 7 the turn id (missing: null), 8 the thumbnail PNG
// (missing or NULL: none). "image_data" and "files" are left empty.
Result<Turn> row(const SQLite::Statement& statement);

// The current row written into `out` exactly as `json::compact(to_json(*row(statement)))` writes it, by
// the same columns, errors and fallbacks, without building the Turn: for answers of many turns.
Status write_row(const SQLite::Statement& statement, json::Writer& out);

// The 100 newest turns of all topics and pets, newest first, answered or not, without ids.
Result<std::vector<Turn>> list(const std::filesystem::path& companion_dir);

// The topic id and time note of turn `turn_id`. Error: sqlite::kNoRows when there is no such turn.
Result<std::pair<std::int64_t, std::string>> topic_and_note(const std::filesystem::path& companion_dir,
                                                            std::int64_t turn_id);

// The memory text turn `turn_id`'s topic works with, in one transaction: memory texts of closed topics
// are dropped first (a reopened topic starts again from the memory of that moment); the topic keeps the
// first text it saw (`current` when it has none yet); when both the stored and the current text are JSON
// objects, "profile" and "personality" are taken over from the current one, and a stored text without
// "profile" loses the entries the user wrote from its "user" lines once the current one has a
// "profile". A changed object is stored again as compact JSON with sorted keys. Error: sqlite::kNoRows
// when there is no such turn.
Result<std::string> snapshot(const std::filesystem::path& companion_dir, std::int64_t turn_id,
                             std::string_view current);

// What `snapshot` does, inside a transaction the caller holds on `db` (a chat turn's start keeps the
// memory text in the commit that writes the turn). Throws SQLite::Exception on SQLite's errors.
Result<std::string> keep_memory(SQLite::Database& db, std::int64_t turn_id, std::string_view current);

// The words of a search query, as every search over the history takes them: the query split at white
// space, each word without its control characters (a NUL would end a full-text query inside its
// quotes), words left empty dropped, the first kSearchWords of the rest kept.
inline constexpr std::size_t kSearchWords = 8;
std::vector<std::string> search_words(std::string_view query);

// Search result items, at most kSearchResults, each {"answer", "dateMs", "pet", "question"} (question and
// answer cut to their first kSearchTextLimit characters). The query's words are its `search_words`;
// none gives an empty array without a query. When every word has at
// least 3 characters the full-text index is asked for any of the words as a phrase (snippets of at most
// 36 tokens, "…" where cut, best rank first, then newer); otherwise (the trigram index cannot match
// shorter words) turns are scanned for the words and the ones holding more of them come first, then
// newer. Covers every pet's conversations.
inline constexpr std::size_t kSearchResults = 5;
inline constexpr std::size_t kSearchTextLimit = 320;
Result<json::Value> search(const std::filesystem::path& companion_dir, std::string_view query);

// The time note of a turn that begins at `now_ms` (Unix ms, in the clock's local time) when the previous
// turn began at `earlier_ms`. A fixed Chinese text for the model, not localized:
// "［现在 HH:MM，星期N。距上次说话 <gap>。］" with the gap in whole days ("{} 天", from 24 hours), hours
// ("{} 小时", from 1 hour) or minutes ("{} 分钟"); the short form "［现在 HH:MM。］" when there is no
// earlier turn or the gap is under 10 minutes (also when negative: the clock was set back).
std::string time_note(const clock::Clock& clock, std::int64_t now_ms, std::optional<std::int64_t> earlier_ms);

// A memory review falls due every kReviewEvery answered turns, counted over all pets and topics. When
// the count of answered turns is a positive multiple of kReviewEvery not marked yet, marks it and returns
// the kReviewEvery newest answered turns, oldest first; otherwise none and nothing is written. Runs
// under "BEGIN IMMEDIATE", so two turns finishing at once cannot both get the same review.
inline constexpr std::int64_t kReviewEvery = 6;
Result<std::optional<std::vector<Turn>>> review_due(const std::filesystem::path& companion_dir);

}  // namespace quimbly::history
