/*
 * Sends a test secret through the keychain and back, then starts a brain with the value read as
 * its API key. Pinging before and after a restart yields two process ids, and their difference
 * shows that a new process answers. Each step needs the one before it, so the first failure
 * returns at once.
 */
#include "brain/probe.h"

#include <unistd.h>


#include <fmt/format.h>

#include "brain/supervisor.h"
#include "locale/locale.h"

namespace quimbly::brain {
namespace {

// Nanoseconds since 1970 on `clock`, as one decimal number for the test item's account name.
Result<std::string> unix_nanoseconds(const clock::Clock& clock) {
  const std::int64_t ms = clock.now_ms();
  if (ms < 0) return fail("the system clock is set before 1970");
  return fmt::format("{}", ms * 1'000'000);
}

Status check_keychain(platform::Keychain& keychain, const clock::Clock& clock, std::string& read_back) {
  const std::string nanoseconds = QUIMBLY_TRY(unix_nanoseconds(clock));
  // The process id and the time together keep checks that run side by side from touching each
  // other's item.
  const std::string account = fmt::format("probe-{}-{}", ::getpid(), nanoseconds);
  if (auto stored = keychain.set_password(kProbeService, account, kProbePassword); !stored) {
    if (stored.error() == platform::kNoDefaultCollection) return fail(locale::t("host.probeNoLoginKeyring"));
    return fail(std::move(stored).error());
  }
  auto read = keychain.get_password(kProbeService, account);
  // Deletion comes before either result is examined, so a failed read doesn't leave the item
  // behind. A failed delete is then reported ahead of a failed read.
  auto removed = keychain.delete_password(kProbeService, account);
  if (!removed) return fail(std::move(removed).error());
  if (!read) return fail(std::move(read).error());
  if (*read != kProbePassword) return fail(locale::t("host.probeKeychainMismatch"));
  read_back = std::move(*read);
  return ok();
}

}  // namespace

Status probe(const std::filesystem::path& brain_program, platform::Keychain& keychain, std::ostream& out,
             clock::Clock& clock, const platform::UserTemp& temp) {
  std::string api_key;
  // `api_key` is filled only after the value has matched the stored password.
  QUIMBLY_TRY(check_keychain(keychain, clock, api_key));

  auto supervisor = QUIMBLY_TRY(Supervisor::start(brain_program, {}, json::Value{{"apiKey", api_key}}, clock, temp));
  const Ping first = QUIMBLY_TRY(supervisor.ping());
  QUIMBLY_TRY(supervisor.restart());
  const Ping second = QUIMBLY_TRY(supervisor.ping());

  if (first.pid == second.pid || first.result != "pong" || second.result != "pong") {
    return fail(locale::t("host.probeRestartFailed"));
  }
  { Supervisor stopped = std::move(supervisor); }  // stopped and reaped before the line is printed
  out << locale::tf("host.probePassed", {{"first", first.pid}, {"second", second.pid}}) << "\n";
  out.flush();
  return ok();
}

}  // namespace quimbly::brain
