#include "voice/voice.h"

#include <mutex>
#include <tuple>

#include "base/files.h"
#include "base/json_files.h"
#include "base/resources.h"
#include "base/utf8.h"
#include "locale/locale.h"
#include "url/url.h"

namespace quimbly::voice {
namespace {

using json::field;

constexpr std::string_view kCatalogue = "resources/companion/voices.json";
using json::Presence;

constexpr auto kShape = json::shape(
    "Voice", false,
    std::make_tuple(field("enabled", &Voice::enabled, Presence::defaulted),
                    field("provider", &Voice::provider, Presence::defaulted),
                    field("voice", &Voice::voice, Presence::defaulted),
                    field("voiceLabel", &Voice::voiceLabel, Presence::defaulted),
                    field("baseUrl", &Voice::baseUrl, Presence::defaulted),
                    field("model", &Voice::model, Presence::defaulted),
                    field("resourceId", &Voice::resourceId, Presence::defaulted),
                    field("appId", &Voice::appId, Presence::defaulted),
                    field("instructions", &Voice::instructions, Presence::defaulted),
                    field("keys", &Voice::keys, Presence::defaulted)));

// Held by every read-modify-write of `voice.json`.
std::mutex& changes() {
  static std::mutex lock;
  return lock;
}

std::string trimmed(std::string_view text) { return std::string(utf8::trim(text)); }

// Plain http:// and ws:// carry the key in the clear: only to this computer, named so that no reader
// can take the address for another host.
bool to_this_computer(std::string_view address) {
  std::string as_web(address);
  if (as_web.starts_with("ws://")) as_web.replace(0, 2, "http");  // read as browsers read http
  return url::names_loopback(as_web);
}

bool address_allowed(std::string_view address) {
  if (address.starts_with("https://") || address.starts_with("wss://")) return true;
  if (address.starts_with("http://") || address.starts_with("ws://")) return to_this_computer(address);
  return false;
}

// With the voice lock held, so that a reader never moves aside a file a change has just written. A
// damaged file is kept as voice.json.bad: its key references still name keys in the keychain.
Voice read_locked(const std::filesystem::path& dir) {
  return json_files::read_or_keep_aside<Voice>(dir / kFile, kMaxFileBytes).value_or(Voice{});
}

Result<Voice> write(const std::filesystem::path& dir, const Voice& voice) {
  QUIMBLY_TRY(json_files::publish_json(dir / kFile, to_json(voice)));
  return voice;
}

}  // namespace

Result<Voice> Voice::from_node(const json::Node& node) { return json::read_record<Voice>(node, kShape); }

json::Record to_json(const Voice& voice) {
  json::Record out = json::Record::object();
  out["enabled"] = voice.enabled;
  out["provider"] = voice.provider;
  out["voice"] = voice.voice;
  out["voiceLabel"] = voice.voiceLabel;
  out["baseUrl"] = voice.baseUrl;
  out["model"] = voice.model;
  out["resourceId"] = voice.resourceId;
  out["appId"] = voice.appId;
  out["instructions"] = voice.instructions;
  if (!voice.keys.empty()) {
    json::Record keys = json::Record::object();
    for (const auto& [id, reference] : voice.keys) keys[id] = reference;
    out["keys"] = std::move(keys);
  }
  return out;
}

const json::Value& catalogue() {
  // Packed with the program; the pages read the same file ("companion/voices.json").
  static const json::Value services = [] {
    auto text = resources::find(kCatalogue);
    auto parsed = text ? json::parse(*text) : Result<json::Value>(fail("no catalogue"));
    return parsed && parsed->is_object() ? *parsed : json::Value::object();
  }();
  return services;
}

bool is_provider(std::string_view id) { return catalogue().contains(std::string(id)); }

std::string binding(std::string_view provider) { return "voice-" + std::string(provider); }

Voice read(const std::filesystem::path& dir) {
  std::lock_guard guard(changes());
  return read_locked(dir);
}

json::Value view(const Voice& voice) {
  const bool has_key = !voice.provider.empty() && voice.keys.contains(voice.provider);
  return {
      {"appId", voice.appId},
      {"baseUrl", voice.baseUrl},
      {"enabled", voice.enabled},
      {"hasKey", has_key},
      {"instructions", voice.instructions},
      {"model", voice.model},
      {"provider", voice.provider},
      {"ready", has_key && !voice.voice.empty()},
      {"resourceId", voice.resourceId},
      {"voice", voice.voice},
      {"voiceLabel", voice.voiceLabel},
  };
}

Result<Voice> checked(const Voice& submitted, const Voice& stored) {
  if (!submitted.provider.empty() && !is_provider(submitted.provider)) return fail(locale::t("host.voiceUnknown"));
  const std::string address = trimmed(submitted.baseUrl);
  if (!address.empty() && !address_allowed(address)) return fail(locale::t("host.voiceUrl"));
  if (utf8::count(submitted.voice) > kMaxVoice || utf8::count(submitted.instructions) > kMaxInstructions) {
    return fail(locale::t("host.voiceLong"));
  }
  return Voice{.enabled = submitted.enabled,
               .provider = submitted.provider,
               .voice = trimmed(submitted.voice),
               .voiceLabel = submitted.voiceLabel,
               .baseUrl = address,
               .model = trimmed(submitted.model),
               .resourceId = trimmed(submitted.resourceId),
               .appId = trimmed(submitted.appId),
               .instructions = submitted.instructions,
               .keys = stored.keys};
}

std::optional<json::Value> config(credentials::Secrets* secrets, const std::filesystem::path& dir, bool force) {
  const Voice voice = read(dir);
  if (!voice.enabled && !force) return std::nullopt;
  if (voice.provider.empty() || voice.voice.empty() || secrets == nullptr) return std::nullopt;
  // An address stored before the check was what it is now goes no key where a save would not.
  if (!voice.baseUrl.empty() && !address_allowed(voice.baseUrl)) return std::nullopt;
  auto reference = voice.keys.find(voice.provider);
  if (reference == voice.keys.end()) return std::nullopt;
  credentials::Store store(*secrets);
  auto key = store.key(binding(voice.provider), reference->second);
  if (!key || key->empty()) return std::nullopt;
  json::Value speaker = {{"apiKey", *key}, {"provider", voice.provider}, {"voice", voice.voice}};
  const std::pair<const char*, const std::string*> optional[] = {{"appId", &voice.appId},
                                                                 {"baseUrl", &voice.baseUrl},
                                                                 {"instructions", &voice.instructions},
                                                                 {"model", &voice.model},
                                                                 {"resourceId", &voice.resourceId}};
  for (const auto& [name, value] : optional) {
    if (!value->empty()) speaker[name] = *value;
  }
  return speaker;
}

Result<Voice> save(const std::filesystem::path& dir, const Voice& submitted) {
  std::lock_guard guard(changes());
  const Voice stored = read_locked(dir);
  Voice next = QUIMBLY_TRY(checked(submitted, stored));
  // A key reference stays only while its key goes where it was saved for. The stored provider's key
  // belongs to the stored address: it goes when that provider stays and its address changes, or when
  // another provider is chosen while it had an address of its own (which the record then forgets). So
  // the key of a provider not chosen always belongs to its default address, and it goes when that
  // provider is chosen with an address of its own.
  if (!stored.provider.empty()) {
    const bool same = next.provider == stored.provider;
    if (same ? next.baseUrl != stored.baseUrl : !stored.baseUrl.empty()) next.keys.erase(stored.provider);
  }
  if (!next.provider.empty() && next.provider != stored.provider && !next.baseUrl.empty()) {
    next.keys.erase(next.provider);
  }
  return write(dir, next);
}

Result<Voice> save_key(credentials::Secrets& secrets, const std::filesystem::path& dir, std::string_view provider,
                       std::string_view key) {
  if (!is_provider(provider)) return fail(locale::t("host.voiceUnknown"));
  const std::string bound = binding(provider);
  credentials::Store store(secrets);
  std::lock_guard guard(changes());
  Voice voice = read_locked(dir);
  credentials::Accounts in_use;
  if (auto old = voice.keys.find(std::string(provider)); old != voice.keys.end()) in_use.insert(old->second);
  const std::string reference = QUIMBLY_TRY(store.save(dir, bound, key, json::Value{{"service", bound}}, in_use));
  voice.keys[std::string(provider)] = reference;
  voice = QUIMBLY_TRY(write(dir, voice));
  (void)store.activated(dir, bound, reference, credentials::Accounts{reference});
  return voice;
}

Result<Voice> set_enabled(const std::filesystem::path& dir, bool on) {
  std::lock_guard guard(changes());
  Voice voice = read_locked(dir);
  voice.enabled = on;
  return write(dir, voice);
}

json::Value changed(platform::PageChannel& pages, const Voice& voice) {
  json::Value shown = view(voice);
  (void)pages.emit_all(kChangedEvent, json::Record(shown));
  return shown;
}

}  // namespace quimbly::voice
