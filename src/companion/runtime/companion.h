// The companion's running state: one object for the program's life, opened by the setup hook, plugged
// into the program around it (`plug`) and registered as managed state. It owns the companion directory,
// the companion settings in force, the host API that answers the brain, and the brain supervisor, with
// the locks that order every change of the companion's configuration. The settings page's commands
// over it are in companion/settings_page and companion/save. What the rest of the program needs of it
// it is handed apart, each registered on its own: the folder's paths (`folder`), the brain's calls
// (`host::BrainCalls`) and a read-only view of the settings (`companion::SettingsView`).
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
// replace the record), the reminder switch's (taken in `Features::switch_reminders`), then the
// supervisor lock, and inside that whatever lock the features' `follow_switches` and `switched_off`
// take (the chat state's). The supervisor's threads (the handlers of the notification table, the host API) take
// none of the companion's locks, so a supervisor can be stopped under the supervisor lock.
//
// The brain's notifications go through the notification table the subsystems filled (`plug`): what no
// handler keeps to itself reaches every window as "brain-event" {"method", "params"}.
//
// The reminder switch (the companion and its "reminders" both on), the memory switch and the usage
// limits are their features'; `sync` flips them through the `Features` it was plugged with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "brain/supervisor.h"
#include "companion/companion_settings.h"
#include "companion/credentials.h"
#include "companion/folder/folder.h"
#include "companion/settings_view.h"
#include "base/clock.h"
#include "core/threads.h"
#include "shortcuts/shortcuts.h"
#include "history/database.h"
#include "host/brain_calls.h"
#include "host/host.h"
#include "platform/page_channel.h"

namespace quimbly::companion::runtime {

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kSettingsEvent = "companion-settings";

// What the program lends the companion: the keychain's secrets and where the brain program is.
struct Launch {
  std::shared_ptr<credentials::Secrets> secrets;
  // The `companion-brain` program beside the running executable, or the system's text when that
  // folder cannot be found; worked out once, at launch, since the executable stays where it is.
  Result<std::filesystem::path> brain_program = fail("companion-brain: no program");
};

// The features of the program around the companion that follow its settings: `sync` sets them in the
// order of its steps. Each does nothing by default, as when the program has no such feature.
class Features {
 public:
  virtual ~Features() = default;
  // Binds the global shortcuts of the settings (and gives the first error).
  virtual Status apply_shortcuts(const shortcuts::Settings& /*settings*/) { return ok(); }
  // Makes the speech bubble's window ready: the brain and the reminders speak through it.
  virtual Status ensure_bubble() { return ok(); }
  // Lets the features follow their switches in `settings`: what a switched-off feature was doing is
  // dropped (a pending read of the selection, the snip's target). Runs under the supervisor lock.
  virtual void follow_switches(const Settings& /*settings*/) {}
  // After the brain was stopped because the companion was switched off: the bubble hidden and
  // forgotten. Runs under the supervisor lock.
  virtual void switched_off() {}
  // Sets the usage limits: tokens a day (0: no limit) and web searches a day.
  virtual void set_limits(std::uint64_t /*tokens*/, std::uint64_t /*searches*/) {}
  // Flips the reminder switch, whose clock runs while it is on (its error returned).
  virtual Status switch_reminders(bool /*on*/) { return ok(); }
  // Flips the memory switch.
  virtual void switch_memory(bool /*on*/) {}
};

class Companion final : public host::BrainCalls, public SettingsView {
 public:
  // Opens the state of the data directory `data_dir` (on the setup hook's thread): the data-layout
  // upgrade (`migrate::shared` of `brain/`), the companion directory made, `settings.json` read (a
  // missing file gives the defaults; the record is not validated), shortcuts still holding an earlier
  // default brought up to date in memory, the settings' language made the interface language, the
  // reminders database repaired when there is one (`reminders::repair`; its failure is left to the
  // reminder operations, and a missing file is left for the first of them to make), the
  // host API made (with the outside tool servers of `external.json`, and the document library
  // `library` of the data directory), with no request handled yet. Nothing starts. Errors: the
  // upgrade's; the system's text; "host.settingsBad" for content that is not a settings record; the
  // outside-tool state's ("host.toolsBroken" for an `external.json` it cannot read as one).
  static Result<std::shared_ptr<Companion>> open(const std::filesystem::path& data_dir, Launch launch);

  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  const std::filesystem::path& dir() const { return folder_->dir(); }
  // The folder's paths, for whatever only needs them.
  const std::shared_ptr<Folder>& folder() const { return folder_; }
  const std::shared_ptr<host::Host>& host() const override { return host_; }

  // A copy of the settings in force / replaces them (each under the settings lock).
  Settings settings() const override;
  void replace_settings(Settings settings);

