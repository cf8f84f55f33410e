// The companion state: one object for the program's life, opened by the setup hook and registered as
// managed state. It owns the companion directory, the companion settings in force, the host API that
// answers the brain, and the brain supervisor, with the locks that order every change of the
// companion's configuration.
//
// The brain runs exactly while the companion is switched on. `sync` applies a settings record: it
// starts the brain when none runs, sends one "configure" with the whole configuration object when one
// runs (the supervisor keeps that object, so a brain it restarts after a crash starts with the latest
// configuration), and stops it when "enabled" is false. It never restarts a running brain itself.
//
// The configuration object: the settings record as written (its 30 keys; "search" null without a
// search entry), plus "apiKey" (the main model's key), "apiKey" in each "fallbacks" entry and, with a
// search entry, in "search"; "hostClock" true, "locale" (the settings' language resolved, never
// "system"), "meterUsage" true. Every "baseUrl" that passes `credentials::endpoint` is sent in its
// normalized form, so that an address an older release stored as typed reaches the brain as every
// other client reads it. Keys in ascending byte order at every level; empty keys kept.
//
// Locks, outermost first: the configuration lock (held by every change of the configuration and by
// the start-up thread; guards no data); under it, one at a time, the settings lock (only to copy or
// replace the record), the reminder clock's lock, then the supervisor lock, and inside that the chat
// state's lock. The supervisor's threads (the notification router, the host API) take none of the
// companion's locks, so a supervisor can be stopped under the supervisor lock.
//
// The brain's notifications go through the table the subsystems filled (`plug`): what no handler keeps
// to itself reaches every window as "brain-event" {"method", "params"}.
//
// The reminder clock is not built yet: `sync_clock` sets the host API's reminders switch and makes
// sure the bubble window exists, but starts no clock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "brain/supervisor.h"
#include "companion/companion_settings.h"
#include "companion/credentials.h"
#include "core/app.h"
#include "core/commands.h"
#include "host/host.h"

namespace quimbly::companion {

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kSettingsEvent = "companion-settings";

// What the program lends the companion: the keychain's secrets and where the brain program is.
struct Launch {
  std::shared_ptr<credentials::Secrets> secrets;
  // The `companion-brain` program beside the running executable, or the system's text when that
  // folder cannot be found.
  std::function<Result<std::filesystem::path>()> brain_program;
};

class Companion {
 public:
  // Opens the state of the data directory `data_dir` (on the setup hook's thread): the data-layout
  // upgrade (`migrate::shared` of `brain/`), the companion directory made, `settings.json` read (a
  // missing file gives the defaults; the record is not validated), shortcuts still holding an earlier
  // default brought up to date in memory, the settings' language made the interface language, and the
  // host API made, with no request handled yet. Nothing starts. Errors: the
  // upgrade's; the system's text; "host.settingsBad" for content that is not a settings record.
  static Result<std::shared_ptr<Companion>> open(const std::filesystem::path& data_dir, Launch launch);

  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::shared_ptr<host::Host>& host() const { return host_; }

  // A copy of the settings in force / replaces them (each under the settings lock).
  Settings settings() const;
  void replace_settings(Settings settings);

  // The outermost lock; `sync` and `sync_clock` expect their caller to hold it.
  std::mutex& configuration() { return configuration_; }

  // The main key of `settings` from the keychain ("" when it has none). Errors: the store's.
  Result<std::string> main_key(const Settings& settings) const;

  // The keychain's secrets, null on a desktop without a keychain.
  const std::shared_ptr<credentials::Secrets>& secrets() const { return launch_.secrets; }

  // The brain program the companion starts; one-shot brains are the same program. Errors: the
  // system's text when its folder cannot be found, "companion-brain: no program" when none is set.
  Result<std::filesystem::path> brain_program() const;

  // Applies `settings` to the running program (see the top of this file): the host API's limits, the
  // global shortcuts, the reminder switch, the memory switch, then the brain. Stops at the first
  // error, whose text it returns; steps already done stay done. Errors: the shortcuts' texts, the bubble
  // window's, the keychain's, the search entry's, the brain program's location, the "configure" call's
  // ("disabled", "crash", "timeout" or the brain's own message).
  Status sync(app::App& app, const Settings& settings, std::string main_key);

  // The reminders switch of the host API := "enabled" and "reminders"; when on, the bubble window is
  // made (its error returned).
  Status sync_clock(app::App& app, const Settings& settings);

  // The table of the brain's notifications, for every brain started from now on (set it before
  // `startup`). Without one, every notification reaches every window as "brain-event".
  void plug(brain::hooks::Notifications notifications);

  // A copy of the running brain's client, or "disabled" when no brain runs.
  Result<brain::Client> client() const;

 private:
  Companion(std::filesystem::path dir, Settings settings, std::shared_ptr<host::Host> host, Launch launch)
      : dir_(std::move(dir)), launch_(std::move(launch)), host_(std::move(host)), settings_(std::move(settings)) {}

  Result<json::Value> configuration_object(const Settings& settings, std::string main_key) const;

  const std::filesystem::path dir_;
  const Launch launch_;
  const std::shared_ptr<host::Host> host_;

  mutable std::mutex settings_mutex_;
  Settings settings_;
  std::mutex configuration_;
  std::mutex clock_mutex_;
  mutable std::mutex supervisor_mutex_;
  std::optional<brain::Supervisor> supervisor_;
  std::shared_ptr<const brain::hooks::Notifications> notifications_;  // under the supervisor lock
};

// One notification of the brain: `table`'s handlers, then, when passed on, "brain-event"
// {"method", "params"} to every window of `shell` (a failure to emit is ignored). Runs on the
// supervisor's threads and takes none of the companion's locks, so a supervisor can be stopped under
// them.
void route(const brain::hooks::Notifications& table, platform::Shell& shell, const std::string& method,
           const json::Value& params);

// Starts the start-up thread and returns at once. The thread holds the configuration lock while it
// applies the stored settings' shortcuts and reminder switch (errors dropped) and, when the companion
// is on, reads the main key and syncs, which starts the brain; when either fails, every window gets
// "brain-event" {"method": "crash"}. Error: "failed to spawn thread"; the companion not managed.
Status startup(app::App& app);

// The commands:
//   app_language             the settings' language resolved to a locale id.
//   companion_settings       the settings record.
//   set_translation_partner  {"target"}: trimmed, 1 to 60 characters, else "host.settingsSave"; while
//                            another change of the configuration holds its lock (a save can test keys
//                            for minutes) it answers "host.settingsBusy" at once instead of waiting on
//                            the command thread; the same target changes nothing; otherwise the record
//                            is written (`publish_json`, its error returned, nothing changed), replaced,
//                            and sent to every window as "companion-settings". The running brain is not
//                            reconfigured.
//   companion_usage          today's and this month's usage of the models (`usage::companion_usage`).
Status add_rows(commands::Table& table);

std::string app_language(const Companion& companion);
Status set_translation_partner(app::App& app, Companion& companion, std::string_view target);

}  // namespace quimbly::companion
