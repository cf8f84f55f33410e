// Saving the companion settings: the settings page sends the whole record back, with keys newly typed in
// for the backup models and the web search service; `save_companion` keeps the main model in force
// (that one is set up and tested through the model set-up commands), tests the new backup and search
// keys with one-shot brains, stores them as pending key versions, writes and applies the record with a
// rollback to the previous file and state, and activates the new key versions.
//
// Testing a key can take minutes (a backup model may take up to 420 s to answer). The tests therefore
// run WITHOUT the configuration lock, against a copy of the settings in force (the base). The lock is
// taken only afterwards, for the short part that changes anything, so saves commit one after another.
// When another change was committed while the keys were tested, the save begins again against the new
// settings: it resolves the keys anew and tests those it has not tested with the same record yet (a
// save with no key to test simply takes its turn). Only when an entry's key now resolves to another key
// or key version than before (someone stored a different key for that credential meanwhile) is the
// save refused with "host.settingsChanged", nothing stored. So the page, `set_translation_partner` and
// the model set-up commands never wait behind a key test, and a save never commits what it did not test.
//
// A brain's error text never reaches the page as it is: a failed test is reported as a plain code
// ("backup:{n}:{code}", "search:{code}"), and a text that is no plain code or holds the key under test
// becomes the code "brainError" (`model_setup::safe_error`).
//
// Threads: `save_companion` runs on the blocking pool; several may run at once (each tests on its own),
// and they meet at the configuration lock, where they commit one at a time, each against the settings
// the one before left.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "companion/companion_settings.h"
#include "companion/credentials.h"
#include "companion/runtime/companion.h"
#include "base/clock.h"
#include "core/commands.h"
#include "platform/page_channel.h"

namespace quimbly::companion::save {


// What the page sends with `save_companion`.
struct SaveRequest {
  Settings settings;                  // the whole record as the page edited it
  std::optional<std::string> new_key;  // must be absent: the main key is saved in the model set-up
  // New keys of the backup entries by position; none: no new key for that entry.
  std::optional<std::vector<std::optional<std::string>>> backup_keys;
  std::optional<std::string> search_key;  // a new key of the search entry
};

inline constexpr std::string_view kMissingKey = "missingKey";

// A backup or search entry whose key has to be tested.
struct Candidate {
  bool is_search = false;
  std::size_t index = 0;  // the backup entry's position (0-based); 0 for the search entry
  Settings record;        // the entry as a settings-shaped record, its key reference as resolved
  std::string key;        // the key tested; may be empty
  bool entered = false;   // typed in with this save, rather than read from the credential store
  bool operator==(const Candidate&) const = default;
};

// A key version stored by this save, activated once the record is written and applied.
struct Staged {
  std::string binding;
  std::string reference;
  bool operator==(const Staged&) const = default;
};

// Tests a key against its service: `record` is the entry's settings-shaped record, `is_search` tells
// the search entry from a backup. The error is the raw text of the failure (a brain's code, "timeout",
// a start error); the caller turns it into a code before anyone sees it.
using KeyTest = std::function<Status(const Settings& record, std::string_view key, bool is_search)>;

// The entries of `fresh` whose keys must be tested, in order (backups by position, then search), each
// with its key resolved; `fresh` gets the typed-key backups' addresses normalized and the resolved key
// references. Entries unchanged from `old` without a typed key are not tested. With `test`, each
// candidate is tested where it is found, so the first failing entry decides the error; without it
// (null) nothing is tested, which is how the save checks under the lock that every key still resolves
// to what was tested. Staging is these two steps, resolving with the tests and then
// `store_online_keys`, so that the tests can run outside the lock. Errors:
// "host.backupKeysMismatch"; "host.validKey" and the address texts for a typed key; the store's, the
// catalogue's and the search entry's texts; "backup:{n}:missingKey", "search:missingKey";
// "backup:{n}:{code}", "search:{code}" for a failed test (n counts from 1).
Result<std::vector<Candidate>> resolve_online_keys(const std::filesystem::path& dir, Settings& fresh, const Settings& old,
                                                   const std::optional<std::vector<std::optional<std::string>>>& backup_keys,
                                                   const std::optional<std::string>& search_key,
                                                   credentials::Store& store, const KeyTest* test);

// Stores each typed key of `candidates` as a new pending version (every one tested before), writes the
// key references into `fresh` and adds them (or the binding, for an empty one) to `in_use`. The staged
// pairs to activate after the commit. Errors: the store's; versions stored before stay pending.
Result<std::vector<Staged>> store_online_keys(const std::filesystem::path& dir, Settings& fresh,
                                              const std::vector<Candidate>& candidates, credentials::Store& store,
                                              credentials::Accounts& in_use);

// `fresh` with the main model of `old`: service, address, model names, picture ability, context window,
// protocol (old's, else the catalogue's for old's service), key reference, "modelVerified" and
// "toolCheck".
void keep_main_model(Settings& fresh, const Settings& old);

// Whatever shows a text in the interface language, in the program above the companion (the tray
// menu, the window titles, the pages' library).
class LanguageListener {
 public:
  virtual ~LanguageListener() = default;
  // After a save changed the interface language: it takes the new one.
  virtual void language_changed() = 0;
};

// The blocking part of `save_companion` (see the top of this file). The saved record. Errors, in order:
// "host.mainKeyInSetup" (no lock taken), the record's check, the account sets', those of
// `resolve_online_keys`, "host.settingsChanged" (a key that resolved differently while the save
// tested), the credential index's, the store's, "host.keyThenTest", the commit's
// ("host.oldSettingsRead", "host.oldSettingsBad", the write's, the apply's after a rollback,
// "host.restoreFailed"). Nothing is changed but pending key versions before the commit; after it the
// rest (language, `language` told of its change, activation, the event to every window of `pages`)
// cannot fail.
Result<Settings> save_companion(platform::PageChannel& pages, runtime::Companion& companion, const SaveRequest& request, const KeyTest& test,
                                LanguageListener& language);

// The key test of a running program: one one-shot brain per test, "test" with the entry's model draft and
// the key for a backup, "search_test" with the search configuration for the search entry, each brain on
// `clock`.
KeyTest brain_key_test(clock::Clock& clock, runtime::Companion& companion);

// The command `save_companion` {"settings", "newKey", "fallbackKeys", "searchKey"}: only from the Quimbly
// window ("host.settingsInMain"); the blocking part on the worker pool ("host.settingsSave" when it
// ends abnormally). Its answer may come late.
Status add_rows(commands::Table& table, std::shared_ptr<LanguageListener> language);

}  // namespace quimbly::companion::save
