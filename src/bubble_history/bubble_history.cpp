/*
 * Serves pages of a pet's question-and-answer turns from the history database. The page function
 * settles the pet and the topic, reads matching rows newest first and turns them round into
 * oldest-first JSON. No cursor is kept here between calls: the caller passes the "before" of one
 * page back to get the next older one.
 */
#include "bubble_history/bubble_history.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "chat/chat.h"
#include "companion/folder/folder.h"
#include "core/state.h"
#include "history/database.h"
#include "locale/locale.h"
#include "topics/topics.h"

namespace quimbly::bubble_history {
namespace {


// One row more than the page is read to learn whether older turns exist. White space is the ASCII
// spaces, tabs and line breaks: SQLite's trim() alone strips only spaces, so a question of a line break
// would count as asked.
constexpr const char* kPage =
    "SELECT t.id,t.question,t.answer FROM turns t JOIN sessions s ON s.id=t.session "
    "WHERE t.session=?1 AND s.pet=?2 AND s.closed<>2 AND t.id<?3 "
    "AND trim(t.question,?5)<>'' AND trim(t.answer,?5)<>'' "
    "ORDER BY t.id DESC LIMIT ?4";
constexpr std::string_view kBlank = " \t\n\v\f\r";

struct Row {
  std::int64_t id;
  std::string question;
  std::string answer;
};

Result<std::vector<Row>> newest_rows(const std::filesystem::path& companion_dir, std::optional<std::int64_t> topic,
                                     const std::string& pet, std::int64_t before, std::int64_t limit) {
  SQLite::Database db = QUIMBLY_TRY(history::open(companion_dir));
  return sqlite::guarded([&]() -> Result<std::vector<Row>> {
    SQLite::Statement query(db, kPage);
    // An empty topic binds NULL, and a comparison with NULL matches no row, so the result is an
    // empty list and not an error.
    if (topic) query.bind(1, *topic);
    else query.bind(1);
    sqlite::bind_text(query, 2, pet);
    query.bind(3, before);
    query.bind(4, limit);
    sqlite::bind_text(query, 5, kBlank);
    std::vector<Row> rows;
    while (query.executeStep()) {
      rows.push_back({query.getColumn(0).getInt64(), query.getColumn(1).getString(), query.getColumn(2).getString()});
    }
    return rows;
  });
}

json::Record number_or_null(std::optional<std::int64_t> value) {
  return value ? json::Record(*value) : json::Record(nullptr);
}

Result<json::Record> bubble_history_page(const State& state, const companion::Folder& folder, const clock::Clock& clock,
                                         std::optional<std::int64_t> topic, std::optional<std::int64_t> before) {
  const chat::ActivePet pet = QUIMBLY_TRY(chat::pet(state));
  if (!topic) {
    auto current = topics::current(folder.dir(), pet.id, chat::now(clock));
    if (!current) return fail(locale::t("host.topicsRead"));
    // A successful read may still hold no topic; `topic` then stays empty and the page comes out
    // without turns.
    topic = *current;
  }
  const std::int64_t size = before ? kOlderPage : kFirstPage;
  // Without a cursor the largest 64-bit value stands in, so that the newest turns qualify.
  auto rows = newest_rows(folder.dir(), topic, pet.id, before.value_or(std::numeric_limits<std::int64_t>::max()),
                          size + 1);
  if (!rows) return fail(locale::t("host.historyRead"));

  std::optional<std::int64_t> older;
  // The surplus row goes before the cursor is taken, so `older` is the smallest id still shown.
  // With a size of 2 and rows 9, 7, 4, the page keeps 9 and 7 and `older` is 7; the next query
  // asks for ids below 7 and starts at 4, with no gap or repeat.
  if (std::cmp_greater(rows->size(), size)) {
    rows->resize(size);
    older = rows->back().id;
  }
  json::Record turns = json::Record::array();
  for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
    json::Record turn;
    // Keys are set in ascending order, the order the header promises.
    turn["answer"] = row->answer;
    turn["question"] = row->question;
    turns.push_back(std::move(turn));
  }
  json::Record page;
  page["before"] = number_or_null(older);
  page["topic"] = number_or_null(topic);
  page["turns"] = std::move(turns);
  return page;
}

}  // namespace

Status add_rows(commands::Table& table) {
  namespace c = commands;
  return table.add(c::row("bubble_history_page", c::Mode::sync, &bubble_history_page, c::state<State>,
                          c::state<companion::Folder>, c::clock, c::optional<std::int64_t>("topic"),
                          c::optional<std::int64_t>("before")));
}

}  // namespace quimbly::bubble_history
