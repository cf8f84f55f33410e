/*
 * Connects the pages' to-do commands to the store, the focus timer and the bubble. Each row joins
 * a name and a run mode to a lambda, then lists one source per lambda parameter in the same order:
 * shared state, clock, pages or a key of the arguments. The store commands open a connection, work
 * at the clock's now and, after a change, call `changed`. The focus commands set the link to a
 * to-do first and start the timer second. The menu entries at the end reach the rows by their
 * names alone, so a renamed row needs the same change there.
 */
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

using Clock = quimbly::clock::Clock;
using platform::PageChannel;

// A change made on a fresh connection at the clock's now, told of when it succeeded.
template <class F>
auto change(Todos& todos, const Clock& clock, PageChannel& pages, F&& body)
    -> decltype(body(std::declval<SQLite::Database&>(), std::declval<const store::Now&>())) {
  // When the store does not open, the error returns from here: the body never runs and no window
  // is told.
  auto db = QUIMBLY_TRY(open(todos));
  // The clock is read once, after opening. The `Now` is a temporary that lives only until the body
  // returns, so a body must not keep a reference to it.
  auto done = body(db, now(clock));
  if (done) changed(pages, todos);
  return done;
}

// Both reads use one connection and one `at`, so the candidates and the current to-do belong to
// the same day even when midnight passes between them.
Result<json::Record> focus_state_of(const Todos& todos, const Clock& clock) {
  auto db = QUIMBLY_TRY(open(todos));
  const store::Now at = now(clock);
  auto candidates = QUIMBLY_TRY(store::focus_candidates(db, at));
  auto current = QUIMBLY_TRY(store::focus_on(db, at.today));
  json::Record answer = json::Record::object();
  answer["candidates"] = quimbly::commands::to_answer(candidates);
  answer["current"] = quimbly::commands::to_answer(current);
  return answer;
}

// Opens no store, which lets the synchronous menu row use it. The bubble's own failure is returned
// as it is.
Status show(const Todos& todos, const Clock& clock, std::string_view view) {
  return todos.surroundings().show(json::Value{{"at", now(clock).now}, {"mode", "todo"}, {"todo", view}}, true);
}

}  // namespace

