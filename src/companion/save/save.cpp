#include "companion/save/save.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/utf8.h"
#include "brain/methods.h"
#include "companion/catalogue.h"
#include "companion/commit.h"
#include "locale/locale.h"
#include "model_setup/draft.h"
#include "model_setup/probe.h"
#include "shortcuts/shortcuts.h"

namespace quimbly::companion::save {
namespace {

namespace fs = std::filesystem;
using runtime::Companion;

using BackupKeys = std::optional<std::vector<std::optional<std::string>>>;

constexpr std::string_view kSearchPrefix = "search-";

// Whether the catalogue says the service needs a key. Error: "host.unknownService".
Result<bool> needs_key(std::string_view service) {
  json::Record info = QUIMBLY_TRY(service_info(service));
  return info.contains("keyRequired") && info["keyRequired"] == true;
}

// The key of an entry: the typed one (checked), else the one its key reference names, else the one
// the entry's binding reuses from the settings in force, else the binding's pending version.
Result<std::string> resolve_key(const fs::path& dir, Settings& record, const std::optional<std::string>& typed,
                                const credentials::Accounts& old_accounts, credentials::Store& store) {
  if (typed) return credentials::checked_key(*typed);
  const std::string binding = credentials::binding(record.service, record.base_url);
  if (record.credential_ref.empty()) {
    const std::string versions = binding + "/";
    for (const std::string& account : old_accounts) {
      if (account == binding) break;
      if (account.starts_with(versions)) {
        record.credential_ref = account;
        break;
      }
    }
  }
  std::string key = QUIMBLY_TRY(store.key(binding, record.credential_ref));
  if (!key.empty() || !record.credential_ref.empty()) return key;
  auto pending = QUIMBLY_TRY(store.pending(dir, binding));
  if (!pending) return std::string();
  key = QUIMBLY_TRY(store.key(binding, *pending));
  record.credential_ref = *pending;
  return key;
}

// The draft of a backup entry's model, as a JSON object.
json::Value model_draft(const Settings& record) {
  return model_setup::draft::to_value(model_setup::draft::Draft::from_settings(record));
}

// Whether the page changed nothing that a key hangs on.
bool keys_untouched(const Settings& fresh, const Settings& old, const BackupKeys& backup_keys,
                    const std::optional<std::string>& search_key) {
  return !backup_keys && !search_key && fresh.fallbacks == old.fallbacks && fresh.search == old.search;
}

}  // namespace

Result<std::vector<Candidate>> resolve_online_keys(const fs::path& dir, Settings& fresh, const Settings& old,
                                                   const BackupKeys& backup_keys,
                                                   const std::optional<std::string>& search_key,
                                                   credentials::Store& store, const KeyTest* test) {
  std::vector<Candidate> candidates;
  if (keys_untouched(fresh, old, backup_keys, search_key)) return candidates;
  if (backup_keys && backup_keys->size() > fresh.fallbacks.size()) return fail(locale::t("host.backupKeysMismatch"));
  std::vector<std::optional<std::string>> typed = backup_keys.value_or(std::vector<std::optional<std::string>>{});
  typed.resize(fresh.fallbacks.size());
  const credentials::Accounts old_accounts = QUIMBLY_TRY(old.credential_accounts());

  auto tested = [&](const Candidate& candidate, std::string_view label) -> Status {
    if (test == nullptr) return ok();
    auto passed = (*test)(candidate.record, candidate.key, candidate.is_search);
    if (passed) return ok();
    std::vector<std::string> keys;
    if (!candidate.key.empty()) keys.push_back(candidate.key);
    return fail(std::string(label) + model_setup::safe_error(passed.error(), keys));
  };

  for (std::size_t i = 0; i < fresh.fallbacks.size(); ++i) {
    BackupModel& entry = fresh.fallbacks[i];
    const std::string label = fmt::format("backup:{}:", i + 1);
    if (!typed[i] && std::find(old.fallbacks.begin(), old.fallbacks.end(), entry) != old.fallbacks.end()) continue;
    entry.base_url = QUIMBLY_TRY(credentials::endpoint(entry.base_url));
    Candidate candidate{.is_search = false, .index = i, .record = entry.settings(), .entered = typed[i].has_value()};
    candidate.key = QUIMBLY_TRY(resolve_key(dir, candidate.record, typed[i], old_accounts, store));
    if (candidate.key.empty()) {
      const bool needed = QUIMBLY_TRY(needs_key(candidate.record.service));
      if (needed) return fail(label + std::string(kMissingKey));
    }
    QUIMBLY_TRY(tested(candidate, label));
    candidates.push_back(std::move(candidate));
  }

  const bool search_unchanged = !search_key && old.search && fresh.search == old.search;
  if (fresh.search && !search_unchanged) {
    Settings record = QUIMBLY_TRY(fresh.search->account());
    Candidate candidate{.is_search = true, .record = std::move(record), .entered = search_key.has_value()};
    candidate.key = QUIMBLY_TRY(resolve_key(dir, candidate.record, search_key, old_accounts, store));
    if (candidate.key.empty() && fresh.search->provider != "searxng") return fail("search:" + std::string(kMissingKey));
    QUIMBLY_TRY(tested(candidate, "search:"));
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

Result<std::vector<Staged>> store_online_keys(const fs::path& dir, Settings& fresh, const std::vector<Candidate>& candidates,
                                              credentials::Store& store, credentials::Accounts& in_use) {
  std::vector<Staged> staged;
  for (const Candidate& candidate : candidates) {
    const std::string binding = credentials::binding(candidate.record.service, candidate.record.base_url);
    std::string reference = candidate.record.credential_ref;
    if (candidate.entered) {
      json::Value draft = json::Value::object();
      if (candidate.is_search) {
        draft["service"] = candidate.record.service;
      } else {
        draft = model_draft(candidate.record);
      }
      reference = QUIMBLY_TRY(store.save(dir, binding, candidate.key, draft, in_use));
    }
    in_use.insert(reference.empty() ? binding : reference);
    if (candidate.is_search) {
      fresh.search->credential_ref = reference;
    } else {
      fresh.fallbacks[candidate.index].credential_ref = reference;
    }
    if (!reference.empty() && reference != "none") staged.push_back(Staged{binding, reference});
  }
  return staged;
}

void keep_main_model(Settings& fresh, const Settings& old) {
  model_setup::draft::Draft::from_settings(old).install(fresh, old.credential_ref);
  fresh.model_verified = old.model_verified;
  fresh.tool_check = old.tool_check;
}

namespace {

// A key test as the save remembers it: the record and the key, whatever the entry's position.
Candidate trial(const Settings& record, std::string_view key, bool is_search) {
  return Candidate{.is_search = is_search, .record = record, .key = std::string(key)};
}

// Notes the entries of `now` that `earlier` lacks. An entry that resolved earlier in this save to
// another key or key version means someone stored a different key for that credential meanwhile: the
// save cannot tell which one the page meant, and is refused with "host.settingsChanged".
Status same_keys(std::vector<Candidate>& earlier, const std::vector<Candidate>& now) {
  for (const Candidate& candidate : now) {
    auto seen = std::ranges::find_if(earlier, [&](const Candidate& before) {
      return before.is_search == candidate.is_search && before.index == candidate.index;
    });
    if (seen == earlier.end()) {
      earlier.push_back(candidate);
    } else if (*seen != candidate) {
      return fail(locale::t("host.settingsChanged"));
    }
  }
  return ok();
}

// A shortcut text that names no key combination ("Hyper+Banana") is refused whether or not its feature
// is on now: it would be claimed as it stands once the feature is switched on. Blank texts are left to
// the check that runs when the shortcuts are claimed (only some may be blank).
Status check_shortcuts(const Settings& settings) {
  const std::pair<const std::string&, std::string_view> texts[] = {
      {settings.chat_shortcut, "host.chatKeyBad"},         {settings.panel_shortcut, "host.panelKeyBad"},
      {settings.vision_shortcut, "host.snipKeyBad"},       {settings.chat_snip_shortcut, "host.snipKeyBad"},
      {settings.translation_shortcut, "host.translateKeyBad"}, {settings.clipboard_shortcut, "clip.badKey"},
  };
  for (const auto& [text, refusal] : texts) {
    if (!utf8::trim(text).empty() && !shortcuts::parse(text)) return fail(locale::t(refusal));
  }
  return ok();
}

// The part of a save under the configuration lock, once every key of `candidates` passed its test
// against `old`, the settings in force: stores the typed keys, writes and applies `fresh` with the way
// back, then the language, the activation of the new key versions and the event.
Result<Settings> commit_save(platform::PageChannel& pages, Companion& companion, credentials::Store& store, const Settings& old,
                             Settings fresh, const std::vector<Candidate>& candidates, credentials::Accounts in_use,
                             LanguageListener& language) {
  const fs::path& dir = companion.dir();
  const auto staged = QUIMBLY_TRY(store_online_keys(dir, fresh, candidates, store, in_use));

  std::string new_key;
  if (fresh.enabled) {
    new_key = QUIMBLY_TRY(credential(fresh, store));
    const bool needed = QUIMBLY_TRY(needs_key(fresh.service));
    if (needed && new_key.empty()) return fail(locale::t("host.keyThenTest"));
  }
  std::string old_key;
  if (old.enabled) old_key = QUIMBLY_TRY(credential(old, store));
  QUIMBLY_TRY(commit_configuration(
      dir, fresh, [&]() -> Status { return companion.sync(fresh, new_key); },
      [&]() -> Status { return companion.sync(old, old_key); }));
  companion.replace_settings(fresh);

  const std::string language_before(locale::current());
  locale::set(fresh.language);
  if (locale::current() != language_before) language.language_changed();

  if (auto accounts = fresh.credential_accounts()) {
    for (const Staged& pair : staged) (void)store.activated(dir, pair.binding, pair.reference, *accounts);
  }
  (void)pages.emit_all(runtime::kSettingsEvent, to_json(fresh));
  return fresh;
}

}  // namespace

Result<Settings> save_companion(platform::PageChannel& pages, Companion& companion, const SaveRequest& request, const KeyTest& test,
                                LanguageListener& language) {
  if (request.new_key) return fail(locale::t("host.mainKeyInSetup"));
  credentials::Store store = QUIMBLY_TRY(model_setup::draft::store_of(companion));
  const fs::path& dir = companion.dir();

  // A key is tested once per record: a pass that begins again skips what passed before.
  std::vector<Candidate> passed;
  const KeyTest once = [&](const Settings& record, std::string_view key, bool is_search) -> Status {
    Candidate tried = trial(record, key, is_search);
    if (std::ranges::find(passed, tried) != passed.end()) return ok();
    QUIMBLY_TRY(test(record, key, is_search));
    passed.push_back(std::move(tried));
    return ok();
  };
  std::vector<Candidate> resolved;  // each entry's key as the save first resolved it

  // A pass tests against the settings in force as it begins (the base), without the configuration
  // lock, then commits under it when the base is still in force. A pass begins again only after another
  // change of the configuration was committed, so the passes never run on without the configuration
  // moving on.
  for (;;) {
    const Settings base = companion.settings();
    Settings page = request.settings;
    keep_main_model(page, base);
    QUIMBLY_TRY(page.validate());
    QUIMBLY_TRY(check_shortcuts(page));
    const credentials::Accounts old_accounts = QUIMBLY_TRY(base.credential_accounts());
    credentials::Accounts in_use = old_accounts;
    credentials::Accounts page_accounts = QUIMBLY_TRY(page.credential_accounts());
    in_use.merge(page_accounts);
    auto resolve = [&](Settings& record, const KeyTest* with) {
      return resolve_online_keys(dir, record, base, request.backup_keys, request.search_key, store, with);
    };
    Settings fresh = page;
    if (!resolved.empty()) {
      // A key that moved is refused before anything is tested again; any other error is left to the
      // tests, where the first failing entry decides it.
      if (auto found = resolve(fresh, nullptr)) QUIMBLY_TRY(same_keys(resolved, *found));
      fresh = page;
    }
    const auto tested = QUIMBLY_TRY(resolve(fresh, &once));
    QUIMBLY_TRY(same_keys(resolved, tested));

    std::lock_guard configuration(companion.configuration());
    if (companion.settings() != base) continue;
    fresh = page;
    const auto candidates = QUIMBLY_TRY(resolve(fresh, nullptr));
    QUIMBLY_TRY(same_keys(resolved, candidates));
    const bool all_tested = std::ranges::all_of(candidates, [&](const Candidate& candidate) {
      return std::ranges::find(passed, trial(candidate.record, candidate.key, candidate.is_search)) != passed.end();
    });
    if (!all_tested) continue;
    QUIMBLY_TRY(store.retain_references(dir, old_accounts));
    return commit_save(pages, companion, store, base, std::move(fresh), candidates, in_use, language);
  }
}

KeyTest brain_key_test(clock::Clock& clock, Companion& companion) {
  return [&clock, &companion](const Settings& record, std::string_view key, bool is_search) -> Status {
    if (!is_search) {
      json::Value configuration = model_draft(record);
      configuration["apiKey"] = std::string(key);
      QUIMBLY_TRY(model_setup::probe_with_params(companion, clock, configuration, brain::methods::kTest,
                                                 json::Value::object()));
      return ok();
    }
    if (!record.service.starts_with(kSearchPrefix)) return fail(locale::t("host.searchUnknown"));
    json::Value search = json::Value::object();
    search["apiKey"] = std::string(key);
    search["baseUrl"] = record.base_url;
    search["provider"] = record.service.substr(kSearchPrefix.size());
    json::Value configuration = json::Value::object();
    configuration["apiKey"] = "";
    configuration["baseUrl"] = "";
    configuration["model"] = "";
    configuration["search"] = std::move(search);
    configuration["service"] = "custom";
    QUIMBLY_TRY(model_setup::probe_with_params(companion, clock, configuration, brain::methods::kSearchTest,
                                               json::Value::object()));
    return ok();
  };
}

Status add_rows(commands::Table& table, std::shared_ptr<LanguageListener> language) {
  return table.add(commands::row(
      "save_companion", commands::Mode::async,
      [language = std::move(language)](platform::PageChannel& pages, clock::Clock& clock, Companion& companion,
                                 Settings settings, std::optional<std::string> new_key, BackupKeys backup_keys,
                                 std::optional<std::string> search_key) -> Result<Settings> {
        SaveRequest request{std::move(settings), std::move(new_key), std::move(backup_keys), std::move(search_key)};
        try {
          return save_companion(pages, companion, request, brain_key_test(clock, companion), *language);
        } catch (...) {
          return fail(locale::t("host.settingsSave"));
        }
      },
      commands::pages, commands::clock, commands::state<Companion>, commands::key<Settings>("settings"),
      commands::optional<std::string>("newKey"), commands::optional<std::vector<std::optional<std::string>>>("fallbackKeys"),
      commands::optional<std::string>("searchKey"))
      .only_from(commands::WindowCheck::main_only, "host.settingsInMain")
      // Each new key is tested (the brain's "test" may take 420 s) and saved to the keychain, whose desktop
      // prompt waits for the user.
      .answers_late());
}

}  // namespace quimbly::companion::save
