// The brain's speech notifications: the companion's voice as the pet window plays it.
#pragma once

#include <atomic>
#include <string_view>

#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "platform/page_channel.h"

namespace quimbly::voice {

// The pet window's event for speech.
inline constexpr std::string_view kSpeechEvent = "speech";

// True while the brain plays the companion's speech ("speech.audio"); any other speech notification
// clears it.
inline std::atomic<bool> SPEAKING{false};

// The speech notifications: the speaking flag (true for exactly "speech.audio", else false), then
// "speech" {"method", "params"} to the pet window, and nowhere else. A failure to emit is ignored.
// `pages` must outlive the table. Error: the table's, when speech has a handler already.
Status add_notifications(brain::hooks::Notifications& table, platform::PageChannel& pages);

}  // namespace quimbly::voice
