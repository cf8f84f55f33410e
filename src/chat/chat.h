// The chat turn's state and the bubble window the companion talks in.
//
// Threads: every function may be called from any thread; `Chat` guards itself with its own lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "core/app.h"
#include "platform/window_labels.h"

namespace quimbly::chat {

inline constexpr std::string_view kBubbleLabel = window_labels::kBubble;
inline constexpr std::string_view kBubblePage = "plain.html";

// The chat state, registered at start-up.
class Chat {
 public:
  // The last payload shown in the bubble, none when nothing is shown. Guarded by `mutex`.
  std::optional<json::Value> last_bubble;
  std::mutex mutex;
};

// Applies one notification of the brain to the chat turn and the bubble (among them "crash",
// "chat.steps", "chat.delta", "chat.rewind" and "approval.ask"). The chat turn is not built yet, so it
// changes nothing: the pages learn of the notification from the companion's "brain-event".
void notify(app::App& app, std::string_view method, const json::Value& params);

// The chat turn sees every notification the others pass on (`notify`), before the pages do. `app`
// must outlive the table.
void add_notifications(brain::hooks::Notifications& table, app::App& app);

// Creates the bubble window (hidden, transparent, on top) unless it exists. Error: the shell's text.
Status ensure(app::App& app);

}  // namespace quimbly::chat
