// What the pages and the brain do with the focus timer: start, stop, pause, resume, the break, the
// settings, and the brain's focus tool. Each changes the live timer, then runs the commit sequence
// (focus/focus.h) and answers its snapshot; a command that finds nothing to do changes nothing,
// announces nothing and answers the snapshot all the same (no error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "focus/focus.h"
#include "focus/store.h"

namespace quimbly::focus {

// The brain's answer to an action it does not know (fixed text for the model).
inline constexpr std::string_view kUnknownAction = "未知计时操作";

// A focus round of `minutes` (none: the stored focusMinutes), 0 meaning 1 and at most 180, from now.
// From idle or focus (a restart) the round count starts again; from done, break or rested it is kept.
// "Started".
Result<json::Record> focus_start(Focus& focus, std::optional<std::uint32_t> minutes);
// Back to idle. From focus "GaveUp": a round stopped after at least one whole minute is logged, not run
// out (it counts in no day); from done, break or rested "Ended"; in idle nothing.
Result<json::Record> focus_stop(Focus& focus);
// A running focus round or break keeps what is left; "Paused".
Result<json::Record> focus_pause(Focus& focus);
// A paused timer runs on from now with what was left; "Resumed".
Result<json::Record> focus_resume(Focus& focus);
// From done only: the break, long after every longEvery-th round; "BreakStarted".
Result<json::Record> focus_rest(Focus& focus);
// Stores `sanitized(settings)` (the timer as it is: a running phase keeps its end) and announces the
// change with no moment.
Result<json::Record> focus_settings(Focus& focus, const Settings& settings);

// The brain's focus tool. `action`: "start" (with `minutes`), "stop", "pause", "resume", "rest", or
// "status" (no change); any other text: kUnknownAction, nothing touched. The command announces as from a
// page. Answer, keys in ascending order:
//   "changed"      the phase differs from before, or the timer is paused in focus or break
//   "doneToday"    rounds that ran out today
//   "minutesLeft"  in focus or break the time left in minutes to one decimal (half away from zero), else null
//   "paused"       whether the timer is paused
//   "phase"        the phase after
//   "round"        outside idle "第 {place} 轮，一组 {size} 轮": the round's place in its set of longEvery
//                  (the running round in focus, the last finished one otherwise); null in idle
Result<json::Value> from_brain(Focus& focus, std::string_view action, std::optional<std::uint32_t> minutes);

}  // namespace quimbly::focus
