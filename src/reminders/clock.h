// The reminder clock: one thread, running while the reminder switch is on, that starts queued task runs,
// raises the reminders that have come due (`advance`) and delivers the list of pending notices whenever
// it differs from the list last delivered.
//
// Between passes the thread waits on its channel until the earliest due time or snooze, at least 1 ms
// (a due time just passed must not spin it) and at most 5 s, so that queued task runs start, the end of
// a focus hold is noticed and a change of the computer's zone is followed even when nothing rings the
// alarm. A ring (`Alarm::changed`) starts a pass at once; a ring during a pass gives one more pass.
//
// Delivery. The list is fresh when one of its notices (id, revision) was not in the list last delivered.
// A fresh list is held back while the focus timer holds reminders (it stays fresh, so it goes out when
// the hold ends); otherwise a list that differs from the last one delivered is published, and becomes
// the last delivered only when publishing succeeded, so a failed delivery is repeated at the next pass.
// A clock started later begins with nothing delivered: what is pending goes out at its first pass.
//
// Failures. A pass that cannot open the database, dispatch task runs or make its pass closes its
// connection and waits 2 s; the first failure of a run of failures is reported once (`down`), the rest
// only retried, and one good pass ends the run. A computer zone that cannot be read holds back only the
// reminders that follow it: the pass goes on for the others, and the failure is reported the same way.
// Reminders the pass had to pause (their rule cannot be planned any more) are reported each on its own.
//
// Dropping the clock takes its channel from the alarm (later rings do nothing), sends stop and joins the
// thread: at once while it waits, at the end of the pass while it runs one. The caller must not hold
// anything a pass may need (the recipient's locks, the main loop) while it drops the clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/clock.h"
#include "base/result.h"
#include "reminders/advance.h"
#include "reminders/alarm.h"
#include "reminders/reminders.h"

namespace quimbly::reminders {

// The clock's waits, ms.
inline constexpr std::int64_t kLongestWait = 5000;
inline constexpr std::int64_t kFailedWait = 2000;

// Where the clock's notices go and what it reports, in the program around it. Every method is called on
// the clock's thread, except `ready`, which the reminder switch calls when it turns on.
class Recipient {
 public:
  virtual ~Recipient() = default;
  // Makes ready what the notices are shown in, at every turn on, before the clock starts. Error: its
  // text (the clock then does not start).
  virtual Status ready() { return ok(); }
  // Whether the focus timer holds reminders now.
  virtual bool holds() const { return false; }
  // Delivers the pending notices; `fresh` when one of them was not delivered before.
  virtual Status publish(const std::vector<Notice>& notices, bool fresh) = 0;
  // The first failure of a run of failures, with its text.
  virtual void down(const std::string& /*error*/) {}
  // Reminders a pass paused because their rule cannot be planned any more.
  virtual void paused(const std::vector<Paused>& /*paused*/) {}
};

// Starts the task runs of reminders in agent mode; called on the clock's thread at every pass.
class TaskDispatcher {
 public:
  virtual ~TaskDispatcher() = default;
  // Starts the oldest queued task run when none runs, on the clock's connection `database`.
  virtual Status dispatch(SQLite::Database& database) = 0;
};

// What the clock works with; each referenced object outlives the clock.
struct ClockContext {
  clock::Clock& clock;                  // now, and the waits
  std::filesystem::path companion_dir;  // where reminders.sqlite3 is
  Recipient& recipient;                 // where the notices and reports go
  TaskDispatcher* tasks = nullptr;      // none: no task runs start
  const ZoneSource& zone = system_zone();  // the computer's zone name, read every pass
};

class Clock {
 public:
  // Starts the clock's thread, its start instant now, and hands `alarm` its channel (in place of any
  // other). `alarm` must outlive the clock. Error: the thread's start ("failed to spawn thread"); the
  // alarm is then left as it was.
  static Result<std::unique_ptr<Clock>> start(ClockContext context, Alarm& alarm);

  ~Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

 private:
  Clock(Alarm& alarm, std::shared_ptr<Channel> channel) : alarm_(alarm), channel_(std::move(channel)) {}

  Alarm& alarm_;
  std::shared_ptr<Channel> channel_;
  std::thread thread_;
};

// The clock thread's state from pass to pass, apart from the thread so that a test can run passes one by
// one on a test clock.
struct ClockState {
  std::int64_t start_ms = 0;              // when the clock started: notices due before it were missed
  std::optional<SQLite::Database> db;     // none until the first pass, and after a failed one
  std::vector<Notice> delivered;          // the list last delivered
  int failures = 0;                       // failed passes in a row
};

// One pass; returns how long to wait for the next, ms.
std::int64_t pass(const ClockContext& context, ClockState& state);

}  // namespace quimbly::reminders
