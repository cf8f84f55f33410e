// Speech: the pet says things aloud in the voice of the voice settings. The brain speaks and streams
// the audio back as "speech.*" notifications, which go to the pet window (voice/notifications.h), whose
// page plays them. Here: speaking when the voice is on, saying with a given speaker, stopping, the settings'
// test and the list of a service's voices.
//
// Threads: any thread may call these; each brain call blocks its caller up to the link's limit (70 s),
// except `speak_if_on`, which hands the call to the worker pool and returns at once. Speech requests
// are not serialized: two may overlap.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "companion/runtime/companion.h"
#include "core/threads.h"
#include "core/state.h"
#include "platform/page_channel.h"
#include "voice/voice.h"

namespace quimbly::voice {

// The pet window's "speech" event that stops its playback.
inline constexpr std::string_view kStopMethod = "speech.stop";

// Says `text` in `companion`'s voice when the voice is on and set up, on the worker pool of `threads`;
// nothing is reported, whatever happens (voice off, no brain, the brain's error).
void speak_if_on(app::Threads& threads, std::shared_ptr<companion::runtime::Companion> companion, std::string text);

// The brain's "speak" {"speak": speaker, "text"}: its answer. Errors: "disabled" while no brain runs,
// the link's ("crash", "timeout"), the brain's own text.
Result<json::Value> say(const host::BrainCalls& brain, const json::Value& speaker, std::string_view text);

// Stops speech: "speech" {"method": "speech.stop", "params": {}} to the pet window first, whatever the
// brain is doing; then, only while the brain is speaking (`SPEAKING`), its "speech_stop". Errors: those
// of the brain's call.
Status stop_speech(platform::PageChannel& pages, const host::BrainCalls& brain);

// The settings' test: the greeting "host.voiceHello" with the active pet's name (the product's name
// without an active pet, or when it cannot be read), said with the speaker of the voice settings even
// while the voice is off. Errors: "host.voiceSetup" without a complete speaker; `say`'s.
Status test_voice(const companion::runtime::Companion& companion, const State& state);

// The voices a service offers for the submitted settings and typed `key`, through a one-shot brain's
// "voice_catalog" {"apiKey", "baseUrl", "model", "provider", "resourceId"}: its answer unchanged. An
// empty key means the stored one, unless the provider or a given address differ from the stored ones.
// Errors: `checked`'s, "host.voiceUrlChanged", the store's, the probe's, "host.voiceList" when the probe
// ends abnormally.
Result<json::Value> list_voice_options(const companion::runtime::Companion& companion, clock::Clock& clock,
                                       const Voice& submitted, std::string_view key);

}  // namespace quimbly::voice
