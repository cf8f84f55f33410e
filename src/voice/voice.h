// The voice settings: `voice.json` in the companion folder, the speech services the pet can speak
// through, their keys and the speaker object the brain speaks with.
//
// The file holds no key: each service's key lives in the keychain through the versioned key store
// (companion/credentials.h) under the binding "voice-<service id>", and the record's `keys` holds the
// reference of the version in use. A key goes only to the address it was saved for: a plain http:// or
// ws:// address is accepted for this computer only (the key would otherwise travel in the clear), and
// when a save moves a service to another address its key reference is dropped, so the key must be
// entered again before anything is said there.
//
// Threads: any thread may call any function. Every change reads, changes and writes `voice.json` under
// one process-wide lock, so two changes never lose each other's work; a read takes it too, since it may
// move a damaged file aside (the file is only ever replaced whole).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "companion/credentials.h"
#include "platform/page_channel.h"

namespace quimbly::voice {

inline constexpr std::string_view kFile = "voice.json";
// A damaged `voice.json` is moved here before the defaults take its place.
inline constexpr std::string_view kBadFile = "voice.json.bad";
// The largest `voice.json` read.
inline constexpr std::uint64_t kMaxFileBytes = 1 << 20;
// To every window after each change, with the view.
inline constexpr std::string_view kChangedEvent = "voice-changed";
// To the Quimbly window, opened on its voice section: the voice was switched on with no service chosen.
inline constexpr std::string_view kServiceNeededEvent = "voice-service-needed";
// Characters (Unicode scalar values), not bytes.
inline constexpr std::size_t kMaxVoice = 200;
inline constexpr std::size_t kMaxInstructions = 500;

// The record of `voice.json`, written with its keys in this order; `keys` is left out when empty.
struct Voice {
  bool enabled = false;
  std::string provider;      // a catalogue id, or ""
  std::string voice;         // the service's voice id
  std::string voiceLabel;    // the voice's name as the page shows it
  std::string baseUrl;       // "" means the service's default address
  std::string model;         // "" means the service's default model
  std::string resourceId;
  std::string appId;
  std::string instructions;  // the speaking style
  std::map<std::string, std::string> keys;  // service id → reference of its key in the store

  // Every member may be missing; unknown ones are ignored. Errors: the reader's (a wrong type, a key
  // given twice).
  static Result<Voice> from_node(const json::Node& node);
  bool operator==(const Voice&) const = default;
};
json::Record to_json(const Voice& voice);

// The speech services, an object keyed by service id, each {"label", "baseUrl", "model", "note"} (the
// packed file the pages read too).
const json::Value& catalogue();
bool is_provider(std::string_view id);

// "voice-" and the service id: where the service's key is kept in the store.
std::string binding(std::string_view provider);

// The stored record of the companion folder `dir`; a missing, unreadable or malformed file gives the
// defaults, and one that is there but unreadable or malformed is first moved to kBadFile (replacing an
// older one), so that the next save does not lose the key references it held.
Voice read(const std::filesystem::path& dir);

// What the pages get: the record without `keys`, plus "hasKey" (a key is stored for the provider) and
// "ready" (provider, voice and its key are set). Keys in ascending order.
json::Value view(const Voice& voice);

// The submitted record checked against the stored one: the record to store. Errors, localized, in this
// order: "host.voiceUnknown" (a provider not in the catalogue), "host.voiceUrl" (an address that is not
// https:// or wss://, or plain http:// or ws:// to anything but this computer written as itself,
// `url::names_loopback`; the check of the beginning is case-sensitive), "host.voiceLong". The voice and the addresses' fields are stored
// trimmed, the label and the instructions as given; `keys` are always the stored ones.
Result<Voice> checked(const Voice& submitted, const Voice& stored);

// The speaker object the brain speaks with: {"apiKey", "provider", "voice"} and the non-empty ones of
// "appId", "baseUrl", "instructions", "model", "resourceId", keys in ascending order. None when the
// voice is off (unless `force`), no provider or voice is chosen, the stored address would not pass
// `checked` (stored by an older release), no key is referenced for the provider, or the key cannot be
// read or is empty. It carries the key: never log it or put it in an error.
std::optional<json::Value> config(credentials::Secrets* secrets, const std::filesystem::path& dir, bool force);

// The changes of the commands, each a read-modify-write under the voice lock. The record written.
// `save`: `checked`, then the stored key references, less the one of a service whose address changed
// (see the top of this file). Errors: `checked`'s, the JSON writer's.
Result<Voice> save(const std::filesystem::path& dir, const Voice& submitted);
// `save_key`: the key saved as a new version of the provider's binding, its reference written, then
// made the version in use. Errors: "host.voiceUnknown", the store's ("host.validKey", the keychain's),
// the JSON writer's.
Result<Voice> save_key(credentials::Secrets& secrets, const std::filesystem::path& dir, std::string_view provider,
                       std::string_view key);
// `set_enabled`: the switch written. Errors: the JSON writer's.
Result<Voice> set_enabled(const std::filesystem::path& dir, bool on);

// Sends "voice-changed" with the record's view to every window (a failure to emit is ignored) and
// returns the view.
json::Value changed(platform::PageChannel& pages, const Voice& voice);

}  // namespace quimbly::voice
