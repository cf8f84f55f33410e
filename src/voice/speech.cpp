/*
 * Turns the stored voice settings into calls to the brain, which does the speaking. `config`
 * yields the speaker object and `say` sends it with the text: `speak_if_on` asks for it only while
 * the voice is on and drops the outcome, while `test_voice` forces it and reports errors.
 * `stop_speech` reads `SPEAKING`, which the notification handler sets. `list_voice_options` goes
 * through a probe instead of `say`, with the submitted settings and, where allowed, the stored
 * key.
 */
#include "voice/speech.h"

#include "brain/methods.h"
#include "base/utf8.h"
#include "library/pets.h"
#include "locale/locale.h"
#include "model_setup/probe.h"
#include "platform/window_labels.h"
#include "voice/notifications.h"

namespace quimbly::voice {
namespace {

// The name the greeting says: the active pet's, as the user sees it, else the product's.
std::string greeting_name(const State& state) {
  auto settings = get_settings(state);
  if (settings && settings->activeId) {
    if (auto pet = library::pet(state.data_dir(), *settings->activeId)) return pet->displayName;
  }
  return locale::t("app.name");
}

}  // namespace

void speak_if_on(app::Threads& threads, std::shared_ptr<companion::runtime::Companion> companion, std::string text) {
  if (!companion) return;
  // Read on the calling thread, so the speaker is the one stored at the time of the call, not when
  // a worker gets to it. Null secrets give no speaker.
  auto speaker = config(companion->secrets().get(), companion->dir(), false);
  if (!speaker) return;
  // The captured `shared_ptr` keeps the companion alive until the brain's call has ended, however
  // long the task waits in the pool.
  threads.spawn([companion, speaker = std::move(*speaker), text = std::move(text)] { (void)say(*companion, speaker, text); });
}

Result<json::Value> say(const host::BrainCalls& brain, const json::Value& speaker, std::string_view text) {
  brain::Client client = QUIMBLY_TRY(brain.client());
  return client.call(brain::methods::kSpeak, json::Record(json::Value{{"speak", speaker}, {"text", std::string(text)}}));
}

Status stop_speech(platform::PageChannel& pages, const host::BrainCalls& brain) {
  (void)pages.emit_to(window_labels::kPet, kSpeechEvent,
                      json::Record(json::Value{{"method", kStopMethod}, {"params", json::Value::object()}}));
  if (!SPEAKING.load()) return ok();
  brain::Client client = QUIMBLY_TRY(brain.client());
  QUIMBLY_TRY(client.call(brain::methods::kSpeechStop, json::Record::object()));
  return ok();
}

Status test_voice(const companion::runtime::Companion& companion, const State& state) {
  auto speaker = config(companion.secrets().get(), companion.dir(), true);
  if (!speaker) return fail(locale::t("host.voiceSetup"));
  QUIMBLY_TRY(say(companion, *speaker, locale::tf("host.voiceHello", {{"name", greeting_name(state)}})));
  return ok();
}

Result<json::Value> list_voice_options(const companion::runtime::Companion& companion, clock::Clock& clock,
                                       const Voice& submitted, std::string_view key) {
  const Voice stored = read(companion.dir());
  const Voice voice = QUIMBLY_TRY(checked(submitted, stored));
  // A key of white space alone counts as empty and so falls back to the stored one.
  std::string api_key(utf8::trim(key));
  if (api_key.empty()) {
    if (auto reference = stored.keys.find(voice.provider); reference != stored.keys.end()) {
      // The stored key belongs to the stored provider at the stored address, so a given address
      // must match both before the key is looked up.
      if (!voice.baseUrl.empty() && (voice.provider != stored.provider || voice.baseUrl != stored.baseUrl)) {
        return fail(locale::t("host.voiceUrlChanged"));
      }
      if (!companion.secrets()) return fail(locale::t("host.keychainOff"));
      credentials::Store store(*companion.secrets());
      api_key = QUIMBLY_TRY(store.key(binding(voice.provider), reference->second));
    }
  }
  const json::Value params = {{"apiKey", api_key},     {"baseUrl", voice.baseUrl},
                              {"model", voice.model},   {"provider", voice.provider},
                              {"resourceId", voice.resourceId}};
  Result<json::Value> answer;
  try {
    answer = model_setup::probe_with_params(companion, clock, json::Value{{"apiKey", ""}},
                                            brain::methods::kVoiceCatalog, params);
  } catch (...) {
    return fail(locale::t("host.voiceList"));
  }
  // The probe masks only the keys of its start-up parameters; this one travels in the call's.
  if (!answer && !api_key.empty() && answer.error().find(api_key) != std::string::npos) {
    // The whole text is replaced, since the brain's error quotes the key.
    return fail(std::string(model_setup::kBrainError));
  }
  return answer;
}

}  // namespace quimbly::voice
