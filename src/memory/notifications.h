// The memory's notification: the brain wrote to the notebook during a chat turn ("chat.remembered").
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "platform/page_channel.h"

namespace quimbly::memory {

// The Quimbly window's event after the notebook changed.
inline constexpr std::string_view kMemoryChangedEvent = "memory-changed";

// The undo notice of the chat turn `token`'s write as the bubble shows it (`RecentWrite::notice`, read
// under its mutex), none when there is none.
using ReceiptNotice = std::function<std::optional<json::Value>(std::string_view token)>;

// "chat.remembered": the tip "memory" noticed; "memory-changed" (null) to the Quimbly window;
// "brain-event" to the bubble with the parameters plus "receipt", the receipt of the parameters'
// "token" (the empty text when it is not a text; null when there is none; parameters that are not an
// object become one); and "brain-event" to the pet with the parameters as received. Nothing else sees
// it, the chat turn included. A failure to emit is ignored. `pages` must outlive the table. Error: the
// table's.
Status add_notifications(brain::hooks::Notifications& table, platform::PageChannel& pages, ReceiptNotice receipt);

}  // namespace quimbly::memory
