/*
 * Reads, writes and checks the companion's settings record, and derives smaller records of the
 * same type from it. The shape tables drive both directions: unknown keys are refused first, then
 * the fields are read, and the same tables write them out. Backups and the search provider are
 * turned into Settings of their own, so that one validate and one account rule serve the main
 * model, the backups and the search. Reading does not validate; that is a separate call.
 */
#include "companion/companion_settings.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"
#include "companion/catalogue.h"
#include "locale/locale.h"

namespace quimbly::companion {
namespace {

using json::field;
using json::Presence;

constexpr auto kBackupShape = json::shape(
    "BackupModel", false,
    std::make_tuple(field("service", &BackupModel::service), field("baseUrl", &BackupModel::base_url),
                    field("model", &BackupModel::model), field("canSee", &BackupModel::can_see, Presence::defaulted),
                    field("credentialRef", &BackupModel::credential_ref, Presence::defaulted)));

constexpr auto kSearchShape = json::shape(
    "Search", false,
    std::make_tuple(field("credentialRef", &Search::credential_ref, Presence::defaulted),
                    field("provider", &Search::provider),
                    field("baseUrl", &Search::base_url, Presence::defaulted)));

// This table decides which keys are accepted as well as which are read and written. A member of
// Settings not listed here is not stored, and its key in a file is refused as unknown.
constexpr auto kSettingsShape = json::shape(
    "Settings", false,
    std::make_tuple(
        field("fallbacks", &Settings::fallbacks, Presence::defaulted),
        field("search", &Settings::search, Presence::optional_null),
        field("followSearch", &Settings::follow_search, Presence::defaulted),
        field("searchDailyLimit", &Settings::search_daily_limit, Presence::defaulted),
        field("dailyLimit", &Settings::daily_limit, Presence::defaulted),
        field("protocol", &Settings::protocol, Presence::defaulted),
        field("credentialRef", &Settings::credential_ref, Presence::defaulted),
        field("modelVerified", &Settings::model_verified, Presence::defaulted),
        field("toolCheck", &Settings::tool_check, Presence::defaulted),
        field("enabled", &Settings::enabled, Presence::defaulted),
        field("service", &Settings::service, Presence::defaulted),
        field("baseUrl", &Settings::base_url, Presence::defaulted),
        field("model", &Settings::model, Presence::defaulted),
        field("visionModel", &Settings::vision_model, Presence::defaulted),
        field("canSee", &Settings::can_see, Presence::defaulted),
        field("contextWindow", &Settings::context_window, Presence::defaulted),
        field("reminders", &Settings::reminders, Presence::defaulted),
        field("memory", &Settings::memory, Presence::defaulted),
        field("vision", &Settings::vision, Presence::defaulted),
        field("visionShortcut", &Settings::vision_shortcut, Presence::defaulted),
        field("chatSnipShortcut", &Settings::chat_snip_shortcut, Presence::defaulted),
        field("translation", &Settings::translation, Presence::defaulted),
        field("copyTwice", &Settings::copy_twice, Presence::defaulted),
        field("clipboardShortcut", &Settings::clipboard_shortcut, Presence::defaulted),
        field("translationShortcut", &Settings::translation_shortcut, Presence::defaulted),
        field("translationTarget", &Settings::translation_target, Presence::defaulted),
        field("personality", &Settings::personality, Presence::defaulted),
        field("chatShortcut", &Settings::chat_shortcut, Presence::defaulted),
        field("panelShortcut", &Settings::panel_shortcut, Presence::defaulted),
        field("language", &Settings::language, Presence::defaulted)));

constexpr std::array<std::string_view, 4> kProtocols = {"openai-responses", "openai-completions",
                                                        "anthropic-messages", "google-generative-ai"};

// The limits are inclusive: a daily limit of 1000000000 passes and 1000000001 fails; a context
// window of 256 passes and 255 fails.
constexpr std::uint64_t kMaxDailyLimit = 1'000'000'000;
constexpr std::uint32_t kMinContext = 256;
constexpr std::uint32_t kMaxContext = 16'000'000;

// The root address of each search provider's public API; "searxng" is the user's own.
struct Provider {
  std::string_view id;
  std::string_view address;
};
constexpr std::array<Provider, 4> kProviders = {{
    {"brave", "https://api.search.brave.com"},
    {"tavily", "https://api.tavily.com"},
    {"glm", "https://open.bigmodel.cn"},
    {"bocha", "https://api.bochaai.com"},
}};

// Refuses a member whose key the shape does not have: these records are read strictly, so that a
// misspelt key is reported instead of silently taking its default.
template <class FieldList>
Status refuse_unknown(const json::Node& node, const json::Shape<FieldList>& shape) {
  // A node of another kind has no keys to check, so it passes here and is left to the read_record
  // call that follows.
  if (node.kind != json::Node::Kind::object) return ok();
  for (const json::NodeMember& member : node.members) {
    bool known = false;
    json::detail::for_each_field(shape.fields, [&](std::size_t, const auto& f) { known = known || f.key == member.key; });
    // Reading stops at the first unknown key in the record's own order, and the error is placed at
    // the end of that key.
    if (!known) return fail(json::located(fmt::format("unknown field `{}`", member.key), member.key_end));
  }
  return ok();
}

// Adds the name under which the record's key is kept. The reference "none" adds nothing, an empty
// one gives the name bound to service and address, and any other is taken as the name itself.
// Since the target is a set, a backup sharing the main model's account adds no second entry.
void add_account(std::set<std::string>& accounts, const Settings& record) {
  if (record.credential_ref == "none") return;
  if (record.credential_ref.empty()) {
    accounts.insert(credentials::binding(record.service, record.base_url));
  } else {
    accounts.insert(record.credential_ref);
  }
}

}  // namespace

// Gives an empty string both when the catalogue has no such service and when its entry has no
// address.
std::string default_base_url() {
  auto openai = service_info("openai");
  if (!openai) return "";
  return openai->value("baseUrl", std::string());
}

Settings defaults() { return Settings{}; }

std::string_view chinese() { return "zh"; }

// ---- Reading ----------------------------------------------------------------------------------------

Result<BackupModel> BackupModel::from_node(const json::Node& node) {
  QUIMBLY_TRY(refuse_unknown(node, kBackupShape));
  return json::read_record<BackupModel>(node, kBackupShape);
}

Result<Search> Search::from_node(const json::Node& node) {
  QUIMBLY_TRY(refuse_unknown(node, kSearchShape));
  return json::read_record<Search>(node, kSearchShape);
}

Result<Settings> Settings::from_node(const json::Node& node) {
  QUIMBLY_TRY(refuse_unknown(node, kSettingsShape));
  Settings settings = QUIMBLY_TRY(json::read_record<Settings>(node, kSettingsShape));
  // The shape's default cannot tell an absent language from one written out, so the members are
  // searched for the key. A record without it gets "zh", while a record that names it keeps the
  // value read.
  const bool names_language = std::any_of(node.members.begin(), node.members.end(),
                                          [](const json::NodeMember& member) { return member.key == "language"; });
  if (!names_language) settings.language = std::string(chinese());
  return settings;
}

Result<Settings> read_text(std::string_view text) { return json::read_text<Settings>(text); }

Result<Settings> read_value(const json::Value& value) { return json::read<Settings>(value); }

// ---- Writing ----------------------------------------------------------------------------------------

json::Record to_json(const BackupModel& backup) { return json::write_record(backup, kBackupShape); }
json::Record to_json(const Search& search) { return json::write_record(search, kSearchShape); }
json::Record to_json(const Settings& settings) { return json::write_record(settings, kSettingsShape); }
std::string compact(const Settings& settings) { return json::compact(to_json(settings)); }
std::string pretty(const Settings& settings) { return json::pretty(to_json(settings)); }

// ---- Derived records --------------------------------------------------------------------------------

Settings BackupModel::settings() const {
  // Fields not copied keep their defaults, and validate runs over them too, so the default context
  // window must stay within its range or each backup would be refused.
  Settings record;
  record.service = service;
  record.base_url = base_url;
  record.model = model;
  record.can_see = can_see;
  record.credential_ref = credential_ref;
  // An enabled record has its address checked even when empty, so a backup without an address does
  // not pass validate.
  record.enabled = true;
  return record;
}

// Makes the search provider look like a model account, so it shares the address check and the
// credential rule. The stored address counts for "searxng" alone; a listed provider takes its
// address from the table and ignores the stored one.
Result<Settings> Search::account() const {
  std::string address;
  if (provider == "searxng") {
    address = base_url;
  } else {
    auto known = std::find_if(kProviders.begin(), kProviders.end(), [&](const Provider& p) { return p.id == provider; });
    if (known == kProviders.end()) return fail(locale::t("host.searchUnknown"));
    address = known->address;
  }
  Settings record;
  record.service = "custom";
  record.base_url = address;
  record.enabled = true;
  QUIMBLY_TRY(record.validate());
  record.service = "search-" + provider;
  record.credential_ref = credential_ref;
  return record;
}

// ---- Checks -----------------------------------------------------------------------------------------

Status Settings::validate() const {
  // The checks run in order and the first failure is the one returned. Two backups are allowed, a
  // third is refused, and an excessive daily limit gives the same message.
  if (fallbacks.size() > 2 || daily_limit > kMaxDailyLimit) return fail(locale::t("host.backupLimits"));
  for (const BackupModel& backup : fallbacks) {
    if (utf8::trim(backup.model).empty()) return fail(locale::t("host.backupName"));
    // The derived record takes no backups or search from its owner, so this nested call does not
    // come back to the same lists.
    QUIMBLY_TRY(backup.settings().validate());
  }
  // Only the outcome is used here: the call fails for an unlisted provider or an address that does
  // not pass, and the derived record is dropped.
  if (search) QUIMBLY_TRY(search->account());
  // The service must be in the catalogue even when the record is disabled, whereas an empty
  // address is let through in that case.
  QUIMBLY_TRY(service_info(service));
  if (!protocol.empty() && std::find(kProtocols.begin(), kProtocols.end(), protocol) == kProtocols.end()) {
    return fail(locale::t("host.protocolUnknown"));
  }
  // Checked only: the address is normalized where it is saved (the model set-up, each backup entry).
  if (!base_url.empty() || enabled) QUIMBLY_TRY(credentials::endpoint(base_url));
  if (context_window < kMinContext || context_window > kMaxContext) return fail(locale::t("host.contextRange"));
  if (!locale::is_valid_choice(language)) return fail(locale::t("host.languageUnknown"));
  return ok();
}

Result<std::set<std::string>> Settings::credential_accounts() const {
  std::set<std::string> accounts;
  add_account(accounts, *this);
  for (const BackupModel& backup : fallbacks) add_account(accounts, backup.settings());
  if (search) {
    // A search provider that gives no valid account fails the whole call, so the caller gets the
    // error and not a set with that account left out.
    const Settings account = QUIMBLY_TRY(search->account());
    add_account(accounts, account);
  }
  return accounts;
}

Result<std::string> credential(const Settings& settings, credentials::Store& store) {
  // Passes both the name bound to service and address and the record's own reference. For a search
  // key, the settings must be those from Search::account, whose service and address form the
  // binding.
  return store.key(credentials::binding(settings.service, settings.base_url), settings.credential_ref);
}

}  // namespace quimbly::companion
