// A model connection as the set-up page edits it, before it becomes the companion's main model:
// service, address, model names, picture ability, context length and API kind. It holds no key; its
// key belongs to it through its binding (`credentials::binding` of its service and address).
//
// JSON form: read from an object with exactly the seven keys (every key required, no other key, no
// key twice) or from an array of the seven values in field order; written as an object with sorted
// keys ("baseUrl", "canSee", "contextWindow", "model", "protocol", "service", "visionModel").
//
// `normalized`, `from_settings` and `install` touch no shared state. `reference`, `legacy_binding` and
// `key` take the companion's settings lock for their comparison only: the caller must not hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "companion/companion_settings.h"
#include "companion/runtime/companion.h"

namespace quimbly::model_setup::draft {

struct Draft {
  std::string service;
  std::string base_url;
  std::string model;
  std::string vision_model;  // "" uses `model` for pictures
  bool can_see = false;
  std::uint32_t context_window = 0;
  std::string protocol;

  static Result<Draft> from_node(const json::Node& node);
  bool operator==(const Draft&) const = default;

  // Checked against the catalogue, in this order (the first failure decides; texts localized):
  // the service ("host.unknownService"); the address made `credentials::endpoint`'s form (its texts);
  // the model names trimmed; an empty model when one is required ("host.enterModel"); a name over
  // 200 bytes or with a control character ("host.modelBad"); the context window outside 256 to
  // 16,000,000 ("host.contextRange"); the catalogue's protocol for every service but "custom"; a
  // protocol outside the four ("host.pickProtocol").
  static Result<Draft> normalized(Draft draft, bool model_required);

  // The main model of `settings`, unchanged; an empty protocol takes the catalogue's for the service
  // ("" for a service the catalogue lacks).
  static Draft from_settings(const companion::Settings& settings);

  // Writes the seven fields and `reference` as "credentialRef" into `settings`; nothing else.
  void install(companion::Settings& settings, std::string reference) const;

  // `credentials::binding` of the service and address.
  std::string binding() const;

  // The key reference that goes with the draft: its binding's pending version when the key store has
  // a record for the binding; else the settings' "credentialRef" when the settings' main model has the
  // same binding; else "". Errors: the key store's.
  Result<std::string> reference(companion::runtime::Companion& companion) const;

  // The binding of a key the main model keeps under its unversioned name: the settings' own binding
  // (from their stored address) when the service is the draft's, their "credentialRef" is empty and
  // their address normalizes to the draft's; else none.
  std::optional<std::string> legacy_binding(companion::runtime::Companion& companion) const;

  // The draft's key ("" when there is none) for `reference`; an empty reference reads the legacy
  // binding's item when there is one. Errors: the key store's and the keychain's.
  Result<std::string> key(companion::runtime::Companion& companion, std::string_view reference) const;
};

// The written form (sorted keys).
json::Value to_value(const Draft& draft);
json::Record to_json(const Draft& draft);

// Reads a draft from a value in memory (a stored draft, a command argument).
Result<Draft> read_value(const json::Value& value);

// The key store on the companion's secrets. Error: "no keychain on this desktop".
Result<credentials::Store> store_of(const companion::runtime::Companion& companion);

}  // namespace quimbly::model_setup::draft
