// Writing conversation turns into the history database: a chat turn begins (its topic is chosen,
// opened or reused, its row written and the topic's earlier turns handed back for the brain), its
// attached files and the web addresses it used are recorded, and it is finished with the answer, the
// brain's steps and its sources. A scheduled task run writes its turn inside the planner's own
// transaction.
//
// Each operation except `begin_scheduled_tx` works on its thread's kept connection (history::with_kept) in one
// transaction, rolled back on any error; errors are SQLite's texts unchanged, or sqlite::kNoRows where
// said. Each commit is whole: a turn that is being finished again and again while its answer streams in
// holds one complete state at any moment, also when the process is killed. A chat turn's start and its
// files are committed without waiting for the disk (history::unsynced), as is its memory text
// (kept with the start, or history::snapshot): a killed program keeps them all the same, and the turn's end, which is committed
// synced, makes them safe from a loss of power with it. Every value reaches SQL as a
// bound parameter. Thread-safe: nothing is shared between threads.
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
#include "chat_images/chat_images.h"
#include "history/reads.h"

namespace quimbly::history {

// A topic whose open or newest turn began at most this long ago is continued by an automatic choice.
inline constexpr std::int64_t kRecentTopicMs = 1'800'000;
// Most web addresses handed back by `urls`.
inline constexpr std::int64_t kUrlLimit = 500;

// Which topic a chat turn goes to.
struct TopicChoice {
  enum class Kind {
    automatic,  // the open topic when it is this pet's and recent, else a new one
    fresh,      // always a new topic
    given,      // topic `id`, reopened when closed
  };
  Kind kind = Kind::automatic;
  std::int64_t id = 0;

  static TopicChoice automatic() { return {}; }
  static TopicChoice fresh() { return {Kind::fresh, 0}; }
  static TopicChoice given(std::int64_t topic) { return {Kind::given, topic}; }
};

struct BegunTurn {
  std::int64_t id = 0;
  std::vector<Turn> earlier;  // the topic's turns before this one, oldest first
  std::int64_t topic = 0;
  std::string time_note;              // as stored with the turn
  std::optional<std::string> memory;  // the memory text the topic works with, when `memory` was given
};

// Begins a chat turn of pet `pet` at `now_ms`, under "BEGIN IMMEDIATE":
//  - file texts under an id above every turn's are removed (a deleted turn's go with it);
//  - the topic is chosen: automatic continues the newest open topic when it is the same pet's and its
//    last use lies at most kRecentTopicMs back; otherwise, and for a fresh choice, every open topic is
//    closed and a new one made; a given topic is reopened (and every other open topic closed) when it
//    exists, is `pet`'s and is not deleted, else the error is sqlite::kNoRows and nothing is written;
//  - the topic's earlier turns are read (see `earlier_turns`), its last use set to `now_ms`;
//  - the turn is written with the id rule (1 + the larger of the highest turn id and the highest id of a
//    deleted topic, so ids are never reused), the question, `now_ms` and the time note from `now_ms`
//    and the latest turn start of all topics; `picture`, when given, is stored with it
//    (`chat_images::Picture::save`);
//  - with `memory` (the current memory text), the memory text the topic works with is kept as
//    `snapshot` keeps it, in the same commit.
// Returns the new turn id, the earlier turns, the topic, the time note and the kept memory text.
Result<BegunTurn> begin_topic_turn(const std::filesystem::path& companion_dir, const clock::Clock& clock,
                                   std::string_view pet, std::string_view question, std::int64_t now_ms,
                                   TopicChoice choice, const chat_images::Picture* picture,
                                   std::optional<std::string_view> memory = std::nullopt);

// The turns of topic `topic` on the open connection `db`, oldest first, without ids, steps or sources,
// each with its attached files in attachment order and, for the newest turns that have a picture
// (`chat_images::recent`), the picture in standard Base64 as "image_data". Error: SQLite's text.
Result<std::vector<Turn>> earlier_turns(SQLite::Database& db, std::int64_t topic, bool new_turn_has_picture);

// Finishes turn `turn_id` with `answer`; steps are stored when they are a JSON array (an empty one
// too), sources when they are a non-empty JSON array, both as compact JSON text. Error: sqlite::kNoRows
// when the turn no longer exists (nothing is written).
Status finish_with_tools(const std::filesystem::path& companion_dir, std::int64_t turn_id, std::string_view answer,
                         const std::optional<json::Value>& sources, const std::optional<json::Value>& steps);

// The same, in one transaction with rewriting the turn's question to `question` when one is given (the
// pet's questions and the user's answers added to it): both are stored or neither is.
Status finish_turn(const std::filesystem::path& companion_dir, std::int64_t turn_id,
                   const std::optional<std::string>& question, std::string_view answer,
                   const std::optional<json::Value>& sources, const std::optional<json::Value>& steps);

// Writes a scheduled run's turn inside the caller's open "BEGIN IMMEDIATE" transaction on `tx`: the
// origin topic when it exists, is `pet`'s and not deleted (its last use moves forward, its state stays),
// else a new closed topic of `pet`; the time note is the short form. Returns (turn id, topic id).
Result<std::pair<std::int64_t, std::int64_t>> begin_scheduled_tx(SQLite::Database& tx, const clock::Clock& clock,
                                                                 std::string_view pet, std::string_view question,
                                                                 std::int64_t now_ms,
                                                                 std::optional<std::int64_t> origin_topic);

// Records the attached files of turn `turn_id` in the given order; a file with the name of one already
// recorded for the turn replaces it. The first failure rolls everything back.
Status save_files(const std::filesystem::path& companion_dir, std::int64_t turn_id,
                  const std::vector<attachments::AttachedFile>& files);

// Records web addresses used by turn `turn_id`'s topic; an address already recorded for the topic is
// skipped, a turn that does not exist records nothing.
Status save_urls(const std::filesystem::path& companion_dir, std::int64_t turn_id, const std::vector<std::string>& urls);

// The web addresses recorded for turn `turn_id`'s topic, newest first, at most kUrlLimit.
Result<std::vector<std::string>> urls(const std::filesystem::path& companion_dir, std::int64_t turn_id);

}  // namespace quimbly::history
