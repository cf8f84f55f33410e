// The companion's voice.
#pragma once

#include <atomic>

namespace quimbly::voice {

// True while the brain plays the companion's speech ("speech.audio"); any other speech notification
// clears it.
inline std::atomic<bool> SPEAKING{false};

}  // namespace quimbly::voice
