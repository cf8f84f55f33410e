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
#include "platform/shell.h"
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
void notify(platform::Shell& shell, std::string_view method, const json::Value& params);

// The chat turn sees every notification the others pass on (`notify`), before the pages do. `shell`
// must outlive the table.
void add_notifications(brain::hooks::Notifications& table, platform::Shell& shell);

// Creates the bubble window of `shell` (hidden, transparent, on top) unless it exists. Error: the
// shell's text.
Status ensure(platform::Shell& shell);

// Hides the bubble window when there is one, and `chat` (when given) forgets what it showed: the
// companion was switched off.
void put_bubble_away(platform::Shell& shell, Chat* chat);

}  // namespace quimbly::chat
