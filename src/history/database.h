// The history database `history.sqlite3` in the companion directory: every conversation with the pets
// (topics, turns, what was attached to them, the brain's steps and sources, the memory text a topic
// works with, memory-review marks) and a full-text index of questions and answers.
//
// Every operation of this module works on its thread's kept connection (`with_kept`), so a connection
// belongs to one thread and a chat turn's several operations open the file once, not once each. The
// running companion also holds one idle connection (`keep_open`) for its whole life, which keeps the
// write-ahead log and its index between the operations. Several connections (the chat turn, scheduled
// runs, the brain's host calls, the pages' commands) may use the file at once: readers run beside one
// writer (write-ahead log) and a second writer waits up to 3 seconds (busy timeout).
//
// The schema (names of tables, columns, indexes and triggers are the file's format):
//   sessions(id, pet, last_at, closed)      a topic; closed: 0 open, 1 closed, 2 deleted (kept, final)
//   turns(id, session, question, answer, at, time_note)
//   deleted_turn_limit(singleton=1, last_id) highest turn id that ever belonged to a deleted topic
//   turn_thumbnails(turn, png), turn_images(turn, png)      the picture of a turn
//   turn_steps(turn, data), turn_sources(turn, data)        compact JSON arrays
//   search_urls(session, url)               web addresses used in a topic, rowid = order
//   memory_context(session, body)           the memory text a topic works with
//   turn_files(turn, name, text)            attached files, rowid = order
//   memory_reviews(pet, total)              reviews already scheduled ("shared", answered-turn count)
//   answered_turns(singleton=1, count)      how many turns have an answer, kept by triggers on `turns`
//   turn_search                             FTS5 (question, answer), trigram, rowid = turn id
//   unindexed_turns(turn)                   turns written or changed since the index's last batch
//   index by_pet on sessions(pet,id), by_session on turns(session,id), by_at on turns(at),
//   open_topics on sessions(id) where closed=0
// Every value of a text column is stored as TEXT (`user_version` 1 marks a file that holds no other).
// Triggers drop a deleted turn's pictures and files, list every turn inserted or whose question or
// answer changes in `unindexed_turns`, and keep `answered_turns`, all in the transaction that changes the
// turn (`user_version` 2 marks a file that keeps the count). `turn_search` takes the listed turns in
// batches (`index_listed`; `user_version` 4 marks a file whose triggers only list). No foreign keys. Invariants every writer
// keeps: turn ids are never reused, at most one topic is open over all pets, a deleted topic keeps its
// row and has no turns.
//
// The same file also holds tables of other owners, which create them themselves: `daily_search` (the
// web-search quota) and `translations` (the translation history).
//
// Errors of every operation are SQLite's texts, unchanged; callers choose the message for the user.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/result.h"
#include "base/sqlite.h"

