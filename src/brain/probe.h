// The brain self-check run by `quimbly --brain-probe`: the keychain can store and return a secret, and
// the brain starts, answers "ping", and comes back under a new process id after a restart.
//
// Runs on the calling thread and blocks until the brain has answered or its calls have failed (each
// ping waits up to 70 s, the restart without limit). The check's own brain logs into the private
// "quimbly-probe-<uid>" folder of the temporary directory `temp` names (see `Supervisor::start`).
#pragma once

#include <filesystem>
#include <ostream>
#include <string_view>

#include "base/clock.h"
#include "platform/user_temp.h"
#include "base/result.h"
#include "platform/keychain.h"

namespace quimbly::brain {

// The keychain service of the check's one test item.
inline constexpr std::string_view kProbeService = "app.quimbly.desktop.probe";

// The fixed test password (22 characters).
inline constexpr std::string_view kProbePassword = "quimbly-probe-7f3k-92x";

// The check, step by step; the first failure ends it (the caller prints "host.probeFailed" with the
// error, and exits with status 1). Texts are in the current locale:
//  1. stores kProbePassword under kProbeService and the account "probe-<pid>-<unix nanoseconds>", reads
//     it back and deletes it (the item never outlives the check). Errors, in this order: the store's
//     text ("host.probeNoLoginKeyring", which says how the login keyring comes about, for a keychain
//     without one); the delete's text; the read's text; "host.probeKeychainMismatch" when the value read
//     differs;
//  2. starts the brain with no arguments and the initialize parameters {"apiKey": the value read};
//     pings it, restarts it and pings it again. Errors: those of `Supervisor::start`, `ping` and
//     `restart` ("crash" when the program cannot be started);
//  3. succeeds when the two process ids differ and both pings answered "pong": the brain is stopped,
//     then "host.probePassed" with the two process ids and a line feed go to `out`.
//     Otherwise: "host.probeRestartFailed".
Status probe(const std::filesystem::path& brain_program, platform::Keychain& keychain, std::ostream& out,
             clock::Clock& clock, const platform::UserTemp& temp);

}  // namespace quimbly::brain
