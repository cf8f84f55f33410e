// Opening SQLite databases the way every store of the program does, over SQLiteCpp.
//
// Connections are opened per operation and not shared between threads. Errors become the texts that
// SQLite gives (SQLiteCpp's exception messages); nothing here throws.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/result.h"

namespace quimbly::sqlite {

struct Options {
  std::chrono::milliseconds busy_timeout{3000};
  bool write_ahead_log = true;  // journal_mode=WAL
};

// Opens (creating when missing) the database at `path` with the busy timeout and journal mode of
// `options`. Error: SQLite's text.
Result<SQLite::Database> open(const std::filesystem::path& path, const Options& options);

// The error of an operation that needed a row and found none (a missing, deleted or foreign record).
// SQLite itself has no such error; every store reports this same text so callers can tell it apart.
inline constexpr std::string_view kNoRows = "Query returned no rows";

// Binds `text` to parameter `index` (1-based) as a TEXT value, bytes as they are (a NUL included), copied
// so the text need not outlive the call. SQLiteCpp binds a pointer with a length as a BLOB, which a
// comparison with a text never matches, so every text goes through here. Throws SQLite::Exception
// (SQLite's text) like SQLiteCpp's own binds, for use inside `guarded` and the transactions below.
void bind_text(SQLite::Statement& statement, int index, std::string_view text);

// Runs `body` inside "BEGIN IMMEDIATE" (the write lock is taken before the first read, so a
// read-modify-write cannot interleave with another writer). Commits when `body` succeeds, rolls back
// when it fails or throws; an SQLiteCpp exception thrown by `body` becomes its error text.
Status immediate(SQLite::Database& db, const std::function<Status()>& body);

// The same inside "BEGIN DEFERRED": the write lock is taken at the first write, for sequences whose
// writes do not depend on what they read.
Status deferred(SQLite::Database& db, const std::function<Status()>& body);

// ---- Searching by words --------------------------------------------------------------------------

// A full-text query (FTS5 MATCH) that any of `words` satisfies: each word one phrase in double quotes
// with every double quote inside doubled, joined with " OR ", so that no word is read as query syntax
// (AND, NEAR(, *, a column filter). A NUL inside a word is left out. The words must not be empty.
std::string any_phrase(std::span<const std::string> words);

// The words as one compact JSON array of strings (["a","b"]), bound as a single parameter and
// walked with json_each(?), so that each word reaches SQL as a value, never as SQL text.
std::string word_array(std::span<const std::string> words);

// Runs `body`, turning an SQLiteCpp or standard exception into an error text.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& error) {
    return fail(std::string(error.what()));
  }
}

}  // namespace quimbly::sqlite