  // The outermost lock; `sync` and `sync_clock` expect their caller to hold it.
  std::mutex& configuration() { return configuration_; }

  // The main key of `settings` from the keychain ("" when it has none). Errors: the store's.
  Result<std::string> main_key(const Settings& settings) const;

  // The keychain's secrets, null on a desktop without a keychain.
  const std::shared_ptr<credentials::Secrets>& secrets() const { return launch_.secrets; }

  // The brain program the companion starts; one-shot brains are the same program. Errors: the
  // system's text when its folder cannot be found, "companion-brain: no program" when none is set.
  Result<std::filesystem::path> brain_program() const override;

  // Applies `settings` to the running program (see the top of this file): the usage limits, the
  // global shortcuts, the reminder switch, the memory switch, then the brain. Stops at the first
  // error, whose text it returns; steps already done stay done. Errors: kNotPlugged before `plug`, the
  // shortcuts' texts, the bubble window's, the keychain's, the search entry's, the brain program's
  // location, the "configure" call's ("disabled", "crash", "timeout" or the brain's own message).
  Status sync(const Settings& settings, std::string main_key);

  // The reminder switch := "enabled" and "reminders", through `Features::switch_reminders` (its error
  // returned). Errors also: kNotPlugged before `plug`.
  Status sync_clock(const Settings& settings);

  // Plugs the companion into the program around it; called before `startup` or any `sync`, again to
  // replace what it was plugged with. `pages` get "brain-event" and the other events to the windows;
  // `clock` is the brain's (its back-off, start-up limit and calls' waits); both must outlive the
  // companion. `features` follow the settings (not null). `notifications` is the table of the brain's
  // notifications, for every brain started from now on.
  void plug(platform::PageChannel& pages, clock::Clock& clock, std::shared_ptr<Features> features,
            brain::hooks::Notifications notifications);

  // A copy of the running brain's client, or "disabled" when no brain runs.
  Result<brain::Client> client() const override;

  // Stops the brain for the program's exit, waiting until it is killed and reaped: every call still
  // waiting for it (an unlimited chat turn, a memory review) ends at once with "disabled", so that the
  // threads that made them can be joined. A later `sync` would start it again.
  void stop_brain();

  // Opens the connection that keeps the history's log between its operations (`history::keep_open`),
  // once; `startup` does it after the pet is drawn, so that a first start makes the file later.
  void keep_history_open();

 private:
  Companion(std::filesystem::path dir, Settings settings, std::shared_ptr<host::Host> host, Launch launch)
      : folder_(std::make_shared<Folder>(std::move(dir), host->library_dir())),
        launch_(std::move(launch)),
        host_(std::move(host)),
        settings_(std::move(settings)) {}

  // What `plug` was given.
  struct Plugged {
    platform::PageChannel& pages;
    clock::Clock& clock;
    std::shared_ptr<Features> features;
    brain::hooks::Notifications notifications;
  };

  Result<json::Value> configuration_object(const Settings& settings, std::string main_key) const;
  // What the companion was plugged with, null before `plug`.
  std::shared_ptr<const Plugged> plugged() const;

  friend Status startup(std::shared_ptr<Companion> companion, app::Threads& threads);

  const std::shared_ptr<Folder> folder_;
  const Launch launch_;
  const std::shared_ptr<host::Host> host_;
  // Held, never used: the history's operations then keep its log between them (`history::keep_open`).
  std::once_flag history_once_;
  std::optional<SQLite::Database> history_;

  mutable std::mutex settings_mutex_;
  Settings settings_;
  std::mutex configuration_;
  mutable std::mutex supervisor_mutex_;
  std::optional<brain::Supervisor> supervisor_;
  std::shared_ptr<const Plugged> plugged_;  // under the supervisor lock
};

// The error of a companion used before `plug`.
inline constexpr std::string_view kNotPlugged = "the companion is not plugged in";

// One notification of the brain through the notification table: `table`'s handlers, then, when passed
// on, "brain-event" {"method", "params"} to every window of `pages` (a failure to emit is ignored).
// Runs on the supervisor's threads and takes none of the companion's locks, so a supervisor can be
// stopped under them.
void deliver(const brain::hooks::Notifications& table, platform::PageChannel& pages, const std::string& method,
             const json::Value& params);

// Starts the start-up thread on `threads` and returns at once. The thread holds the
// configuration lock while it applies the stored settings' shortcuts and reminder switch (errors
// dropped) and, when the companion is on, reads the main key and syncs, which starts the brain; when
// either fails, every window gets "brain-event" {"method": "crash"}. Errors: the thread's start
// ("failed to spawn thread"); kNotPlugged before `plug`.
Status startup(std::shared_ptr<Companion> companion, app::Threads& threads);

}  // namespace quimbly::companion::runtime
