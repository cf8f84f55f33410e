// The scheduled tasks carried out. A reminder in agent mode queues a task run for each occurrence
// (`scheduled::enqueue`); at every pass the reminder clock calls `dispatch`, which claims the oldest
// queued run and starts it on a thread of the program. The run (`run_task`) asks the brain to carry
// out the reminder's message as the pet (`execute`), stores the question and the answer as a turn of
// the conversation topic the task came from, then its outcome in `task_runs` ("done" or "failed" with
// the answer or the failure's text, and the pet action it picked), and wakes the clock, which shows the
// outcome as the reminder's notice and dispatches the next run.
//
// One run at a time, over the whole program: `dispatch` starts nothing while a run is "running" in the
// database or under way in this process (`Runs`), so the runs come out in the order of their due times.
// A run under way whose row is gone (its reminder deleted meanwhile) still holds the queue until it
// ends; its final update then changes nothing. A row "running" that no run of this process owns was
// left by a run whose outcome could not be stored: `dispatch` marks it "failed" with the text of
// "host.taskInterrupted", so that it cannot hold the queue for ever.
//
// The brain's answer is waited for at most `Context::limit` (kTaskLimit) on the brain's clock, so that a
// brain that never answers fails the run ("timeout") instead of holding every later task. At the
// program's exit the brain is stopped before the program's threads are joined: a run still waiting
// then ends at once with "disabled".
//
// Nothing of a task (instruction, answer, the brain's parameters) is ever written to a log.
//
// Threads: `dispatch` on the reminder clock's thread (any thread: its passes take turns); `run_task`
// and `execute` on a thread of the program each. `Runs` is shared by all of them and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "companion/folder/folder.h"
#include "core/threads.h"
#include "companion/settings_view.h"
#include "host/brain_calls.h"
#include "platform/page_channel.h"
#include "reminders/alarm.h"

namespace quimbly::scheduled {

// The longest a task run waits for the brain's answer.
inline constexpr std::chrono::milliseconds kTaskLimit = std::chrono::minutes(10);

// How often the outcome of a run is tried to be stored (each time on a fresh connection) before the
// run is marked "failed" by a plain status update.
inline constexpr int kStoreAttempts = 3;

// The event every window gets once a task's turn is stored in the history.
inline constexpr std::string_view kChatUpdatedEvent = "chat-updated";

// A claimed task run: its id, the pet it runs as, the reminder's message at queuing time, the reminder,
// and the member "zone" of the reminder's stored rule (none when absent or null).
struct Job {
  std::int64_t id = 0;
  std::string pet;
  std::string instruction;
  std::int64_t reminder = 0;
  std::optional<std::string> zone;

  bool operator==(const Job&) const = default;
};

// The chat token of run `run`: "scheduled-" and the run's id in decimal.
std::string token(std::int64_t run);

// What a run came to: the text stored as its answer, whether it is done (the brain answered with some
// text), and the pet action the answer picked.
struct Outcome {
  std::string text;
  bool done = false;
  std::optional<std::string> action;

  bool operator==(const Outcome&) const = default;
};

struct Context;

// The runs of this program under way, by id: taken by `dispatch` before it starts a run's thread,
// given back by `run_task` once the outcome is stored (or could not be). Passes of `dispatch` sharing
// one `Runs` take turns, so that two callers (the clock and a page's "run now") cannot both claim.
class Runs {
 public:
  // Takes run `run` as under way.
  void begin(std::int64_t run);
  // Gives run `run` back.
  void end(std::int64_t run);
  // Whether any run is under way / whether run `run` is.
  bool any() const;
  bool has(std::int64_t run) const;

 private:
  friend Status dispatch(const Context& context, SQLite::Database& clock_connection);

