#include "todo/runtime/todos.h"

#include <algorithm>

#include "base/json_reader.h"
#include "base/sqlite.h"
#include "platform/window_labels.h"
#include "todo/local.h"
#include "todo/runtime/clock.h"

namespace quimbly::todo {

store::Now now(const quimbly::clock::Clock& clock) {
  const std::int64_t at = std::max<std::int64_t>(clock.now_ms(), 0);
  return {.local = local, .now = at, .today = local_day(at)};
}

Result<std::vector<store::Todo>> list(SQLite::Database& db, const store::Now& now) {
  QUIMBLY_TRY(store::roll(db, now));
  return store::list(db, now.today);
}

void Todos::set_waker(app::Threads& threads) {
  std::lock_guard lock(waker_mutex_);
  waker_ = &threads;
}

void Todos::wake() const {
  app::Threads* waker = nullptr;
  {
    std::lock_guard lock(waker_mutex_);
    waker = waker_;
  }
  if (waker != nullptr) waker->wake();
}

void changed(platform::PageChannel& pages, Todos& todos) {
  (void)pages.emit_all(kTodosChangedEvent, json::Record(nullptr));
  todos.ask_pass();
  todos.wake();
}

void cheer(platform::PageChannel& pages) { (void)pages.emit_to(window_labels::kPet, kTodoDoneEvent, json::Record(nullptr)); }

Result<SQLite::Database> open(const Todos& todos) { return store::open(todos.dir()); }

Status focus_on(const quimbly::clock::Clock& clock, platform::PageChannel& pages, Todos& todos,
                std::optional<std::int64_t> id) {
  auto db = QUIMBLY_TRY(open(todos));
  if (id) QUIMBLY_TRY(store::get(db, *id, now(clock).today));
  QUIMBLY_TRY(store::set_focus(db, id));
  changed(pages, todos);
  return ok();
}

void focus_changed(platform::PageChannel& pages, const Todos& todos, const json::Value& payload) {
  auto db = open(todos);
  if (!db) return;
  std::optional<std::int64_t> ended_at;
  if (payload.is_object()) {
    if (auto ended = payload.find("ended"); ended != payload.end() && ended->is_object()) {
      if (auto at = ended->find("at"); at != ended->end()) {
        if (auto read = json::read<std::int64_t>(*at)) ended_at = *read;
      }
    }
  }
  std::string moment;
  if (payload.is_object()) {
    if (auto found = payload.find("moment"); found != payload.end() && found->is_string()) moment = *found;
  }
  bool booked = false;
  if (ended_at) {
    booked = sqlite::guarded([&]() -> Status {
               SQLite::Statement book(*db,
                                      "INSERT OR REPLACE INTO spent(at,todo,title) SELECT ?,id,title FROM todos\n"
                                      "WHERE id=(SELECT todo FROM focus_on WHERE one=1)");
               book.bind(1, *ended_at);
               book.exec();
               return ok();
             }).has_value();
  }
  bool counted = false;
  if (moment == "Finished" || moment == "FinishedAway") counted = store::tomato(*db).has_value();
  if (counted || booked) (void)pages.emit_all(kTodosChangedEvent, json::Record(nullptr));
}

Status setup(platform::WindowsAndPages desk, app::Threads& threads, const std::shared_ptr<Todos>& todos) {
  if (todos->set_up_already()) return fail("to-dos are set up already");
  return clock::start(desk, threads, todos);
}

}  // namespace quimbly::todo
