// The translation history: the newest translations the user asked for (the action "translate" of
// selection translation), kept in the table `translations` of `history.sqlite3` for the chat panel's
// translations view, which lists, copies and deletes them.
//
// The table (its names are the file's format; ids are SQLite's row ids without AUTOINCREMENT, so an
// emptied table numbers from 1 again):
//   translations(id INTEGER PRIMARY KEY, source TEXT NOT NULL, result TEXT NOT NULL, at INTEGER NOT NULL,
//                into_lang TEXT)
// `into_lang` came later: a table without it gains it on the next operation, existing rows null.
//
// Every operation opens its own connection through `history::open` and drops it when done. Errors of
// these functions are SQLite's texts; the commands (translation/) replace them by the user's message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/json.h"
#include "base/result.h"

namespace quimbly::history::translations {

// At most the rows of this many newest ids are kept; a listing gives at most this many, newest first.
inline constexpr std::int64_t kKept = 500;
inline constexpr std::int64_t kListed = 200;

// One entry as the pages get it: {"id", "source", "result", "at", "into"} in this order, "into" null
// when the brain did not say.
struct Translation {
  std::int64_t id = 0;
  std::string source;
  std::string result;
  std::int64_t at = 0;
  std::optional<std::string> into;
  bool operator==(const Translation&) const = default;
};
json::Record to_json(const Translation& translation);

// Makes sure the table and its `into_lang` column exist on `db`.
Status table(SQLite::Database& db);

// Stores one translation (source and result as given, untrimmed) at `at` (Unix ms), then drops every
// row whose id is kKept or more below the newest. Nothing is stored, and nothing opened, when the
// source or the result is blank.
Status record(const std::filesystem::path& companion_dir, std::string_view source, std::string_view result,
              const std::optional<std::string>& into, std::int64_t at);

// The kListed newest entries, newest first.
Result<std::vector<Translation>> list(SQLite::Database& db);
Result<std::vector<Translation>> list(const std::filesystem::path& companion_dir);

// Deletes entry `id` (one that does not exist: nothing), or every entry when `id` is none.
Status remove(const std::filesystem::path& companion_dir, std::optional<std::int64_t> id);

}  // namespace quimbly::history::translations