  std::mutex pass_mutex_;  // held by a whole pass of `dispatch`, outside `mutex_`
  mutable std::mutex mutex_;
  std::set<std::int64_t> runs_;
};

// What the brain is offered besides the companion's own, from the program's other features. The
// defaults are those of a program without them: no catalogue, no tool cards' servers.
class Offers {
 public:
  virtual ~Offers() = default;
  // The document library's catalogue text for the brain, from the library folder.
  virtual Result<std::string> catalog(const std::filesystem::path& /*library_dir*/) const { return std::string(); }
  // The tool cards' servers of the data folder, after the enabled outside tool servers.
  virtual Result<std::vector<json::Value>> tool_servers(const std::filesystem::path& /*data_dir*/) const {
    return std::vector<json::Value>();
  }
};

// What the task runs work with, lent by the program. The clock, the page channel and the threads must
// outlive every run (the program joins the runs' threads before it drops them).
struct Context {
  std::shared_ptr<const companion::Folder> folder;             // the companion directory
  std::shared_ptr<const host::BrainCalls> brain;               // the brain, the host API
  std::shared_ptr<const companion::SettingsView> settings;     // the companion settings in force
  std::shared_ptr<reminders::Alarm> alarm;                     // rung when a run ends
  std::filesystem::path data_dir;                              // the pets' library
  clock::Clock& clock;                                         // now, for the turn's time
  platform::PageChannel& pages;                                // kChatUpdatedEvent
  std::shared_ptr<const Offers> offers;                        // the catalogue, the tool cards' servers; never null
  app::Threads& threads;                                       // where each run's thread starts
  // The longest wait for the brain's answer.
  std::chrono::milliseconds limit = kTaskLimit;
  // The runs under way; never null.
  std::shared_ptr<Runs> runs;
};

// One pass of the dispatcher on the reminder clock's connection to the reminders database
// (`reminders::db`), outside any transaction:
//  1. while a run of this process is under way, nothing;
//  2. rows "running" that no run of this process owns become "failed" with t("host.taskInterrupted");
//  3. while a row is "running" (one that step 2 could not change), nothing;
//  4. under "BEGIN IMMEDIATE", the queued run with the earliest due time is claimed ("running");
//  5. its thread is started on the context's threads, and runs `run_task`.
// Errors: SQLite's text (the claim rolled back); the thread's start, the run then queued again.
Status dispatch(const Context& context, SQLite::Database& clock_connection);

// Carries out `job` and returns its outcome. In order, the first failure ending it:
//  1. the pet (`library::read_pet`, localized): its text;
//  2. the token leased for the pet (held to the end): the host API's text;
//  3. the turn begun in one transaction over the history and the reminders (`topics::routing_db`): in
//     the topic the reminder came from when it is still the pet's, else a new closed topic, to which
//     every reminder of the pet that came from the old one is moved: the database's text (a reminder
//     that no longer exists fails here);
//  4. the token bound to the turn: the host API's text.
// Then the brain's "chat" is called within `limit` with exactly these parameters:
//   "token" (`token`), "scheduled" true, "taskZone" (the job's zone; null when none or "local"),
//   "topic" (the turn's topic id), "text" (the instruction), "webUrls" [], "libraryEnabled" true,
//   "mcpServers" (the enabled outside tool servers, then the tool cards' servers), "pet"
//   {"displayName", "description" (both localized), "personality" (the persona)}, "petActions"
//   (`pet_action::choices`), "sections" {"profile", "user" and "notes" (empty with the memory switch
//   off), "catalog"}.
// What fails from reading the memory (then the persona, the catalogue, the tool cards' servers, the
// brain client) to the call's answer becomes the answer t("host.taskFailed") with {e}. An answer
// whose "text" is blank is t("host.taskNoResult"). The turn is finished with the answer (and, when the
// brain answered, its "sources" and "steps"): its failure is the database's text. Then every window
// gets kChatUpdatedEvent. Done when the brain answered with text; the action is the answer's
// "petAction"."action" when it is a text.
Result<Outcome> execute(const Context& context, const Job& job);

// The thread of a run: `execute` (an error e becomes the failed outcome t("host.taskFailed") with {e}),
// then the outcome stored on a fresh connection in one transaction: the action (when done) in
// `task_actions`, the status "done" or "failed" and the text in `task_runs`. That store is tried
// kStoreAttempts times; when it never succeeds, the run is marked "failed" with its text by a plain
// status update. Finally the run leaves `context.runs` and the reminder clock is woken, in every case.
void run_task(const Context& context, const Job& job);

}  // namespace quimbly::scheduled
