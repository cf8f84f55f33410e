/*
 * Passes the brain's speech notifications to the pet window alone: `SPEAKING` is updated before
 * the event goes out, and the handler returns `Next::stop` even when emitting fails.
 */
#include "voice/notifications.h"

#include <string>

#include "brain/methods.h"
#include "platform/window_labels.h"

namespace quimbly::voice {

Status add_notifications(brain::hooks::Notifications& table, platform::PageChannel& pages) {
  return table.on_prefix(std::string(brain::methods::kSpeechPrefix), [&pages](const std::string& method, const json::Value& params) {
    SPEAKING.store(method == brain::methods::kSpeechAudio);
    (void)pages.emit_to(window_labels::kPet, kSpeechEvent, brain::hooks::payload(method, params));
    return brain::hooks::Next::stop;
  });
}

}  // namespace quimbly::voice
