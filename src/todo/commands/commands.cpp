#include "todo/commands/commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/tips.h"
#include "host/brain_calls.h"
#include "locale/locale.h"
#include "focus/operations.h"
#include "todo/runtime/todos.h"

namespace quimbly::todo::commands {
namespace {

using store::Todo;

// A change made on a fresh connection at the App's now, told of when it succeeded.
template <class F>
auto change(app::App& app, F&& body) -> decltype(body(std::declval<SQLite::Database&>(), std::declval<const store::Now&>())) {
  auto db = QUIMBLY_TRY(open(app));
  auto done = body(db, now(app.clock()));
  if (done) changed(app);
  return done;
}

Result<json::Record> focus_state_of(app::App& app) {
  auto db = QUIMBLY_TRY(open(app));
  const store::Now at = now(app.clock());
  auto candidates = QUIMBLY_TRY(store::focus_candidates(db, at));
  auto current = QUIMBLY_TRY(store::focus_on(db, at.today));
  json::Record answer = json::Record::object();
  answer["candidates"] = quimbly::commands::to_answer(candidates);
  answer["current"] = quimbly::commands::to_answer(current);
  return answer;
}

Status show(app::App& app, std::string_view view) {
  auto state = QUIMBLY_TRY(todos(app));
  if (!state->hooks().show) return fail("disabled");
  return state->hooks().show(json::Value{{"at", now(app.clock()).now}, {"mode", "todo"}, {"todo", view}}, true);
}

}  // namespace

Status add_rows(quimbly::commands::Table& table) {
  namespace c = quimbly::commands;
  using c::Mode;
  QUIMBLY_TRY(table.add(c::row(
      "todo_list", Mode::async,
      [](app::App& app) -> Result<std::vector<Todo>> {
        auto db = QUIMBLY_TRY(open(app));
        return list(db, now(app.clock()));
      },
      c::app)));
  QUIMBLY_TRY(table.add(c::row(
      "todo_add", Mode::async,
      [](app::App& app, const store::Fields& fields, const std::optional<std::string>& source) -> Result<Todo> {
        auto db = QUIMBLY_TRY(open(app));
        auto added = QUIMBLY_TRY(store::add(db, fields, source.value_or("app"), std::nullopt, now(app.clock())));
        tips::used(app, "todo");
        changed(app);
        return added;
      },
      c::app, c::key<store::Fields>("fields"), c::optional<std::string>("source"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_update", Mode::async,
      [](app::App& app, std::int64_t id, const store::Fields& fields) {
        return change(app, [&](SQLite::Database& db, const store::Now& at) { return store::update(db, id, fields, at); });
      },
      c::app, c::key<std::int64_t>("id"), c::key<store::Fields>("fields"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_complete", Mode::async,
      [](app::App& app, std::int64_t id) -> Result<Todo> {
        auto db = QUIMBLY_TRY(open(app));
        auto done = QUIMBLY_TRY(store::complete(db, id, now(app.clock())));
        cheer(app);
        changed(app);
        return done;
      },
      c::app, c::key<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_reopen", Mode::async,
      [](app::App& app, std::int64_t id) {
        return change(app, [&](SQLite::Database& db, const store::Now& at) { return store::reopen(db, id, at); });
      },
      c::app, c::key<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_remove", Mode::async,
      [](app::App& app, std::int64_t id) {
        return change(app, [&](SQLite::Database& db, const store::Now&) { return store::remove(db, id); });
      },
      c::app, c::key<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_answer", Mode::async,
      [](app::App& app, const std::vector<std::int64_t>& ids, const std::string& action) -> Result<std::vector<Todo>> {
        auto db = QUIMBLY_TRY(open(app));
        QUIMBLY_TRY(store::answer(db, ids, action, now(app.clock())));
        if (action == "done") cheer(app);
        changed(app);
        return store::pending(db, now(app.clock()).today);
      },
      c::app, c::key<std::vector<std::int64_t>>("ids"), c::key<std::string>("action"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_pending", Mode::async,
      [](app::App& app) -> Result<std::vector<Todo>> {
        auto db = QUIMBLY_TRY(open(app));
        return store::pending(db, now(app.clock()).today);
      },
      c::app)));
  QUIMBLY_TRY(table.add(c::row(
      "todo_move", Mode::async,
      [](app::App& app, std::int64_t id, bool today, std::optional<std::int64_t> before) {
        return change(app,
                      [&](SQLite::Database& db, const store::Now& at) { return store::move_to(db, id, today, before, at); });
      },
      c::app, c::key<std::int64_t>("id"), c::key<bool>("today"), c::optional<std::int64_t>("before"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_spent", Mode::async,
      [](app::App& app, std::int64_t from) -> Result<json::Record> {
        auto db = QUIMBLY_TRY(open(app));
        json::Record rows = json::Record::array();
        const auto spent_rows = QUIMBLY_TRY(store::spent_since(db, from));
        for (const store::Spent& spent : spent_rows) {
          json::Record row = json::Record::object();
          row["at"] = spent.at;
          row["title"] = spent.title;
          rows.push_back(std::move(row));
        }
        return rows;
      },
      c::app, c::key<std::int64_t>("from"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_focus_set", Mode::async, [](app::App& app, std::optional<std::int64_t> id) { return focus_on(app, id); },
      c::app, c::optional<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row("todo_focus_state", Mode::async, [](app::App& app) { return focus_state_of(app); }, c::app)));
  QUIMBLY_TRY(table.add(c::row(
      "todo_focus", Mode::async,
      [](app::App& app, focus::Focus& timer, std::optional<std::int64_t> id) -> Result<json::Record> {
        QUIMBLY_TRY(focus_on(app, id));
        return focus::focus_start(timer, std::nullopt);
      },
      c::app, c::state<focus::Focus>, c::optional<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_start_from_menu", Mode::async,
      [](app::App& app, focus::Focus& timer) -> Status {
        auto candidates = [&app]() -> Result<std::vector<Todo>> {
          auto db = QUIMBLY_TRY(open(app));
          return store::focus_candidates(db, now(app.clock()));
        }();
        if (!candidates) return fail(candidates.error());
        if (!candidates->empty()) return show(app, "pick");
        QUIMBLY_TRY(focus_on(app, std::nullopt));
        QUIMBLY_TRY(focus::focus_start(timer, std::nullopt));
        return ok();
      },
      c::app, c::state<focus::Focus>)));
  QUIMBLY_TRY(table.add(
      c::row("todo_today_from_menu", Mode::sync, [](app::App& app) { return show(app, "today"); }, c::app)));
  return table.add(c::row(
      "todo_ai_ready", Mode::sync,
      [](const host::BrainCalls* brain) -> Result<bool> { return brain != nullptr && brain->client().has_value(); },
      c::state_if<host::BrainCalls>));
}

std::vector<pet_menu::Entry> pet_menu_entries() {
  return {{.text = [] { return locale::t("host.petMenuFocus"); }, .command = "todo_start_from_menu"},
          {.text = [] { return locale::t("host.petMenuToday"); }, .command = "todo_today_from_menu"}};
}

}  // namespace quimbly::todo::commands
