#include "history/reads.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/data_url.h"
#include "base/sqlite.h"
#include "base/utf8.h"
#include "history/database.h"

namespace quimbly::history {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRequiredColumns[] = {"question", "answer", "at", "time_note", "pet"};

Result<std::string> required_text(const SQLite::Statement& statement, int index) {
  SQLite::Column column = statement.getColumn(index);
  if (column.isNull()) return fail("Invalid column type Null at index: {}, name: {}", index, kRequiredColumns[index]);
  return column.getString();
}

// The stored JSON text of a column, kept as text (json::raw); none when the column is missing, NULL or
// not JSON. Only passed on to the pages: checking it costs a fraction of building a value from it, and a
// damaged text still never reaches a page.
std::optional<json::Value> stored_json(const SQLite::Statement& statement, int index) {
  if (statement.getColumnCount() <= index) return std::nullopt;
  const SQLite::Column column = statement.getColumn(index);
  if (column.isNull()) return std::nullopt;
  // Read in place: the text stays valid until the statement moves on, and the raw value makes its copy.
  const auto* text = static_cast<const char*>(column.getBlob());
  auto value = json::raw(std::string_view(text, column.getBytes()));
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<std::vector<Turn>> all_rows(SQLite::Statement& statement) {
  std::vector<Turn> turns;
  while (statement.executeStep()) {
    Turn turn = QUIMBLY_TRY(row(statement));
    turns.push_back(std::move(turn));
  }
  return turns;
}

// The stored "user" lines without the entries the user wrote: a line starting one drops it and the
// lines after it, up to the next entry the pet noted.
std::string without_user_entries(std::string_view user) {
  std::vector<std::string_view> kept;
  bool dropping = false;
  std::size_t start = 0;
  while (start <= user.size()) {
    std::size_t end = user.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = user.substr(start, last ? std::string_view::npos : end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("- （用户写的）")) {
      dropping = true;
    } else if (line.starts_with("- （你记的）")) {
      dropping = false;
      kept.push_back(line);
    } else if (!dropping) {
      kept.push_back(line);
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return out;
}

// The stored memory text refreshed from the current one, or none when nothing changes.
std::optional<std::string> refreshed(const std::string& stored_text, std::string_view current_text) {
  auto stored = json::parse(stored_text);
  auto current = json::parse(current_text);
  if (!stored || !current || !stored->is_object() || !current->is_object()) return std::nullopt;
  if (!stored->contains("profile") && current->contains("profile") && stored->contains("user") &&
      (*stored)["user"].is_string()) {
    (*stored)["user"] = without_user_entries((*stored)["user"].get_ref<const std::string&>());
  }
  for (const char* key : {"profile", "personality"}) {
    if (current->contains(key)) (*stored)[key] = (*current)[key];
  }
  std::string text = json::compact(*stored);
  if (text == stored_text) return std::nullopt;
  return text;
}

json::Value search_item(const Turn& turn) {
  return json::Value{{"answer", std::string(utf8::truncate(turn.answer, kSearchTextLimit))},
                     {"dateMs", turn.at},
                     {"pet", turn.pet},
                     {"question", std::string(utf8::truncate(turn.question, kSearchTextLimit))}};
}

constexpr const char* kWeekdays[] = {"星期一", "星期二", "星期三", "星期四", "星期五", "星期六", "星期日"};

// Monday = 0 of the local day holding `at_ms`.
int weekday(std::int64_t at_ms, std::int64_t utc_offset_seconds) {
  constexpr std::int64_t kDayMs = 86'400'000;
  std::int64_t local_ms = at_ms + utc_offset_seconds * 1000;
  std::int64_t days = local_ms / kDayMs - (local_ms % kDayMs < 0 ? 1 : 0);
  // 1970-01-01 was a Thursday (3).
  return static_cast<int>(((days + 3) % 7 + 7) % 7);
}

}  // namespace

json::Record to_json(const Turn& turn) {
  json::Record out;
  out["id"] = turn.id ? json::Record(*turn.id) : json::Record(nullptr);
  if (turn.thumbnail) out["thumbnail"] = *turn.thumbnail;
  if (turn.image_data) out["image_data"] = *turn.image_data;
  out["steps"] = turn.steps;
  out["sources"] = turn.sources;
  out["question"] = turn.question;
  out["answer"] = turn.answer;
  out["at"] = turn.at;
  out["timeNote"] = turn.time_note;
  out["pet"] = turn.pet;
  if (!turn.files.empty()) {
    json::Record files = json::Record::array();
    for (const auto& file : turn.files) files.push_back(attachments::to_json(file));
    out["files"] = std::move(files);
  }
  return out;
}

Result<Turn> row(const SQLite::Statement& statement) {
  return sqlite::guarded([&]() -> Result<Turn> {
    Turn turn;
    turn.question = QUIMBLY_TRY(required_text(statement, 0));
    turn.answer = QUIMBLY_TRY(required_text(statement, 1));
    {
      const SQLite::Column at = statement.getColumn(2);
      if (at.isNull()) return fail("Invalid column type Null at index: 2, name: at");
      turn.at = at.getInt64();
    }
    turn.time_note = QUIMBLY_TRY(required_text(statement, 3));
    turn.pet = QUIMBLY_TRY(required_text(statement, 4));
    const int columns = statement.getColumnCount();
    // Otherwise the defaults: no sources, no steps.
    if (auto stored = stored_json(statement, 5)) turn.sources = std::move(*stored);
    if (auto stored = stored_json(statement, 6)) turn.steps = std::move(*stored);
    if (columns > 7) {
      const SQLite::Column id = statement.getColumn(7);
      if (!id.isNull()) turn.id = id.getInt64();
    }
    if (columns > 8) {
      const SQLite::Column png = statement.getColumn(8);
      if (!png.isNull()) {
        turn.thumbnail = png_data_url(std::string_view(static_cast<const char*>(png.getBlob()), png.getBytes()));
      }
    }
    return turn;
  });
}

Status write_row(const SQLite::Statement& statement, json::Writer& out) {
  const int columns = statement.getColumnCount();
  // A statement without the required columns fails as `row` fails on it.
  if (columns < 5) return fail(row(statement).error());
  return sqlite::guarded([&]() -> Status {
    // One column object per value, asked for its bytes first: only an empty value needs its type too.
    auto text = [&](int index) -> std::optional<std::string_view> {
      const SQLite::Column column = statement.getColumn(index);
      const auto* bytes = static_cast<const char*>(column.getBlob());
      if (bytes == nullptr) return column.isNull() ? std::nullopt : std::optional<std::string_view>("");
      return std::string_view(bytes, static_cast<std::size_t>(column.getBytes()));
    };
    auto required = [&](int index) -> Result<std::string_view> {
      const auto value = text(index);
      if (!value) return fail("Invalid column type Null at index: {}, name: {}", index, kRequiredColumns[index]);
      return *value;
    };
    // The required columns first, in their order, as `row` checks them.
    const std::string_view question = QUIMBLY_TRY(required(0));
    const std::string_view answer = QUIMBLY_TRY(required(1));
    // A number is asked for its type only when it reads as 0, which NULL also reads as.
    std::int64_t at = 0;
    {
      const SQLite::Column column = statement.getColumn(2);
      at = column.getInt64();
      if (at == 0 && column.isNull()) return fail("Invalid column type Null at index: 2, name: at");
    }
    const std::string_view time_note = QUIMBLY_TRY(required(3));
    const std::string_view pet = QUIMBLY_TRY(required(4));

    out.json("{\"id\":");
    const std::optional<std::int64_t> id = [&]() -> std::optional<std::int64_t> {
      if (columns <= 7) return std::nullopt;
      const SQLite::Column column = statement.getColumn(7);
      const std::int64_t value = column.getInt64();
      if (value == 0 && column.isNull()) return std::nullopt;
      return value;
    }();
    if (id) out.integer(*id);
    else out.json("null");
    if (columns > 8) {
      if (const auto png = text(8)) {
        out.json(",\"thumbnail\":");
        out.base64_string(kPngDataUrlPrefix, *png);
      }
    }
    // Stored JSON goes out as it is once the reader accepts it; missing, NULL or damaged: the defaults.
    out.json(",\"steps\":");
    const auto steps = columns > 6 ? text(6) : std::nullopt;
    if (!steps || !out.checked(*steps)) out.json("null");
    out.json(",\"sources\":");
    const auto sources = columns > 5 ? text(5) : std::nullopt;
    if (!sources || !out.checked(*sources)) out.json("[]");
    out.json(",\"question\":");
    out.string(question);
    out.json(",\"answer\":");
    out.string(answer);
    out.json(",\"at\":");
    out.integer(at);
    out.json(",\"timeNote\":");
    out.string(time_note);
    out.json(",\"pet\":");
    out.string(pet);
    out.json("}");
    return ok();
  });
}

Result<std::vector<Turn>> list(const fs::path& companion_dir) {
  return with_kept(companion_dir, [&](SQLite::Database& db) -> Result<std::vector<Turn>> {
    SQLite::Statement query(db,
                            "SELECT question,answer,at,time_note,pet FROM turns JOIN sessions ON "
                            "sessions.id=turns.session ORDER BY turns.id DESC LIMIT 100");
    return all_rows(query);
  });
}

Result<std::pair<std::int64_t, std::string>> topic_and_note(const fs::path& companion_dir, std::int64_t turn_id) {
  return with_kept(companion_dir, [&](SQLite::Database& db) -> Result<std::pair<std::int64_t, std::string>> {
    Prepared query(db, "SELECT session,time_note FROM turns WHERE id=?");
    query->bind(1, turn_id);
    if (!query->executeStep()) return fail(std::string(sqlite::kNoRows));
    return std::pair{query->getColumn(0).getInt64(), query->getColumn(1).getString()};
  });
}

Result<std::string> keep_memory(SQLite::Database& db, std::int64_t turn_id, std::string_view current) {
  Prepared(db, "DELETE FROM memory_context WHERE (SELECT closed FROM sessions WHERE id=memory_context.session)=1")
      ->exec();
  Prepared keep(db, "INSERT OR IGNORE INTO memory_context SELECT session,? FROM turns WHERE id=?");
  sqlite::bind_text(*keep, 1, current);
  keep->bind(2, turn_id);
  keep->exec();
  std::string stored;
  {
    Prepared read(db,
                  "SELECT body FROM memory_context JOIN turns ON turns.session=memory_context.session "
                  "WHERE turns.id=?");
    read->bind(1, turn_id);
    if (!read->executeStep()) return fail(std::string(sqlite::kNoRows));
    stored = read->getColumn(0).getString();
  }
  if (auto text = refreshed(stored, current)) {
    Prepared update(db, "UPDATE memory_context SET body=? WHERE session=(SELECT session FROM turns WHERE id=?)");
    update->bind(1, *text);
    update->bind(2, turn_id);
    update->exec();
    stored = std::move(*text);
  }
  return stored;
}

Result<std::string> snapshot(const fs::path& companion_dir, std::int64_t turn_id, std::string_view current) {
  std::string stored;
  // Not synced: it is written while a chat turn is under way, whose end commits it synced. A loss of
  // power before that only has the topic take the memory text of its next turn.
  QUIMBLY_TRY(with_kept(companion_dir, [&](SQLite::Database& db) {
    return unsynced(db, [&] { return sqlite::deferred(db, [&]() -> Status {
      stored = QUIMBLY_TRY(keep_memory(db, turn_id, current));
      return ok();
    }); });
  }));
  return stored;
}

std::vector<std::string> search_words(std::string_view query) {
  std::vector<std::string> words;
  for (std::string_view word : utf8::words(query)) {
    if (words.size() == kSearchWords) break;
    std::string kept = utf8::without_controls(word);
    if (!kept.empty()) words.push_back(std::move(kept));
  }
  return words;
}

Result<json::Value> search(const fs::path& companion_dir, std::string_view query_text) {
  const std::vector<std::string> words = search_words(query_text);
  if (words.empty()) return json::Value::array();
  const bool indexed = std::ranges::all_of(words, [](std::string_view word) { return utf8::count(word) >= 3; });

  return with_kept(companion_dir, [&](SQLite::Database& db) -> Result<json::Value> {
    std::string parameter;
    const char* sql;
    if (indexed) {
      QUIMBLY_TRY(index_listed(db));
      parameter = sqlite::any_phrase(words);
      sql = "SELECT snippet(turn_search,0,'','','…',36),snippet(turn_search,1,'','','…',36),t.at,t.time_note,s.pet "
            "FROM turn_search JOIN turns t ON t.id=turn_search.rowid JOIN sessions s ON s.id=t.session "
            "WHERE turn_search MATCH ?1 ORDER BY rank,t.id DESC LIMIT 5";
    } else {
      parameter = sqlite::word_array(words);
      sql = "SELECT t.question,t.answer,t.at,t.time_note,s.pet FROM turns t JOIN sessions s ON s.id=t.session "
            "JOIN json_each(?1) k ON instr(t.question,k.value)>0 OR instr(t.answer,k.value)>0 "
            "GROUP BY t.id ORDER BY count(*) DESC,t.id DESC LIMIT 5";
    }
    SQLite::Statement query(db, sql);
    query.bind(1, parameter);
    json::Value items = json::Value::array();
    const std::vector<Turn> turns = QUIMBLY_TRY(all_rows(query));
    for (const Turn& turn : turns) items.push_back(search_item(turn));
    return items;
  });
}

std::string time_note(const clock::Clock& clock, std::int64_t now_ms, std::optional<std::int64_t> earlier_ms) {
  const std::int64_t offset = clock.utc_offset_seconds(now_ms);
  const std::string hours_minutes = clock::time_text(now_ms, offset);
  if (earlier_ms) {
    std::int64_t gap = 0;
    if (__builtin_sub_overflow(now_ms, *earlier_ms, &gap)) {
      gap = *earlier_ms < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    if (gap >= 600'000) {
      const std::int64_t minutes = gap / 60'000;
      std::string span = gap >= 86'400'000  ? fmt::format("{} 天", minutes / 1440)
                         : gap < 3'600'000 ? fmt::format("{} 分钟", minutes)
                                           : fmt::format("{} 小时", minutes / 60);
      return fmt::format("［现在 {}，{}。距上次说话 {}。］", hours_minutes, kWeekdays[weekday(now_ms, offset)], span);
    }
  }
  return fmt::format("［现在 {}。］", hours_minutes);
}

Result<std::optional<std::vector<Turn>>> review_due(const fs::path& companion_dir) {
  std::optional<std::vector<Turn>> due;
  // Five turns in six find none due: a plain read of the count tells them so without taking the write
  // lock. The count is read again under the lock before anything is marked.
  const bool may_be_due = QUIMBLY_TRY(with_kept(companion_dir, [&](SQLite::Database& db) -> Result<bool> {
    Prepared count(db, "SELECT count FROM answered_turns");
    if (!count->executeStep()) return fail(std::string(sqlite::kNoRows));
    const std::int64_t answered = count->getColumn(0).getInt64();
    return answered > 0 && answered % kReviewEvery == 0;
  }));
  if (!may_be_due) return due;
  // The mark is not synced: it is written right after a turn's synced end, and a loss of power that
  // takes it only leaves that review unmarked (the count has moved on by the next turn).
  QUIMBLY_TRY(with_kept(companion_dir, [&](SQLite::Database& db) {
    return unsynced(db, [&] { return sqlite::immediate(db, [&]() -> Status {
      // The count the triggers on `turns` keep (see history/database.h), not a count of every turn.
      Prepared count(db, "SELECT count FROM answered_turns");
      if (!count->executeStep()) return fail(std::string(sqlite::kNoRows));
      const std::int64_t answered = count->getColumn(0).getInt64();
      if (answered <= 0 || answered % kReviewEvery != 0) return ok();
      Prepared mark(db, "INSERT OR IGNORE INTO memory_reviews VALUES(?,?)");
      mark->bind(1, "shared");
      mark->bind(2, answered);
      if (mark->exec() == 0) return ok();
      Prepared query(db,
                     "SELECT question,answer,at,time_note,pet FROM turns JOIN sessions ON "
                     "sessions.id=turns.session WHERE answer<>'' ORDER BY turns.id DESC LIMIT 6");
      std::vector<Turn> turns = QUIMBLY_TRY(all_rows(*query));
      std::ranges::reverse(turns);
      due = std::move(turns);
      return ok();
    }); });
  }));
  return due;
}

}  // namespace quimbly::history
