// The reminders' notification: the brain changed a reminder ("chat.reminderChanged").
#pragma once

#include <string_view>

#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "platform/page_channel.h"

namespace quimbly::reminders {

// The Quimbly window's event after a reminder changed.
inline constexpr std::string_view kRemindersChangedEvent = "reminders-changed";

// "chat.reminderChanged": "reminders-changed" (null) to the Quimbly window, the tip "reminder" noticed,
// then passed on like every other notification (the chat turn, then every page). A failure to emit is
// ignored. `pages` must outlive the table. Error: the table's.
Status add_notifications(brain::hooks::Notifications& table, platform::PageChannel& pages);

}  // namespace quimbly::reminders
