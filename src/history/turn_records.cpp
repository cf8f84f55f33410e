/*
 * Turns are stored in two stages: `begin_topic_turn` picks the topic and writes a row without an
 * answer, then `finish_turn` fills in answer, steps and sources under the id that came back.
 * `save_files` and `save_urls` hang their rows on that same id, so they belong after the start.
 * Scheduled runs take `begin_scheduled_tx` instead, which shares `insert_turn` but neither closes
 * nor reopens a topic. In `sessions.closed`, 0 is open, 1 closed and 2 deleted. Inside the
 * callbacks an error return is what undoes the writes made so far.
 */
#include "history/turn_records.h"

#include <map>

#include "base/sqlite.h"
#include "history/database.h"

namespace quimbly::history {
namespace {

namespace fs = std::filesystem;

using sqlite::bind_text;

// Inserts a turn with the id rule and returns its id.
std::int64_t insert_turn(SQLite::Database& db, std::int64_t topic, std::string_view question, std::int64_t at,
                         const std::string& time_note) {
  // The id has no placeholder, so parameter 1 is the session. Both inner coalesce calls matter:
  // SQLite's two-argument max gives NULL as soon as one side is NULL. With highest turn 7 and
  // `last_id` 9 the new id is 10; with both tables empty it is 1.
  Prepared insert(db,
                  "INSERT INTO turns(id,session,question,at,time_note) VALUES((SELECT max(coalesce((SELECT "
                  "max(id) FROM turns),0),coalesce((SELECT last_id FROM deleted_turn_limit),0))+1),?,?,?,?)");
  insert->bind(1, topic);
  bind_text(*insert, 2, question);
  insert->bind(3, at);
  bind_text(*insert, 4, time_note);
  insert->exec();
  return db.getLastInsertRowid();
}

// Chooses, opens or reopens the topic of a chat turn; sqlite::kNoRows for a given topic that cannot be
// continued.
Result<std::int64_t> choose_topic(SQLite::Database& db, std::string_view pet, std::int64_t now_ms, TopicChoice choice) {
  if (choice.kind == TopicChoice::Kind::given) {
    // The update is also the check: no changed row means the topic is missing, another pet's or
    // deleted. It runs before the other topics are closed, so a refused choice has changed
    // nothing.
    Prepared reopen(db, "UPDATE sessions SET closed=0 WHERE id=? AND pet=? AND closed<>2");
    reopen->bind(1, choice.id);
    bind_text(*reopen, 2, pet);
    if (reopen->exec() == 0) return fail(std::string(sqlite::kNoRows));
    Prepared close_others(db, "UPDATE sessions SET closed=1 WHERE closed=0 AND id<>?");
    close_others->bind(1, choice.id);
    close_others->exec();
    return choice.id;
  }
  if (choice.kind == TopicChoice::Kind::automatic) {
    Prepared open_topic(db, "SELECT id,last_at,pet FROM sessions WHERE closed=0 ORDER BY id DESC LIMIT 1");
    if (open_topic->executeStep()) {
      const std::int64_t last_at = open_topic->getColumn(1).getInt64();
      std::int64_t since = 0;
      // An overflowing difference counts as not recent. A `last_at` later than `now_ms` gives a
      // negative `since`, which passes the limit, so a clock set back still continues the topic.
      // With `last_at` 1,000,000, a turn at 2,800,000 continues and one at 2,800,001 starts a new
      // topic.
      const bool overflow = __builtin_sub_overflow(now_ms, last_at, &since);
      if (open_topic->getColumn(2).getString() == pet && !overflow && since <= kRecentTopicMs) {
        return open_topic->getColumn(0).getInt64();
      }
    }
  }
  // Reached for a fresh choice and for an automatic one that found nothing to continue. Open
  // topics of other pets are closed too, while deleted ones keep their 2. The insert below leaves
  // `closed` to the column's default.
  Prepared(db, "UPDATE sessions SET closed=1 WHERE closed=0")->exec();
  Prepared create(db, "INSERT INTO sessions(pet,last_at) VALUES(?,?)");
  bind_text(*create, 1, pet);
  create->bind(2, now_ms);
  create->exec();
  return db.getLastInsertRowid();
}

}  // namespace

// The turns come from one query and their ids from a second, paired by position; pictures and
// files are then attached by id.
Result<std::vector<Turn>> earlier_turns(SQLite::Database& db, std::int64_t topic, bool new_turn_has_picture) {
  return sqlite::guarded([&]() -> Result<std::vector<Turn>> {
    Prepared query(db,
                   "SELECT question,answer,at,time_note,s.pet FROM turns JOIN sessions s ON "
                   "s.id=turns.session WHERE session=? ORDER BY turns.id");
    query->bind(1, topic);
    std::vector<Turn> turns;
    while (query->executeStep()) {
      Turn turn = QUIMBLY_TRY(row(*query));
      turns.push_back(std::move(turn));
    }
    if (turns.empty()) return turns;

    // Has to keep the same filter and order as the first query: the n-th id is taken for the n-th
    // turn, and a difference would give turns each other's files and pictures.
    Prepared ids(db, "SELECT id FROM turns WHERE session=? ORDER BY id");
    ids->bind(1, topic);
    const std::map<std::int64_t, std::string> pictures = QUIMBLY_TRY(chat_images::recent(db, topic, new_turn_has_picture));
    Prepared files(db, "SELECT name,text FROM turn_files WHERE turn=? ORDER BY rowid");
    for (Turn& turn : turns) {
      if (!ids->executeStep()) break;  // a turn the first read saw is gone: only in another transaction
      const std::int64_t id = ids->getColumn(0).getInt64();
      if (auto found = pictures.find(id); found != pictures.end()) turn.image_data = found->second;
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
      // comes before the new id.
      files->reset();
      files->bind(1, id);
      while (files->executeStep()) {
        turn.files.push_back({files->getColumn(0).getString(), files->getColumn(1).getString()});
      }
    }
    return turns;
  });
}

// `begun` is filled inside the transaction but handed out only after it succeeded; on an error
// QUIMBLY_TRY returns first and the partly filled value is dropped.
Result<BegunTurn> begin_topic_turn(const fs::path& companion_dir, const clock::Clock& clock, std::string_view pet,
                                   std::string_view question, std::int64_t now_ms, TopicChoice choice,
                                   const chat_images::Picture* picture, std::optional<std::string_view> memory) {
  BegunTurn begun;
  // Not synced: the turn's end is (see `finish_turn`), and with it this commit.
  QUIMBLY_TRY(with_kept(companion_dir, [&](SQLite::Database& db) {
    return unsynced(db, [&] {
      // Immediate because this transaction reads before it inserts the turn. Taking the write lock
      // at the start keeps the highest id, the open topic and the latest start from changing in
      // between, and avoids a read transaction that cannot be upgraded to a writing one.
      return sqlite::immediate(db, [&]() -> Status {
        // File texts under an id no turn has had yet would become the new turn's. (Those of deleted
        // turns go with them.)
        Prepared(db, "DELETE FROM turn_files WHERE turn>(SELECT coalesce(max(id),0) FROM turns)")->exec();
        const std::int64_t topic = QUIMBLY_TRY(choose_topic(db, pet, now_ms, choice));
        // Read before `insert_turn`, or the new question would appear among its own earlier turns.
        begun.earlier = QUIMBLY_TRY(earlier_turns(db, topic, picture != nullptr));

        Prepared touch(db, "UPDATE sessions SET last_at=? WHERE id=?");
        touch->bind(1, now_ms);
        touch->bind(2, topic);
        touch->exec();

        std::optional<std::int64_t> earlier;
        {
          // Also ahead of the insert, otherwise the latest start would be this turn's own. An
          // aggregate over an empty table still gives one row, holding NULL, hence the null check
          // besides `executeStep`.
          Prepared latest(db, "SELECT max(at) FROM turns");
          if (latest->executeStep() && !latest->getColumn(0).isNull()) earlier = latest->getColumn(0).getInt64();
        }
        begun.topic = topic;
        begun.time_note = time_note(clock, now_ms, earlier);
        begun.id = insert_turn(db, topic, question, now_ms, begun.time_note);
        // Picture and memory are stored under the new turn's id, so they follow the insert; if
        // either fails, the turn goes with them.
        if (picture) QUIMBLY_TRY(picture->save(db, begun.id));
        if (memory) begun.memory = QUIMBLY_TRY(keep_memory(db, begun.id, *memory));
        return ok();
      });
    });
  }));
  return begun;
}

// Passes no question, so the stored one stays as it is.
Status finish_with_tools(const fs::path& companion_dir, std::int64_t turn_id, std::string_view answer,
                         const std::optional<json::Value>& sources, const std::optional<json::Value>& steps) {
  return finish_turn(companion_dir, turn_id, std::nullopt, answer, sources, steps);
}

Status finish_turn(const fs::path& companion_dir, std::int64_t turn_id, const std::optional<std::string>& question,
                   std::string_view answer, const std::optional<json::Value>& sources,
                   const std::optional<json::Value>& steps) {
  return with_kept(companion_dir, [&](SQLite::Database& db) {
    return sqlite::deferred(db, [&]() -> Status {
      if (question) {
        Prepared rewrite(db, "UPDATE turns SET question=? WHERE id=?");
        bind_text(*rewrite, 1, *question);
        rewrite->bind(2, turn_id);
        // SQLite counts the rows an UPDATE matched, even if the value stays the same. Zero
        // therefore means the turn is gone, and finishing twice with equal text is no error.
        if (rewrite->exec() == 0) return fail(std::string(sqlite::kNoRows));
      }
      Prepared update(db, "UPDATE turns SET answer=? WHERE id=?");
      bind_text(*update, 1, answer);
      update->bind(2, turn_id);
      if (update->exec() == 0) return fail(std::string(sqlite::kNoRows));
      // Absent or non-array steps leave an earlier stored row alone; an empty array overwrites it.
      if (steps && steps->is_array()) {
        Prepared store(db, "INSERT OR REPLACE INTO turn_steps VALUES(?,?)");
        store->bind(1, turn_id);
        store->bind(2, json::compact(*steps));
        store->exec();
      }
      // Unlike steps, an empty array is skipped here, so sources stored by an earlier finish of
      // this turn remain.
      if (sources && sources->is_array() && !sources->empty()) {
        Prepared store(db, "INSERT OR REPLACE INTO turn_sources VALUES(?,?)");
        store->bind(1, turn_id);
        store->bind(2, json::compact(*sources));
        store->exec();
      }
      // Uses the same connection before the commit, so its writes stand or fall with the answer.
      index_listed_now(db, kIndexBatch);
      return ok();
    });
  });
}

Result<std::pair<std::int64_t, std::int64_t>> begin_scheduled_tx(SQLite::Database& tx, const clock::Clock& clock,
                                                                 std::string_view pet, std::string_view question,
                                                                 std::int64_t now_ms,
                                                                 std::optional<std::int64_t> origin_topic) {
  return sqlite::guarded([&]() -> Result<std::pair<std::int64_t, std::int64_t>> {
    SQLite::Statement find(tx, "SELECT id FROM sessions WHERE id=? AND pet=? AND closed<>2");
    if (origin_topic) {
      find.bind(1, *origin_topic);
    } else {
      // `id=NULL` is never true in SQL, so a run without an origin topic finds no row and takes
      // the branch that makes a new one.
      find.bind(1);  // SQL NULL
    }
    bind_text(find, 2, pet);
    std::int64_t topic = 0;
    if (find.executeStep()) {
      topic = find.getColumn(0).getInt64();
      // The larger time wins, so a late run cannot move the topic back: `last_at` 5000 with
      // `now_ms` 4000 stays 5000.
      SQLite::Statement touch(tx, "UPDATE sessions SET last_at=max(last_at,?) WHERE id=?");
      touch.bind(1, now_ms);
      touch.bind(2, topic);
      touch.exec();
    } else {
      // Created closed, so an automatic choice of a later chat turn does not pick it up, and the
      // topic open now stays open.
      SQLite::Statement create(tx, "INSERT INTO sessions(pet,last_at,closed) VALUES(?,?,1)");
      bind_text(create, 1, pet);
      create.bind(2, now_ms);
      create.exec();
      // Must be read before `insert_turn`, whose own insert changes the connection's last row id.
      topic = tx.getLastInsertRowid();
    }
    const std::int64_t turn = insert_turn(tx, topic, question, now_ms, time_note(clock, now_ms, std::nullopt));
    return std::pair{turn, topic};
  });
}

Status save_files(const fs::path& companion_dir, std::int64_t turn_id, const std::vector<attachments::AttachedFile>& files) {
  // Not synced, like the turn's start: the turn's end commits them synced.
  return with_kept(companion_dir, [&](SQLite::Database& db) {
    return unsynced(db, [&] {
      return sqlite::deferred(db, [&]() -> Status {
        // Replacing deletes the old row and inserts a new one, so a file sent again under the same
        // name can move behind the turn's other files, which are read by rowid.
        Prepared insert(db, "INSERT OR REPLACE INTO turn_files(turn,name,text) VALUES(?,?,?)");
        for (const auto& file : files) {
          insert->reset();
          insert->bind(1, turn_id);
          bind_text(*insert, 2, file.name);
          bind_text(*insert, 3, file.text);
          insert->exec();
        }
        return ok();
      });
    });
  });
}

Status save_urls(const fs::path& companion_dir, std::int64_t turn_id, const std::vector<std::string>& addresses) {
  return with_kept(companion_dir, [&](SQLite::Database& db) {
    return sqlite::deferred(db, [&]() -> Status {
      // The topic is looked up by the insert itself: a missing turn selects no row and so inserts
      // none. The numbered parameters are bound by number, not by their place in the text.
      SQLite::Statement insert(db, "INSERT OR IGNORE INTO search_urls SELECT session,?2 FROM turns WHERE id=?1");
      for (const auto& address : addresses) {
        insert.reset();
        insert.bind(1, turn_id);
        bind_text(insert, 2, address);
        insert.exec();
      }
      return ok();
    });
  });
}

Result<std::vector<std::string>> urls(const fs::path& companion_dir, std::int64_t turn_id) {
  return with_kept(companion_dir, [&](SQLite::Database& db) -> Result<std::vector<std::string>> {
    // For a missing turn the inner select is NULL and nothing matches, giving an empty list.
    // Addresses skipped as duplicates keep their first rowid, so using one again does not make it
    // newer. The 500 repeats `kUrlLimit`; change both together.
    Prepared query(db,
                   "SELECT url FROM search_urls WHERE session=(SELECT session FROM turns WHERE id=?) "
                   "ORDER BY rowid DESC LIMIT 500");
    query->bind(1, turn_id);
    std::vector<std::string> out;
    while (query->executeStep()) out.push_back(query->getColumn(0).getString());
    return out;
  });
}

}  // namespace quimbly::history
