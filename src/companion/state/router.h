// The companion's notification router: what the brain supervisor calls for every notification of the
// brain and for its own "ready" and "crash". It passes each on to the pages:
//   "speech." and longer names beginning so: the voice's speaking flag (true for exactly
//       "speech.audio", else false), then "speech" {"method", "params"} to the pet window;
//   "chat.remembered": the tip "memory" noticed; "memory-changed" (null) to the Quimbly window;
//       "brain-event" to the bubble with the parameters plus "receipt", the recent memory write of the
//       parameters' "token" (the empty text when it is not a text; null when there is none); and
//       "brain-event" to the pet with the parameters as received. Nothing reaches the chat turn;
//   "chat.reminderChanged": "reminders-changed" (null) to the Quimbly window, the tip "reminder"
//       noticed, then as every other name:
//   every other name: the chat turn's `chat::notify`, then "brain-event" {"method", "params"} to every
//       window.
// A failure to emit is ignored; the router keeps no state.
//
// Threads: runs on the supervisor's threads. It takes only the host API's recent-write lock and the
// locks inside `chat::notify`, never the companion's configuration or supervisor lock (the companion
// stops supervisors while holding those).
#pragma once

#include <string>

#include "base/json.h"
#include "core/app.h"
#include "host/host.h"

namespace quimbly::companion {

inline constexpr std::string_view kBrainEvent = "brain-event";
inline constexpr std::string_view kSpeechEvent = "speech";
inline constexpr std::string_view kMemoryChangedEvent = "memory-changed";
inline constexpr std::string_view kRemindersChangedEvent = "reminders-changed";

void route(app::App& app, host::Host& host, const std::string& method, const json::Value& params);

}  // namespace quimbly::companion
