#include "reminders/tasks/tasks.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/sqlite.h"
#include "base/utf8.h"
#include "brain/methods.h"
#include "brain/supervisor.h"
#include "companion/companion_settings.h"
#include "external/external.h"
#include "history/turn_records.h"
#include "host/host.h"
#include "library/pets.h"
#include "locale/locale.h"
#include "memory/store.h"
#include "persona/persona.h"
#include "pet/pet_action.h"
#include "reminders/reminders.h"
#include "topics/topics.h"

namespace quimbly::scheduled {
namespace {

constexpr const char* kRunning = "SELECT EXISTS(SELECT 1 FROM task_runs WHERE status='running')";
constexpr const char* kClaim =
    "SELECT id,pet,instruction,reminder,(SELECT json_extract(rule,'$.zone') FROM reminders WHERE "
    "id=task_runs.reminder) FROM task_runs WHERE status='queued' ORDER BY due LIMIT 1";

std::string failed(std::string_view error) { return locale::tf("host.taskFailed", {{"e", error}}); }

Result<bool> running(SQLite::Database& db) {
  return sqlite::guarded([&]() -> Result<bool> {
    SQLite::Statement query(db, kRunning);
    return query.executeStep() && query.getColumn(0).getInt64() != 0;
  });
}

// Rows "running" that no run of this process owns (the caller has checked that none is under way)
// were left by a run whose outcome could not be stored: they would hold the queue for ever.
void release_abandoned(SQLite::Database& db) {
  (void)sqlite::guarded([&]() -> Status {
    SQLite::Statement update(db, "UPDATE task_runs SET status='failed',result=? WHERE status='running'");
    sqlite::bind_text(update, 1, locale::t("host.taskInterrupted"));
    update.exec();
    return ok();
  });
}

// The oldest queued run, marked "running", in one transaction; none when nothing is queued.
Result<std::optional<Job>> claim(SQLite::Database& db) {
  std::optional<Job> job;
  QUIMBLY_TRY(sqlite::immediate(db, [&]() -> Status {
    SQLite::Statement query(db, kClaim);
    if (!query.executeStep()) return ok();
    Job found{.id = query.getColumn(0).getInt64(),
              .pet = query.getColumn(1).getString(),
              .instruction = query.getColumn(2).getString(),
              .reminder = query.getColumn(3).getInt64(),
              .zone = std::nullopt};
    if (!query.getColumn(4).isNull()) found.zone = query.getColumn(4).getString();
    SQLite::Statement update(db, "UPDATE task_runs SET status='running' WHERE id=?");
    update.bind(1, found.id);
    update.exec();
    job = std::move(found);
    return ok();
  }));
  return job;
}

// Back to the queue: a run whose thread could not start. When even this fails the row stays
// "running" without an owner, and the next pass releases it.
void requeue(SQLite::Database& db, std::int64_t run) {
  (void)sqlite::guarded([&]() -> Status {
    SQLite::Statement update(db, "UPDATE task_runs SET status='queued' WHERE id=? AND status='running'");
    update.bind(1, run);
    update.exec();
    return ok();
  });
}

// The turn of the run begun, with the reminder's origin topic following it: (turn id, topic id).
Result<std::pair<std::int64_t, std::int64_t>> begin_delivery(const std::filesystem::path& companion_dir,
                                                              const clock::Clock& clock, const Job& job,
                                                              std::int64_t now_ms) {
  SQLite::Database db = QUIMBLY_TRY(topics::routing_db(companion_dir));
  std::pair<std::int64_t, std::int64_t> begun;
  QUIMBLY_TRY(sqlite::immediate(db, [&]() -> Status {
    SQLite::Statement origin(
        db, "SELECT o.topic FROM reminders r LEFT JOIN task_origins o ON o.reminder=r.id WHERE r.id=?");
    origin.bind(1, job.reminder);
    if (!origin.executeStep()) return fail(std::string(sqlite::kNoRows));
    std::optional<std::int64_t> old_topic;
    if (!origin.getColumn(0).isNull()) old_topic = origin.getColumn(0).getInt64();
    origin.reset();
    begun = QUIMBLY_TRY(history::begin_scheduled_tx(db, clock, job.pet, job.instruction, now_ms, old_topic));
    const std::int64_t topic = begun.second;
    if (old_topic && *old_topic != topic) {
      // The old topic is gone: every task of the pet made from it now delivers to the new one.
      SQLite::Statement move(db,
                             "UPDATE task_origins SET topic=? WHERE topic=? AND reminder IN (SELECT id FROM reminders "
                             "WHERE pet=?)");
      move.bind(1, topic);
      move.bind(2, *old_topic);
      sqlite::bind_text(move, 3, job.pet);
      move.exec();
    } else if (!old_topic) {
      SQLite::Statement insert(db, "INSERT INTO task_origins(reminder,topic) VALUES(?,?)");
      insert.bind(1, job.reminder);
      insert.bind(2, topic);
      insert.exec();
    }
    return ok();
  }));
  return begun;
}

// The brain's answer to the task, within the context's limit. The parameters: exactly "token",
// "scheduled", "taskZone", "topic", "text", "webUrls", "libraryEnabled", "mcpServers", "pet",
// "petActions" and "sections".
Result<json::Value> ask(const Context& context, const Job& job, const library::Pet& pet,
                        const companion::Settings& settings, std::int64_t topic) {
  const std::filesystem::path& dir = context.folder->dir();
  const std::shared_ptr<host::Host>& host = context.brain->host();
  const memory::books::Books books = QUIMBLY_TRY(memory::read(dir, pet.id));
  const std::string persona = QUIMBLY_TRY(persona::get(dir, pet.id, pet.description));
  std::string catalog = QUIMBLY_TRY(context.offers->catalog(host->library_dir()));
  json::Record servers = json::Record::array();
  for (const external::Server& server : host->external().config().enabled) servers.push_back(to_json(server));
  const std::vector<json::Value> given = QUIMBLY_TRY(context.offers->tool_servers(context.data_dir));
  for (const json::Value& server : given) servers.push_back(json::Record(server));
  const brain::Client client = QUIMBLY_TRY(context.brain->client());

  json::Value actions = json::Value::array();
  for (const pet_action::Choice& choice : pet_action::choices(context.data_dir, pet.id)) {
    actions.push_back(to_json(choice));
  }
  // A rule in the computer's zone follows it wherever the computer goes: the brain takes its own.
  const bool fixed_zone = job.zone && *job.zone != "local";
  json::Value params{
      {"token", token(job.id)},
      {"scheduled", true},
      {"taskZone", fixed_zone ? json::Value(*job.zone) : json::Value(nullptr)},
      {"topic", topic},
      {"text", job.instruction},
      {"webUrls", json::Value::array()},
      {"libraryEnabled", true},
      {"mcpServers", nullptr},
      {"pet", {{"displayName", pet.displayName}, {"description", pet.description}, {"personality", persona}}},
      {"petActions", std::move(actions)},
      {"sections", {{"profile", books.profile},
                    {"user", settings.memory ? books.user_text() : std::string()},
                    {"notes", settings.memory ? books.notes_text() : std::string()},
                    {"catalog", std::move(catalog)}}},
  };
  // Keys in ascending order, the outside tool servers as records in their declared layout.
  json::Record written(params);
  written["mcpServers"] = std::move(servers);
  return client.call(brain::methods::kChat, std::move(written), context.limit);
}

// The member `key` of an object, when there is one.
const json::Value* member(const json::Value& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found != value.end() ? &*found : nullptr;
}

// Stores the outcome of run `run` in one transaction; nothing when the run's row is gone.
Status store(const std::filesystem::path& companion_dir, std::int64_t run, const Outcome& outcome) {
  SQLite::Database db = QUIMBLY_TRY(reminders::db(companion_dir));
  return sqlite::immediate(db, [&]() -> Status {
    SQLite::Statement update(db, "UPDATE task_runs SET status=?,result=? WHERE id=?");
    sqlite::bind_text(update, 1, outcome.done ? "done" : "failed");
    sqlite::bind_text(update, 2, outcome.text);
    update.bind(3, run);
    // A run whose reminder was deleted meanwhile has no row left to hold its outcome or action.
    if (update.exec() == 0 || !outcome.done || !outcome.action) return ok();
    SQLite::Statement insert(db, "INSERT OR REPLACE INTO task_actions(run,action) VALUES(?,?)");
    insert.bind(1, run);
    sqlite::bind_text(insert, 2, *outcome.action);
    insert.exec();
    return ok();
  });
}

// The last resort when the outcome cannot be stored: the run must not stay "running".
void mark_failed(const std::filesystem::path& companion_dir, std::int64_t run, const std::string& text) {
  auto db = reminders::db(companion_dir);
  if (!db) return;
  (void)sqlite::guarded([&]() -> Status {
    SQLite::Statement update(*db, "UPDATE task_runs SET status='failed',result=? WHERE id=?");
    sqlite::bind_text(update, 1, text);
    update.bind(2, run);
    update.exec();
    return ok();
  });
}

}  // namespace

std::string token(std::int64_t run) { return "scheduled-" + std::to_string(run); }

void Runs::begin(std::int64_t run) {
  std::lock_guard guard(mutex_);
  runs_.insert(run);
}

void Runs::end(std::int64_t run) {
  std::lock_guard guard(mutex_);
  runs_.erase(run);
}

bool Runs::any() const {
  std::lock_guard guard(mutex_);
  return !runs_.empty();
}

bool Runs::has(std::int64_t run) const {
  std::lock_guard guard(mutex_);
  return runs_.contains(run);
}

Status dispatch(const Context& context, SQLite::Database& clock_connection) {
  std::lock_guard pass(context.runs->pass_mutex_);
  // A run under way holds the queue even when its row is gone: its reminder was deleted while it ran.
  if (context.runs->any()) return ok();
  const bool was_running = QUIMBLY_TRY(running(clock_connection));
  if (was_running) {
    release_abandoned(clock_connection);
    const bool still_running = QUIMBLY_TRY(running(clock_connection));
    if (still_running) return ok();
  }
  const std::optional<Job> job = QUIMBLY_TRY(claim(clock_connection));
  if (!job) return ok();
  context.runs->begin(job->id);
  Status started = context.threads.start_thread([context, job = *job] { run_task(context, job); });
  if (!started) {
    requeue(clock_connection, job->id);
    context.runs->end(job->id);
  }
  return started;
}

Result<Outcome> execute(const Context& context, const Job& job) {
  const std::filesystem::path& dir = context.folder->dir();
  const std::shared_ptr<host::Host>& host = context.brain->host();
  const library::Pet stored = QUIMBLY_TRY(library::read_pet(context.data_dir, job.pet));
  const library::Pet pet = stored.localized();
  const std::string leased = token(job.id);
  const host::Lease lease = QUIMBLY_TRY(host::Host::lease(host, leased, pet.id));
  const companion::Settings settings = context.settings->settings();
  const std::int64_t now_ms = std::max<std::int64_t>(0, context.clock.now_ms());
  const auto [turn, topic] = QUIMBLY_TRY(begin_delivery(dir, context.clock, job, now_ms));
  QUIMBLY_TRY(host->bind_turn(leased, turn));

  const Result<json::Value> called = ask(context, job, pet, settings, topic);
  Outcome outcome;
  std::optional<json::Value> sources;
  std::optional<json::Value> steps;
  if (!called) {
    outcome.text = failed(called.error());
  } else {
    const json::Value* text = member(*called, "text");
    outcome.done = text != nullptr && text->is_string() && !utf8::trim(text->get_ref<const std::string&>()).empty();
    outcome.text = outcome.done ? text->get<std::string>() : locale::t("host.taskNoResult");
    if (const json::Value* found = member(*called, "sources")) sources = *found;
    if (const json::Value* found = member(*called, "steps")) steps = *found;
    if (const json::Value* chosen = member(*called, "petAction")) {
      if (const json::Value* action = member(*chosen, "action"); action != nullptr && action->is_string()) {
        outcome.action = action->get<std::string>();
      }
    }
  }
  QUIMBLY_TRY(history::finish_with_tools(dir, turn, outcome.text, sources, steps));
  (void)context.pages.emit_all(kChatUpdatedEvent, json::Record(nullptr));
  return outcome;
}

void run_task(const Context& context, const Job& job) {
  Outcome outcome;
  try {
    auto executed = execute(context, job);
    outcome = executed ? std::move(*executed) : Outcome{failed(executed.error()), false, std::nullopt};
  } catch (const std::exception& error) {
    outcome = Outcome{failed(error.what()), false, std::nullopt};
  }
  const std::filesystem::path& dir = context.folder->dir();
  bool stored = false;
  for (int attempt = 0; attempt < kStoreAttempts && !stored; ++attempt) {
    stored = static_cast<bool>(store(dir, job.id, outcome));
  }
  if (!stored) mark_failed(dir, job.id, outcome.text);
  context.runs->end(job.id);
  context.alarm->changed();
}

}  // namespace quimbly::scheduled
