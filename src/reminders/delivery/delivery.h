// The reminder clock in the program: how the pending notices reach the user, and what the clock is told
// to do when it cannot work or had to pause a reminder.
//
// Runs on the clock's thread. The window shell keeps its own books, so nothing here waits for the main
// loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/clock.h"
#include "base/result.h"
#include "chat/chat.h"
#include "core/state.h"
#include "platform/shell_parts.h"
#include "reminders/clock.h"
#include "reminders/reminders.h"

namespace quimbly::reminders::delivery {

// To the bubble window at every delivery: the notices' JSON forms (an array, possibly empty).
inline constexpr std::string_view kDueEvent = "reminders-due";
// To the pet window with a delivery of new notices outside a focus phase.
inline constexpr std::string_view kMotionEvent = "companion-motion";
// To every window: the clock cannot work (the text of "host.clockDown"), or a reminder was paused
// because its rule cannot be planned any more (the text of "host.reminderPaused").
inline constexpr std::string_view kErrorEvent = "reminder-error";

// What the delivery works with of the program around it; the windows and the clock outlive the clock's
// thread. The lookups run at each use, since the states may be registered after the clock's plugs are
// made.
struct Program {
  platform::WindowsDisplaysAndPages desk;  // the bubble, the pet and the other windows
  clock::Clock& clock;                     // now, for the bubble and the brain log
  // The root state (the active pet) and the chat state; null while not registered.
  std::function<std::shared_ptr<State>()> state;
  std::function<std::shared_ptr<chat::Chat>()> chat;
  // Whether a focus phase runs / whether the focus timer holds reminders now. Empty: never.
  std::function<bool()> focusing;
  std::function<bool()> holds;
};

// What the delivery needs that the program has elsewhere. Empty: nothing is spoken.
struct Hooks {
  // Speaks `text` in the companion's voice when the voice is on.
  std::function<void(std::string_view text)> speak;
};

// Delivers `notices` at the clock's now. In order:
//  1. the bubble window must exist ("disabled" otherwise, and nothing is sent);
//  2. only when `fresh`: the bubble opens in its "reminder" mode without the keyboard focus unless it
//     shows already (t("host.bubbleDown") when its visibility cannot be read; the opening's error);
//     outside a focus phase the pet moves ({"kind": "reminder"}, with "action" and "sleep" when the
//     first notice with an action names one the active pet has) and the first notice is spoken; the
//     brain log in `logs` gets "reminder delivery: <n> items";
//  3. "reminders-due" with the notices to the bubble (its error is the delivery's);
//  4. "reminders-changed" to the Quimbly window.
// Errors of the motion, the speech, the log and step 4 are ignored.
Status publish(const Program& program, const Hooks& hooks, const std::filesystem::path& logs, const std::vector<Notice>& notices,
               bool fresh);

// The clock's plugs for the companion directory `companion_dir`: the focus timer's hold, `publish`, and
// the reports — a clock that cannot work logs "reminder scheduler unavailable" and sends
// "reminder-error"; a paused reminder is logged, sent as "reminder-error", shown in the bubble and the
// reminders' list is read again. `dispatch` starts task runs (empty: none).
ClockPlugs plugs(Program program, const std::filesystem::path& companion_dir,
                 std::function<Status(SQLite::Database&)> dispatch, Hooks hooks);

}  // namespace quimbly::reminders::delivery
