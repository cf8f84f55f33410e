/*
 * Handles the brain's reminder-change notification by prompting the Quimbly window and the tips,
 * ignoring the payload and any failed send, and lets later handlers see it too.
 */
#include "reminders/notifications.h"

#include <string>

#include "brain/methods.h"
#include "chat/tips.h"
#include "platform/window_labels.h"

namespace quimbly::reminders {

Status add_notifications(brain::hooks::Notifications& table, platform::PageChannel& pages) {
  return table.on(std::string(brain::methods::kChatReminderChanged), [&pages](const std::string&, const json::Value&) {
    (void)pages.emit_to(window_labels::kQuimbly, kRemindersChangedEvent, json::Record(nullptr));
    tips::noticed("reminder");
    return brain::hooks::Next::pass_on;
  });
}

}  // namespace quimbly::reminders