namespace quimbly::history {

inline constexpr std::string_view kFileName = "history.sqlite3";

// The page cache of each connection, in KiB (SQLite's default is 2 MiB). Listing the topics of a history
// of 100,000 turns reads a little more than 2 MiB of pages: with the default cache every list read them
// all again from the file, and a search after it took eight times as long as on a fresh connection.
// Only what is read is held, so a short history costs no more.
inline constexpr int kPageCacheKiB = 8192;

// Opens (creating when missing) `history.sqlite3` in `companion_dir` with a 3-second busy timeout in
// write-ahead-log mode and a page cache of kPageCacheKiB, and makes sure the whole schema exists. A file
// whose schema is already complete and whose `user_version` is at least 1 is only checked; otherwise the
// missing tables, indexes and triggers are created, a `turns` table of an older file gets its `time_note`
// column (existing turns: the empty note), every BLOB value of a text column becomes the text of the same
// bytes and `user_version` is raised to 1; a file below 2 gets the index of questions brought up to the
// stored questions (and turns it lacks added), its `update_turn` made again to follow them, its answered
// turns counted into `answered_turns`, file texts of turns that are gone dropped and `user_version` 2; a file
// below 4 gets the triggers that list a turn for the index's next batch and `user_version` 4; all in
// one "BEGIN IMMEDIATE" transaction, so that two first opens of an old file cannot both change it and nothing
// is left half made. Nothing else is repaired or recreated. Error: SQLite's text.
Result<SQLite::Database> open(const std::filesystem::path& companion_dir);

// An idle connection to the file, for its owner to hold while operations come and go; none when the file
// cannot be opened (every operation then reports that itself). While it is held, an operation's
// connection is never the file's last one, and closing it is only a close: the last connection would
// copy the log into the file, sync both and delete the log and its index, which the next operation then
// makes again (several milliseconds on a disk, for a read too). Committed changes stay in the log until
// SQLite's own limit on its size moves them into the file, or until this connection is closed. Opening
// it also indexes the turns an earlier run left listed in `unindexed_turns` (`index_listed`).
std::optional<SQLite::Database> keep_open(const std::filesystem::path& companion_dir);

// How many listed turns a turn's end lets wait before it indexes them (`index_listed_now`).
inline constexpr int kIndexBatch = 32;

// Adds the turns listed in `unindexed_turns` (written, answered or rewritten since the last batch) to the
// full-text index `turn_search` and empties the list, inside the caller's write transaction on `db`; does
// nothing while fewer than `at_least` are listed. Throws SQLite::Exception.
void index_listed_now(SQLite::Database& db, int at_least);

// The same in a write transaction of its own, when any turn is listed: what `search` runs before it reads
// the index. Error: SQLite's text.
Status index_listed(SQLite::Database& db);

// This thread's connection to the file in `companion_dir`, opened with `open` (so the schema is checked
// once per connection) and kept for the thread's next operations while it is still usable: the same
// folder, the file at its path still the file it has open (the same device and inode; a file
// replaced, moved away or removed is not), and no transaction left open. Otherwise the old connection
// is closed and a new one opened; SQLite sees that the old one's file has moved and then leaves the log
// and index at the path, which may be the new file's, alone. Closed when the thread ends. Error:
// SQLite's text.
Result<SQLite::Database*> kept_connection(const std::filesystem::path& companion_dir);

// A statement of `sql` on `db`, reset and without bindings when it is let go. On this thread's kept
// connection the statement is prepared once and kept with the connection (keyed by the address of
// `sql`, which must be a text that lives as long as the program, such as a literal); on any other
// connection it is prepared for this use only. One `sql` is held by one Prepared at a time on a thread
// (a second would reset the first). Throws SQLite::Exception like SQLiteCpp's own statements, for use
// inside `with_kept` and the transactions of base/sqlite.
class Prepared {
 public:
  Prepared(SQLite::Database& db, const char* sql);
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared();

  SQLite::Statement& operator*() { return *statement_; }
  SQLite::Statement* operator->() { return statement_; }

 private:
  std::unique_ptr<SQLite::Statement> own_;  // set when `db` is not the kept connection
  SQLite::Statement* statement_ = nullptr;
};

// Runs `body` (a transaction on `db`) with its commit written to the log but not synced to the disk
// (synchronous=NORMAL), then puts the connection's setting back. A crash of the program keeps such a
// commit; a loss of power may take it, until a synced commit on the same file follows: syncing the log
// syncs every commit before it too. For the steps of a chat turn whose end is committed synced.
template <class Body>
auto unsynced(SQLite::Database& db, Body&& body) -> decltype(body()) {
  return sqlite::guarded([&]() -> decltype(body()) {
    int level = 2;
    {
      Prepared before(db, "PRAGMA synchronous");
      if (before->executeStep()) level = before->getColumn(0).getInt();
    }
    if (level <= 1) return body();
    Prepared(db, "PRAGMA synchronous=NORMAL")->exec();
    struct Restore {
      SQLite::Database& db;
      int level;
      ~Restore() {
        try {
          Prepared(db, level == 3 ? "PRAGMA synchronous=EXTRA" : "PRAGMA synchronous=FULL")->exec();
        } catch (const SQLite::Exception&) {
          // Only a connection that can no longer run anything fails here; its next use reports that.
        }
      }
    } restore{db, level};
    return body();
  });
}

// Closes this thread's kept connection, if any (see `kept_connection`); the next operation opens afresh.
void drop_kept_connection();

// Runs `work(db)` on this thread's kept connection; an error (or an exception, which becomes its text)
// drops the connection, so that nothing a failure left behind is reused.
template <class Work>
auto with_kept(const std::filesystem::path& companion_dir, Work&& work)
    -> decltype(work(std::declval<SQLite::Database&>())) {
  SQLite::Database* db = QUIMBLY_TRY(kept_connection(companion_dir));
  auto answer = sqlite::guarded([&] { return work(*db); });
  if (!answer) drop_kept_connection();
  return answer;
}

// Closes every open topic of every pet: "UPDATE sessions SET closed=1 WHERE closed=0". The next chat
// turn opens a fresh topic. Error: SQLite's text.
Status close(const std::filesystem::path& companion_dir);

}  // namespace quimbly::history
