// The companion settings: everything the user configures about the model-backed companion, one record
// stored as `settings.json` in the companion folder. The main model (service, address, model, key
// reference), up to two backup models, the web search service, two daily limits, the feature
// switches, six global shortcuts, the translation target, a personality text and the interface
// language.
//
// Reading is strict, the same from file text, a parsed value or a command argument: a key the record
// does not have fails (in the nested records too), a key given twice in the file fails, types are
// exact (no fractions, exponents, negative or quoted numbers, and null only for "search" and
// "toolCheck"), and nothing is trimmed or case-folded. Absent keys take the default record's values,
// except "language", which becomes "zh": files from before the language choice were Chinese.
//
// Writing gives all 30 keys in field order, compact (for the pages) or pretty (the file).
//
// Key references ("credentialRef" of the record, of each backup and of the search entry): "none" is
// no key; "" is the key stored under the record's binding itself; anything else is a versioned
// reference of the credential store, "<binding>/...".
//
// Plain values and pure functions, except `credential`, which reads the keychain.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "companion/credentials.h"

namespace quimbly::companion {

struct Settings;

// A backup model. "service", "baseUrl" and "model" are required when read.
struct BackupModel {
  std::string service;
  std::string base_url;
  std::string model;
  bool can_see = false;
  std::string credential_ref;  // "" reuses the key stored for this service and address

  static Result<BackupModel> from_node(const json::Node& node);
  bool operator==(const BackupModel&) const = default;

  // The default record with this entry's service, address, model, canSee and key reference, enabled.
  Settings settings() const;
};

// A separate web search service. "provider" is required when read.
struct Search {
  std::string credential_ref;
  std::string provider;  // "brave", "tavily", "glm", "bocha" or "searxng"
  std::string base_url;  // used by "searxng" only

  static Result<Search> from_node(const json::Node& node);
  bool operator==(const Search&) const = default;

  // The search service as a settings record: service "search-<provider>", the provider's address (the
  // fixed root of its public API, or the entry's own for "searxng"), the entry's key reference.
  // Errors, localized: "host.searchUnknown", or the address check's.
  Result<Settings> account() const;
};

std::string default_base_url();

struct Settings {
  std::vector<BackupModel> fallbacks;
  std::optional<Search> search;
  bool follow_search = true;
  std::uint32_t search_daily_limit = 20;
  std::uint64_t daily_limit = 0;
  std::string protocol;
  std::string credential_ref;
  bool model_verified = false;
  json::Value tool_check;  // kept as it is
  bool enabled = false;
  std::string service = "openai";
  std::string base_url = default_base_url();
  std::string model = "gpt-5.4-mini";
  std::string vision_model;
  bool can_see = false;
  std::uint32_t context_window = 32768;
  bool reminders = true;
  bool memory = true;
  bool vision = true;
  std::string vision_shortcut = "Control+Shift+4";
  std::string chat_snip_shortcut;
  bool translation = true;
  bool copy_twice = true;
  std::string clipboard_shortcut = "Control+Shift+2";
  std::string translation_shortcut = "Control+Shift+3";
  std::string translation_target = "auto";
  std::string personality;
  std::string chat_shortcut;
  std::string panel_shortcut = "Control+Shift+1";
  std::string language = "system";

  // Reads the record from a tree (text or value). Errors: the reader's texts, and
  // "unknown field `<key>`" for a key the record does not have.
  static Result<Settings> from_node(const json::Node& node);
  bool operator==(const Settings&) const = default;

  // Checks the record, changing nothing; the first failure's localized text: "host.backupLimits",
  // "host.backupName", a backup's own check, the search entry's, "host.unknownService",
  // "host.protocolUnknown", the address check's, "host.contextRange", "host.languageUnknown".
  Status validate() const;

  // The keychain accounts the record refers to, each once, in ascending byte order: the record's own,
  // each backup's, the search entry's ("none" adds nothing, "" the binding). Error: the search
  // entry's.
  Result<std::set<std::string>> credential_accounts() const;
};

// The default record (language "system").
Settings defaults();

// "zh": the language of a record that does not name one.
std::string_view chinese();

// The record from the text of settings.json, from a parsed value, or from a command argument.
Result<Settings> read_text(std::string_view text);
Result<Settings> read_value(const json::Value& value);

// The record's JSON form in field order; the compact text for the pages, the pretty one for the file.
json::Record to_json(const Settings& settings);
json::Record to_json(const BackupModel& backup);
json::Record to_json(const Search& search);
std::string compact(const Settings& settings);
std::string pretty(const Settings& settings);

// The key of a record (or settings-shaped record): its binding's key for its "credentialRef" ("" when
// there is none; "none" without touching the keychain). Errors: the store's.
Result<std::string> credential(const Settings& settings, credentials::Store& store);

}  // namespace quimbly::companion
