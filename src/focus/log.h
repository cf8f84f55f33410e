// The focus log: every focus round that ended, run out or given up, and the statistics the focus pages
// show from it (today, the last 7 and 30 days, the current and the longest streak of active days).
//
// The log is not a file of its own: it is the "log" array of `focus.json` (focus/store.h), beside the
// "days" map of the same file, which counts the rounds that ran out on each calendar day. A day is
// active when its count is above 0. Days are local calendar dates written "%Y-%m-%d".
//
// Pure functions over values: any thread may call them; the timer changes the log only under its
// commit lock (focus/focus.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace quimbly::focus_log {

// The most sessions the log keeps; older ones fall off the front.
inline constexpr std::size_t kMaxSessions = 5000;

// One ended focus round. JSON {"day", "at", "minutes", "done"}, all four required (also as an array in
// that order); unknown keys are skipped.
struct Session {
  std::string day;        // the local day on which it was recorded (not always the day it began)
  std::int64_t at = 0;    // the round's end instant minus its length, Unix ms
  std::uint32_t minutes = 0;  // whole minutes credited
  bool done = false;      // ran out (true) or given up (false)

  static Result<Session> from_node(const json::Node& node);
  bool operator==(const Session&) const = default;
};

json::Record to_json(const Session& session);

// Rounds that ran out, by day text.
using Days = std::map<std::string, std::uint32_t>;

// Appends `session`, then keeps only the newest kMaxSessions.
void record(std::vector<Session>& log, Session session);

// The statistics for the local day `today` ("%Y-%m-%d"), keys in ascending order:
//   "longest"       the longest run of consecutive active days in `days` (entries that do not read as a
//                   date are skipped; a count of 0 or a missing day breaks a run)
//   "month"         30 day entries {"day", "count", "minutes"}, oldest first, ending today
//   "sessions"      today's sessions by "at" (stable), each {"at", "minutes", "done"}
//   "streak"        `streak(days, today)`
//   "today"         days[today], 0 when absent
//   "todayMinutes"  the minutes of today's sessions, run out or not
//   "week"          7 day entries, oldest first, ending today
//   "weekCount", "weekMinutes"  the sums over "week"
//   "weekSessions"  the sessions whose day text is at least that of six days ago (later days included:
//                   a clock set back), by "at" (stable), each {"at", "minutes"}
// A day entry's "minutes" sums every session of that day, given up or not; its "count" is days[day].
// A `today` that does not read as a date gives empty week and month lists and a streak of 0.
json::Record summary(const std::vector<Session>& log, const Days& days, const std::string& today);

// The current streak: the active days counted back from today, or from yesterday when today has no
// finished round yet; 0 when neither is active.
std::uint32_t streak(const Days& days, const std::string& today);

// The days since 1970-01-01 of a "%Y-%m-%d" text (exactly that form, a real date); none otherwise. And
// back.
std::optional<std::int64_t> day_number(const std::string& text);
std::string day_text(std::int64_t number);

}  // namespace quimbly::focus_log
