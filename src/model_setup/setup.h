// The model set-up: the view of one draft, the steps every draft command starts with, and the work of
// the six set-up commands, each of which runs on the blocking pool.
//
// The view ({"active", "canClear", "draft", "hasKey", "revision"}, sorted keys) tells the page whether
// a key is stored for the draft, whether clearing would remove something, whether the draft is the
// model in use, and the draft's revision: its key reference. The page sends the revision back with
// every command that acts on the draft; a command refuses one that is no longer the draft's
// reference, so a key saved or cleared in between is noticed.
//
// A test hands out a ticket valid for 60 s on the program's clock; using the ticket puts the tested
// draft in use as the main model with the companion switched on: the settings file is written and the
// brain reconfigured, and when that fails the previous file and state are put back
// (`companion::commit_configuration`).
//
// Locks: the companion's configuration lock first; under it the settings lock (inside the companion's
// own functions) or the checks lock, never both. Probes run without any lock: a test or a model list
// that takes minutes never holds up the other set-up commands or a save of the settings.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "companion/runtime/companion.h"
#include "base/clock.h"
#include "core/commands.h"
#include "model_setup/draft.h"
#include "quimbly_window/quimbly_window.h"

namespace quimbly::model_setup {

// How long a passed test may be put in use.
inline constexpr std::int64_t kTicketLifeMs = 60'000;

// One passed test.
struct Checked {
  std::string tool_status;  // the brain's own word, "no" or "unknown"
  draft::Draft draft;       // normalized with the model required
  std::string reference;    // the key reference the test ran with
  std::int64_t expires_ms;  // on the program's clock
};

// The passed tests by ticket; in memory only, empty at every start.
struct Checks {
  std::mutex mutex;
  std::map<std::string, Checked> entries;
};

// A draft ready to act on.
struct Prepared {
  draft::Draft draft;     // normalized
  std::string reference;  // its key reference, the revision the caller gave
  std::string key;        // "" when none
};

// The view of a draft. Errors: the normalization's, the key store's.
Result<json::Value> state_view(companion::runtime::Companion& companion, const draft::Draft& draft);

// Normalizes the draft, refuses it when its reference is no longer `revision` ("host.endpointChanged")
// and reads its key; a service that needs a key and has none: "missingKey" (a code, not localized).
Result<Prepared> prepared(companion::runtime::Companion& companion, const draft::Draft& draft, std::string_view revision,
                          bool model_required);

// A new ticket: the wall clock in Unix milliseconds (0 before 1970), "-", and a process-wide counter
// that starts at 1.
std::string new_ticket(std::int64_t now_ms);

// ---- The commands' work (the caller holds no lock) ----------------------------------------------------

// model_setup_view: the given draft, else the draft of `service` (default: the settings' service) as
// stored with its latest key, the main model, or the catalogue's default. A draft without an address
// gets the short view {"active": false, "draft", "hasKey": false, "revision": ""}.
Result<json::Value> view(companion::runtime::Companion& companion, const std::optional<std::string>& service,
                         const std::optional<draft::Draft>& draft);

// model_setup_models: the brain's answer to "models" for the draft, unchanged (keys masked).
Result<json::Value> models(companion::runtime::Companion& companion, clock::Clock& clock, const draft::Draft& draft,
                           std::string_view revision);

// model_setup_save_key: stores `key` as a new pending version of the draft's binding; the new view.
Result<json::Value> save_key(companion::runtime::Companion& companion, const draft::Draft& draft, std::string_view key);

// model_setup_clear_key: removes every key of the draft's binding, the backup models that use it and,
// when the main model uses it, the main model's key (the companion is then switched off); the new
// view. "host.keyChangedClear" when `revision` is no longer the draft's.
// The changed record goes to every window of `pages`.
Result<json::Value> clear_key(platform::PageChannel& pages, companion::runtime::Companion& companion,
                              const draft::Draft& draft, std::string_view revision);

// model_setup_test: {"canSee", "firstMs", "model", "ticket", "toolStatus"}. The probes' errors
// unchanged; "host.keyChangedTest" when the draft's key changed while they ran. The probes' brains and
// the ticket's life run on `clock`.
Result<json::Value> test(clock::Clock& clock, companion::runtime::Companion& companion, Checks& checks,
                         const draft::Draft& draft, std::string_view revision);

// model_setup_use: the settings now in force. "host.testExpired" for a ticket unknown, used or older
// than 60 s on `clock`; the ticket is spent whatever follows. The new record goes to every window of
// `pages`.
Result<companion::Settings> use(platform::PageChannel& pages, clock::Clock& clock, companion::runtime::Companion& companion,
                                Checks& checks, std::string_view ticket);

// open_quimbly_from_pet (a double-click on the pet that no learned action answers): the Quimbly window
// opened (built when absent), on the model set-up ("quimbly-block" "model", queued while the window is
// built) while the companion has no model in use (switched off, or not opened), else as it was.
// Errors: quimbly_window::open's.
Status open_from_pet(quimbly_window::Quimbly& quimbly, const companion::runtime::Companion* companion);

// The six set-up commands, accepted from the Quimbly window only, and "open_quimbly_from_pet", from any
// window.
Status add_rows(commands::Table& table);

}  // namespace quimbly::model_setup