// Adds the rows in turn and stops at the first one the table refuses. Rows added before that stay
// in the table, so a failure leaves it partly filled.
Status add_rows(quimbly::commands::Table& table) {
  namespace c = quimbly::commands;
  using c::Mode;
  QUIMBLY_TRY(table.add(c::row(
      "todo_list", Mode::async,
      [](const Todos& todos, const Clock& clock) -> Result<std::vector<Todo>> {
        auto db = QUIMBLY_TRY(open(todos));
        // Rolling overdue repeating to-dos means that this read may also write. No `changed`
        // follows; the caller gets the rolled list as its answer.
        return list(db, now(clock));
      },
      c::state<Todos>, c::clock)));
  QUIMBLY_TRY(table.add(c::row(
      "todo_add", Mode::async,
      [](Todos& todos, const Clock& clock, PageChannel& pages, tips::Tips* tips, const store::Fields& fields,
         const std::optional<std::string>& source) -> Result<Todo> {
        auto db = QUIMBLY_TRY(open(todos));
        // The nullopt stands where the brain's "add" passes its "key"; a page's to-do carries
        // none.
        auto added = QUIMBLY_TRY(store::add(db, fields, source.value_or("app"), std::nullopt, now(clock)));
        // `tips` may be null, and the to-do is added all the same. The tip counts only after the
        // store took the to-do, since a failed add has already returned.
        if (tips) tips::used(*tips, clock, pages, "todo");
        changed(pages, todos);
        return added;
      },
      c::state<Todos>, c::clock, c::pages, c::state_if<tips::Tips>, c::key<store::Fields>("fields"),
      c::optional<std::string>("source"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_update", Mode::async,
      [](Todos& todos, const Clock& clock, PageChannel& pages, std::int64_t id, const store::Fields& fields) {
        // The body may capture `id` and `fields` by reference because `change` runs it before
        // returning.
        return change(todos, clock, pages, [&](SQLite::Database& db, const store::Now& at) { return store::update(db, id, fields, at); });
      },
      c::state<Todos>, c::clock, c::pages, c::key<std::int64_t>("id"), c::key<store::Fields>("fields"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_complete", Mode::async,
      [](Todos& todos, const Clock& clock, PageChannel& pages, std::int64_t id) -> Result<Todo> {
        auto db = QUIMBLY_TRY(open(todos));
        auto done = QUIMBLY_TRY(store::complete(db, id, now(clock)));
        // This row does not go through `change` because the pet's cheer comes between the store's
        // success and the notice to the windows.
        cheer(pages);
        changed(pages, todos);
        return done;
      },
      c::state<Todos>, c::clock, c::pages, c::key<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_reopen", Mode::async,
      [](Todos& todos, const Clock& clock, PageChannel& pages, std::int64_t id) {
        return change(todos, clock, pages,
                      [&](SQLite::Database& db, const store::Now& at) { return store::reopen(db, id, at); });
      },
      c::state<Todos>, c::clock, c::pages, c::key<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_remove", Mode::async,
      [](Todos& todos, const Clock& clock, PageChannel& pages, std::int64_t id) {
        // The time is ignored, as a removal does not depend on it. An id without a to-do succeeds
        // too, so the windows are told even when nothing was there.
        return change(todos, clock, pages, [&](SQLite::Database& db, const store::Now&) { return store::remove(db, id); });
      },
      c::state<Todos>, c::clock, c::pages, c::key<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_answer", Mode::async,
      [](Todos& todos, const Clock& clock, PageChannel& pages, const std::vector<std::int64_t>& ids,
         const std::string& action) -> Result<std::vector<Todo>> {
        auto db = QUIMBLY_TRY(open(todos));
        QUIMBLY_TRY(store::answer(db, ids, action, now(clock)));
        // One cheer per answer, not per to-do: ids [3, 5, 8] with "done" give one cheer and one
        // notice. Other actions only give the notice.
        if (action == "done") cheer(pages);
        changed(pages, todos);
        // Read on the same connection after the change, with the clock asked again. A failure here
        // is returned although the answer is already stored and told.
        return store::pending(db, now(clock).today);
      },
      c::state<Todos>, c::clock, c::pages, c::key<std::vector<std::int64_t>>("ids"), c::key<std::string>("action"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_pending", Mode::async,
      [](const Todos& todos, const Clock& clock) -> Result<std::vector<Todo>> {
        auto db = QUIMBLY_TRY(open(todos));
        return store::pending(db, now(clock).today);
      },
      c::state<Todos>, c::clock)));
  QUIMBLY_TRY(table.add(c::row(
      "todo_move", Mode::async,
      [](Todos& todos, const Clock& clock, PageChannel& pages, std::int64_t id, bool today,
         std::optional<std::int64_t> before) {
        return change(todos, clock, pages,
                      [&](SQLite::Database& db, const store::Now& at) { return store::move_to(db, id, today, before, at); });
      },
      c::state<Todos>, c::clock, c::pages, c::key<std::int64_t>("id"), c::key<bool>("today"), c::optional<std::int64_t>("before"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_spent", Mode::async,
      [](const Todos& todos, std::int64_t from) -> Result<json::Record> {
        auto db = QUIMBLY_TRY(open(todos));
        // Starts as an array, so a span without booked time answers [] and not null.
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
      c::state<Todos>, c::key<std::int64_t>("from"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_focus_set", Mode::async,
      [](Todos& todos, const Clock& clock, PageChannel& pages, std::optional<std::int64_t> id) {
        // This `focus_on` takes the channel and sets the link; `store::focus_on`, used in
        // `focus_state_of`, reads it.
        return focus_on(clock, pages, todos, id);
      },
      c::state<Todos>, c::clock, c::pages, c::optional<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_focus_state", Mode::async,
      [](const Todos& todos, const Clock& clock) { return focus_state_of(todos, clock); }, c::state<Todos>, c::clock)));
  QUIMBLY_TRY(table.add(c::row(
      "todo_focus", Mode::async,
      [](Todos& todos, const Clock& clock, PageChannel& pages, focus::Focus& timer,
         std::optional<std::int64_t> id) -> Result<json::Record> {
        // The link comes first: if it fails, no round starts. If the timer then fails to start,
        // the new link stays.
        QUIMBLY_TRY(focus_on(clock, pages, todos, id));
        return focus::focus_start(timer, std::nullopt);
      },
      c::state<Todos>, c::clock, c::pages, c::state<focus::Focus>, c::optional<std::int64_t>("id"))));
  QUIMBLY_TRY(table.add(c::row(
      "todo_start_from_menu", Mode::async,
      [](Todos& todos, const Clock& clock, PageChannel& pages, focus::Focus& timer) -> Status {
        // Called on the spot so that its connection is dropped before the bubble opens or
        // `focus_on` goes to the store again.
        auto candidates = [&]() -> Result<std::vector<Todo>> {
          auto db = QUIMBLY_TRY(open(todos));
          return store::focus_candidates(db, now(clock));
        }();
        if (!candidates) return fail(candidates.error());
        // With two candidates, say, only the picker opens and the timer is left alone. With none,
        // the link is cleared below, so the round does not stay tied to an earlier to-do.
        if (!candidates->empty()) return show(todos, clock, "pick");
        QUIMBLY_TRY(focus_on(clock, pages, todos, std::nullopt));
        // The timer's snapshot is dropped, since this row answers null.
        QUIMBLY_TRY(focus::focus_start(timer, std::nullopt));
        return ok();
      },
      c::state<Todos>, c::clock, c::pages, c::state<focus::Focus>)));
  QUIMBLY_TRY(table.add(
      c::row("todo_today_from_menu", Mode::sync,
             [](const Todos& todos, const Clock& clock) { return show(todos, clock, "today"); }, c::state<Todos>,
             c::clock)));
  // A missing brain, or one without a client, answers false and not an error.
  return table.add(c::row(
      "todo_ai_ready", Mode::sync,
      [](const host::BrainCalls* brain) -> Result<bool> { return brain != nullptr && brain->client().has_value(); },
      c::state_if<host::BrainCalls>));
}

std::vector<pet_menu::Entry> pet_menu_entries(std::shared_ptr<focus::Focus> focus) {
  // The copied pointer keeps the timer alive as long as the menu entries are. Null goes through to
  // `focus::on`, which then counts as not running.
  auto running = [focus] { return focus::on(focus.get()); };
  // The texts are looked up when the menu asks for them, not when this list is built. The first
  // two entries test opposite conditions, so one takes the other's place.
  return {{.text = [] { return locale::t("host.petMenuFocus"); },
           .command = "todo_start_from_menu",
           .shown = [running] { return !running(); }},
          {.text = [] { return locale::t("host.petMenuStopFocus"); }, .command = "focus_stop", .shown = running},
          {.text = [] { return locale::t("host.petMenuToday"); }, .command = "todo_today_from_menu"}};
}

}  // namespace quimbly::todo::commands
