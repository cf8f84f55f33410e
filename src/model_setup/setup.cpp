/*
 * Turns a draft of a model service into a view, a probe run or a change of the companion's
 * settings. Most paths normalize the draft, look up its key reference and only then read the key,
 * and the reference travels back to the caller as the revision that the next command must match.
 * Testing leaves the normalized draft and its reference in the shared checks under a ticket, and
 * putting a draft in use starts from such a ticket, so a test has to come first. Both paths that
 * change the settings edit a copy, commit it with a restore step, and replace the companion's
 * settings only once the commit has succeeded.
 */
#include "model_setup/setup.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "brain/methods.h"
#include "companion/catalogue.h"
#include "companion/commit.h"
#include "companion/credentials.h"
#include "locale/locale.h"
#include "model_setup/probe.h"

namespace quimbly::model_setup {
namespace {

using companion::runtime::Companion;
using companion::Settings;
using draft::Draft;

constexpr std::uint32_t kDefaultContext = 32768;

// Tickets of this run: the first ends in "-1".
std::atomic<std::uint64_t> NEXT{1};

// The main model's key for a commit's restore step: "" when the companion is off.
Result<std::string> main_key_of(const Settings& settings, credentials::Store& store) {
  // A companion that is off gives "" without asking the store, so a missing or unreadable key
  // cannot stop a commit that starts from the off state.
  if (!settings.enabled) return std::string();
  return store.key(credentials::binding(settings.service, settings.base_url), settings.credential_ref);
}

// The catalogue's default draft of a service.
Result<Draft> catalogue_default(std::string_view service) {
  const json::Record entry = QUIMBLY_TRY(companion::service_info(service));
  // The entry supplies only the address and the protocol. One without "baseUrl" gives an empty
  // address, which `view` answers with its short form.
  return Draft{
      .service = std::string(service),
      .base_url = entry.value("baseUrl", std::string()),
      .model = "",
      .vision_model = "",
      .can_see = false,
      .context_window = kDefaultContext,
      .protocol = entry.value("protocol", std::string()),
  };
}

// The draft `model_setup_view` shows for a service.
Result<Draft> draft_for_service(Companion& companion, const Settings& settings, const std::string& service) {
  // The record is dropped: the call is here so that a failed lookup of the service ends the
  // request before the key store is opened.
  QUIMBLY_TRY(companion::service_info(service));
  auto store = QUIMBLY_TRY(draft::store_of(companion));
  auto stored = QUIMBLY_TRY(store.draft(companion.dir(), service));
  if (!stored) {
    // With nothing stored, the service of the main model shows that model as set; another service
    // starts from the catalogue.
    if (service == settings.service) return Draft::from_settings(settings);
    return catalogue_default(service);
  }
  auto read = draft::read_value(*stored);
  // A stored draft that cannot be read is reported and not replaced by a default, so the page does
  // not show default values as if they were the saved ones.
  if (!read) return fail(locale::t("host.savedBad"));
  // The key saved last for the service is the one in use: show the main model as it is in use.
  const Draft active = Draft::from_settings(settings);
  // The stored draft gives way to the settings only if the service, the address and the key
  // version all agree. A settings address that `endpoint` rejects counts as no match, not as an
  // error.
  if (active.service == read->service) {
    auto address = credentials::endpoint(active.base_url);
    if (address && *address == read->base_url) {
      auto pending = QUIMBLY_TRY(store.pending(companion.dir(), read->binding()));
      if (pending && *pending == settings.credential_ref) return active;
    }
  }
  return std::move(*read);
}

}  // namespace

std::string new_ticket(std::int64_t now_ms) {
  // `fetch_add` returns the value before the addition, so calls on several threads get different
  // numbers. Two tickets made at 5000 ms are "5000-1" and "5000-2", and a clock at -20 gives "0-3"
  // for the third.
  const std::uint64_t n = NEXT.fetch_add(1);
  return fmt::format("{}-{}", std::max<std::int64_t>(now_ms, 0), n);
}

// Takes no lock itself: the callers here hold the configuration lock, so that the reference, the
// key and the settings belong to the same moment.
Result<json::Value> state_view(Companion& companion, const Draft& given) {
  const Draft draft = QUIMBLY_TRY(Draft::normalized(given, false));
  const std::string reference = QUIMBLY_TRY(draft.reference(companion));
  const std::string key = QUIMBLY_TRY(draft.key(companion, reference));
  const Settings settings = companion.settings();
  bool active = false;
  // Settings that do not normalize, such as those of a companion not yet set up, leave `active`
  // false and the view still succeeds.
  if (auto in_use = Draft::normalized(Draft::from_settings(settings), false)) {
    active = *in_use == draft && reference == settings.credential_ref && settings.enabled;
  }
  bool can_clear = !key.empty();
  // A key in hand settles the question. Without one the store is still asked, because it may hold
  // something to remove under this binding.
  if (!can_clear) {
    auto store = QUIMBLY_TRY(draft::store_of(companion));
    can_clear = QUIMBLY_TRY(store.can_clear(companion.dir(), draft.binding()));
  }
  return json::Value{{"active", active},
                     {"canClear", can_clear},
                     {"draft", draft::to_value(draft)},
                     {"hasKey", !key.empty()},
                     {"revision", reference}};
}

Result<Prepared> prepared(Companion& companion, const Draft& given, std::string_view revision, bool model_required) {
  Draft draft = QUIMBLY_TRY(Draft::normalized(given, model_required));
  std::string reference = QUIMBLY_TRY(draft.reference(companion));
  // The comparison comes before the key is read, so a stale revision never gets as far as the key.
  // An empty revision matches a draft that has no reference.
  if (reference != revision) return fail(locale::t("host.endpointChanged"));
  std::string key = QUIMBLY_TRY(draft.key(companion, reference));
  const json::Record entry = QUIMBLY_TRY(companion::service_info(draft.service));
  // A catalogue entry without "keyRequired" counts as not needing a key, and the empty key is then
  // passed on.
  if (entry.contains("keyRequired") && entry["keyRequired"] == true && key.empty()) return fail("missingKey");
  return Prepared{std::move(draft), std::move(reference), std::move(key)};
}

Result<json::Value> view(Companion& companion, const std::optional<std::string>& service,
                         const std::optional<Draft>& given) {
  std::lock_guard configuration(companion.configuration());
  const Settings settings = companion.settings();
  std::optional<Draft> chosen = given;
  // A given draft wins over `service`, which is looked at only when there is no draft.
  if (!chosen) chosen = QUIMBLY_TRY(draft_for_service(companion, settings, service.value_or(settings.service)));
  const Draft& draft = *chosen;
  if (draft.base_url.empty()) {
    return json::Value{{"active", false}, {"draft", draft::to_value(draft)}, {"hasKey", false}, {"revision", ""}};
  }
  return state_view(companion, draft);
}

Result<json::Value> models(Companion& companion, clock::Clock& clock, const Draft& draft, std::string_view revision) {
  // The lambda limits the lock to the preparation: it is released on return, before the probe
  // starts. Calling `run_probe` inside it would block the other commands for the whole probe.
  auto ready = [&] {
    std::lock_guard configuration(companion.configuration());
    return prepared(companion, draft, revision, false);
  }();
  if (!ready) return fail(std::move(ready).error());
  return run_probe(companion, clock, ready->draft, ready->key, brain::methods::kModels);
}

Result<json::Value> save_key(Companion& companion, const Draft& given, std::string_view key) {
  const Draft draft = QUIMBLY_TRY(Draft::normalized(given, false));
  std::lock_guard configuration(companion.configuration());
  auto store = QUIMBLY_TRY(draft::store_of(companion));
  const auto accounts = QUIMBLY_TRY(companion.settings().credential_accounts());
  QUIMBLY_TRY(store.save(companion.dir(), draft.binding(), key, draft::to_value(draft), accounts));
  // The view is built after the save, so its "revision" is the reference as it stands now, which
  // the page needs for its next command.
  return state_view(companion, draft);
}

Result<json::Value> clear_key(platform::PageChannel& pages, Companion& companion, const Draft& given, std::string_view revision) {
  const Draft draft = QUIMBLY_TRY(Draft::normalized(given, false));
  std::lock_guard configuration(companion.configuration());
  const std::string current = QUIMBLY_TRY(draft.reference(companion));
  if (current != revision) return fail(locale::t("host.keyChangedClear"));
  const auto legacy = draft.legacy_binding(companion);
  const std::string binding = draft.binding();
  auto store = QUIMBLY_TRY(draft::store_of(companion));

  const Settings old = companion.settings();
  Settings next = old;
  auto address = credentials::endpoint(next.base_url);
  const bool main_uses_it = next.service == draft.service && address && *address == draft.base_url;
  const auto before = next.fallbacks.size();
  // Backups are matched by service and address, not by model: two backup models at the same
  // address both go.
  std::erase_if(next.fallbacks, [&](const companion::BackupModel& backup) {
    return credentials::binding(backup.service, backup.base_url) == binding;
  });
  const bool backups_changed = next.fallbacks.size() != before;
  if (main_uses_it) {
    next.model_verified = false;
    next.enabled = false;
    next.credential_ref = "none";
  }
  if (main_uses_it || backups_changed) {
    // The old key is read while the store still has it, because the restore step needs it and the
    // keys are cleared further down.
    const std::string old_key = QUIMBLY_TRY(main_key_of(old, store));
    // If only backups were removed, the companion stays on and the brain keeps the old main key.
    // If the main model used the key, `enabled` is now false and the brain gets "".
    const std::string new_key = next.enabled ? old_key : std::string();
    QUIMBLY_TRY(companion::commit_configuration(
        companion.dir(), next, [&] { return companion.sync(next, new_key); },
        [&] { return companion.sync(old, old_key); }));
    companion.replace_settings(next);
    (void)pages.emit_all(companion::runtime::kSettingsEvent, companion::to_json(next));
  }
  // The keys go last: a failed commit returns above, while the settings that still refer to them
  // stay in force.
  QUIMBLY_TRY(store.clear(companion.dir(), binding));
  if (legacy && *legacy != binding) QUIMBLY_TRY(store.clear(companion.dir(), *legacy));
  return state_view(companion, draft);
}

Result<json::Value> test(clock::Clock& clock, Companion& companion, Checks& checks, const Draft& draft,
                         std::string_view revision) {
  auto ready = [&] {
    std::lock_guard configuration(companion.configuration());
    return prepared(companion, draft, revision, true);
  }();
  if (!ready) return fail(std::move(ready).error());

  // The probes can take minutes: they run without the lock, and the result is refused below when the
  // draft's key changed meanwhile.
  const json::Value answer = QUIMBLY_TRY(run_probe(companion, clock, ready->draft, ready->key, brain::methods::kTest));
  // From here on nothing the tools probe does fails the test. Only "unsupportedTools" becomes
  // "no"; a time-out, a crash or an answer without a text "toolStatus" leaves "unknown".
  std::string tool_status = "unknown";
  auto tools = run_probe(companion, clock, ready->draft, ready->key, brain::methods::kTestTools);
  if (tools) {
    if (tools->is_object() && tools->contains("toolStatus") && (*tools)["toolStatus"].is_string()) {
      tool_status = (*tools)["toolStatus"].get<std::string>();
    }
  } else if (tools.error() == "unsupportedTools") {
    tool_status = "no";
  }

  std::lock_guard configuration(companion.configuration());
  // The reference is looked up again under the lock: a key saved while the probes ran gives
  // another one, and the result then says nothing about the key now stored.
  const std::string now_reference = QUIMBLY_TRY(ready->draft.reference(companion));
  if (now_reference != ready->reference) return fail(locale::t("host.keyChangedTest"));
  const std::int64_t now = clock.now_ms();
  const std::string ticket = new_ticket(now);
  {
    std::lock_guard guard(checks.mutex);
    // Each passed test sweeps out expired tickets, so unused ones do not pile up. The limit is the
    // one `use` applies: a ticket made at 1,000,000 ms works at 1,059,999 and is expired at
    // 1,060,000.
    std::erase_if(checks.entries, [&](const auto& entry) { return entry.second.expires_ms <= now; });
    checks.entries[ticket] = Checked{tool_status, ready->draft, ready->reference, now + kTicketLifeMs};
  }
  // A member the brain left out, or an answer that is no object, becomes null, so the page finds
  // the same five names each time.
  auto member = [&](const char* name) {
    return answer.is_object() && answer.contains(name) ? answer[name] : json::Value(nullptr);
  };
  return json::Value{{"canSee", member("canSee")},
                     {"firstMs", member("firstMs")},
                     {"model", member("model")},
                     {"ticket", ticket},
                     {"toolStatus", tool_status}};
}

Result<Settings> use(platform::PageChannel& pages, clock::Clock& clock, Companion& companion, Checks& checks,
                     std::string_view ticket) {
  std::lock_guard configuration(companion.configuration());
  std::optional<Checked> entry;
  {
    std::lock_guard guard(checks.mutex);
    auto found = checks.entries.find(std::string(ticket));
    if (found != checks.entries.end()) {
      if (found->second.expires_ms > clock.now_ms()) entry = std::move(found->second);
      // Erased whether expired or not, and before the steps that can fail: a second call with the
      // same ticket finds nothing, and a failure below calls for a new test.
      checks.entries.erase(found);
    }
  }
  if (!entry) return fail(locale::t("host.testExpired"));
  // The reference from the test serves as the revision, so a key changed between the test and this
  // call is refused here.
  Prepared ready = QUIMBLY_TRY(prepared(companion, entry->draft, entry->reference, true));
  auto store = QUIMBLY_TRY(draft::store_of(companion));
  const std::string binding = ready.draft.binding();

  // A key read without a version (the main model's unversioned item) is stored as one first.
  if (ready.reference.empty() && !ready.key.empty()) {
    const auto accounts = QUIMBLY_TRY(companion.settings().credential_accounts());
    // The new reference replaces the empty one, so that the settings installed below name a stored
    // version.
    ready.reference = QUIMBLY_TRY(store.save(companion.dir(), binding, ready.key, draft::to_value(ready.draft), accounts));
  }

  const Settings old = companion.settings();
  Settings next = old;
  ready.draft.install(next, ready.reference);
  // The status is kept with the address, model and protocol it was found for, so it can be told
  // apart from a result for another combination.
  next.tool_check = json::Value{{"baseUrl", ready.draft.base_url},
                                {"model", ready.draft.model},
                                {"protocol", ready.draft.protocol},
                                {"status", entry->tool_status}};
  next.model_verified = true;
  next.enabled = true;
  // Checked on the copy, before the commit: a refusal leaves the file, the brain and the
  // companion's settings as they were.
  QUIMBLY_TRY(next.validate());
  const auto old_accounts = QUIMBLY_TRY(old.credential_accounts());
  QUIMBLY_TRY(store.retain_references(companion.dir(), old_accounts));
  // Read before the commit, since the restore step hands this key back to the brain along with the
  // old settings.
  const std::string old_key = QUIMBLY_TRY(main_key_of(old, store));
  QUIMBLY_TRY(companion::commit_configuration(
      companion.dir(), next, [&] { return companion.sync(next, ready.key); },
      [&] { return companion.sync(old, old_key); }));
  companion.replace_settings(next);

  const auto accounts = QUIMBLY_TRY(next.credential_accounts());
  (void)store.activated(companion.dir(), binding, next.credential_ref, accounts);
  (void)pages.emit_all(companion::runtime::kSettingsEvent, companion::to_json(next));
  return next;
}

}  // namespace quimbly::model_setup
