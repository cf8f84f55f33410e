#include "companion/runtime/companion.h"

#include <system_error>
#include <utility>

#include "base/files.h"
#include "brain/methods.h"
#include "brain/hooks/hooks.h"
#include "companion/migrate/migrate.h"
#include "locale/locale.h"
#include "reminders/reminders.h"

namespace quimbly::companion::runtime {
namespace {

namespace fs = std::filesystem;

// A settings file is far below this; anything larger is not one.
constexpr std::uint64_t kMaxSettingsBytes = 4u << 20;

shortcuts::Settings shortcut_fields(const Settings& settings) {
  return shortcuts::Settings{
      .enabled = settings.enabled,
      .vision = settings.vision,
      .translation = settings.translation,
      .chatShortcut = settings.chat_shortcut,
      .panelShortcut = settings.panel_shortcut,
      .visionShortcut = settings.vision_shortcut,
      .chatSnipShortcut = settings.chat_snip_shortcut,
      .translationShortcut = settings.translation_shortcut,
      .clipboardShortcut = settings.clipboard_shortcut,
  };
}

// Shortcuts that still hold a default of an earlier release take today's; in memory only.
void refresh_default_shortcuts(Settings& settings) {
  auto fields = shortcut_fields(settings);
  if (!shortcuts::refresh_defaults(fields)) return;
  settings.chat_shortcut = fields.chatShortcut;
  settings.panel_shortcut = fields.panelShortcut;
  settings.vision_shortcut = fields.visionShortcut;
  settings.translation_shortcut = fields.translationShortcut;
  settings.clipboard_shortcut = fields.clipboardShortcut;
}

// The stored record: a missing file gives the defaults; content that is not a record "host.settingsBad"
// (the reader's own text is dropped).
Result<Settings> read_settings(const fs::path& dir) {
  auto text = files::read_bounded(dir / kSettingsFile, kMaxSettingsBytes);
  if (!text) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(dir / kSettingsFile, error))) return defaults();
    return fail(text.error());
  }
  auto settings = read_text(*text);
  if (!settings) return fail(locale::t("host.settingsBad"));
  return std::move(*settings);
}

// The address of `holder` ("baseUrl") in the normalized form every other client reads the same way,
// whatever an older settings file holds; an address that does not pass stays as it is.
void normalize_address(json::Value& holder) {
  if (!holder.is_object() || !holder.contains("baseUrl") || !holder["baseUrl"].is_string()) return;
  json::Value& address = holder["baseUrl"];
  if (address.get_ref<const std::string&>().empty()) return;
  if (auto normalized = credentials::endpoint(address.get_ref<const std::string&>())) address = std::move(*normalized);
}

}  // namespace

Result<std::shared_ptr<Companion>> Companion::open(const fs::path& data_dir, Launch launch) {
  // Until the settings are read, a companion folder that cannot be used is reported in the session's
  // language.
  locale::set("system");
  fs::path dir = QUIMBLY_TRY(migrate::shared(data_dir / "brain"));
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail(files::os_error(error));
  Settings settings = QUIMBLY_TRY(read_settings(dir));
  refresh_default_shortcuts(settings);
  locale::set(settings.language);
  // After the language is set, since the text of an interrupted run is stored. A reminders file that
  // cannot be repaired does not keep the companion closed: every reminder operation reports its
  // error itself when it opens the file.
  // A file not made yet has nothing to put right, and is made when the reminders are first used.
  if (fs::symlink_status(dir / reminders::kFileName, error).type() != fs::file_type::not_found) (void)reminders::repair(dir);
  // The document library lies beside the companion's folder in the data directory.
  std::shared_ptr<host::Host> host = QUIMBLY_TRY(host::Host::open(dir, data_dir / "library"));
  return std::shared_ptr<Companion>(new Companion(std::move(dir), std::move(settings), std::move(host), std::move(launch)));
}

void Companion::keep_history_open() {
  std::call_once(history_once_, [this] { history_ = history::keep_open(folder_->dir()); });
}

Companion::~Companion() {
  std::lock_guard guard(supervisor_mutex_);
  supervisor_.reset();
}

Settings Companion::settings() const {
  std::lock_guard guard(settings_mutex_);
  return settings_;
}

void Companion::replace_settings(Settings settings) {
  std::lock_guard guard(settings_mutex_);
  settings_ = std::move(settings);
}

Result<std::string> Companion::main_key(const Settings& settings) const {
  if (!launch_.secrets) return fail("no keychain on this desktop");
  credentials::Store store(*launch_.secrets);
  return credential(settings, store);
}

Result<fs::path> Companion::brain_program() const { return launch_.brain_program; }

Result<json::Value> Companion::configuration_object(const Settings& settings, std::string main_key) const {
  json::Value object = json::Value(to_json(settings));
  object["apiKey"] = std::move(main_key);
  object["hostClock"] = true;
  object["locale"] = std::string(locale::resolve(settings.language));
  object["meterUsage"] = true;
  normalize_address(object);
  for (std::size_t i = 0; i < settings.fallbacks.size(); ++i) {
    std::string key = QUIMBLY_TRY(this->main_key(settings.fallbacks[i].settings()));
    object["fallbacks"][i]["apiKey"] = std::move(key);
    normalize_address(object["fallbacks"][i]);
  }
  if (settings.search) {
    Settings account = QUIMBLY_TRY(settings.search->account());
    std::string key = QUIMBLY_TRY(this->main_key(account));
    object["search"]["apiKey"] = std::move(key);
    normalize_address(object["search"]);
  }
  return object;
}

std::shared_ptr<const Companion::Plugged> Companion::plugged() const {
  std::lock_guard guard(supervisor_mutex_);
  return plugged_;
}

Status Companion::sync(const Settings& settings, std::string main_key) {
  const auto plugs = plugged();
  if (!plugs) return fail(kNotPlugged);
  Features& features = *plugs->features;
  features.set_limits(settings.daily_limit, settings.search_daily_limit);
  QUIMBLY_TRY(features.apply_shortcuts(shortcut_fields(settings)));
  QUIMBLY_TRY(features.switch_reminders(settings.enabled && settings.reminders));
  features.switch_memory(settings.enabled && settings.memory);

  std::lock_guard guard(supervisor_mutex_);
  features.follow_switches(settings);

  if (!settings.enabled) {
    supervisor_.reset();  // waits until the brain is killed and reaped
    features.switched_off();
    return ok();
  }

  QUIMBLY_TRY(features.ensure_bubble());
  json::Value object = QUIMBLY_TRY(configuration_object(settings, std::move(main_key)));
  if (!supervisor_) {
    fs::path program = QUIMBLY_TRY(brain_program());
    // The supervisor's events go through the notification table the companion was plugged with.
    auto notify = [plugs](const std::string& method, const json::Value& params) {
      deliver(plugs->notifications, plugs->pages, method, params);
    };
    supervisor_.emplace(brain::Supervisor::with_host(std::move(program), {}, std::move(object), dir() / "logs",
                                                     std::move(notify), host_, plugs->clock));
    return ok();
  }
  QUIMBLY_TRY(supervisor_->client().call(brain::methods::kConfigure, std::move(object)));
  return ok();
}

Status Companion::sync_clock(const Settings& settings) {
  const auto plugs = plugged();
  if (!plugs) return fail(kNotPlugged);
  return plugs->features->switch_reminders(settings.enabled && settings.reminders);
}

void Companion::plug(platform::PageChannel& pages, clock::Clock& clock, std::shared_ptr<Features> features,
                     brain::hooks::Notifications notifications) {
  auto plugged = std::make_shared<const Plugged>(pages, clock, std::move(features), std::move(notifications));
  std::lock_guard guard(supervisor_mutex_);
  plugged_ = std::move(plugged);
}

void deliver(const brain::hooks::Notifications& table, platform::PageChannel& pages, const std::string& method,
             const json::Value& params) {
  if (table.dispatch(method, params)) (void)pages.emit_all(brain::hooks::kBrainEvent, brain::hooks::payload(method, params));
}

void Companion::stop_brain() {
  std::lock_guard guard(supervisor_mutex_);
  supervisor_.reset();
}

Result<brain::Client> Companion::client() const {
  std::lock_guard guard(supervisor_mutex_);
  if (!supervisor_) return fail("disabled");
  return supervisor_->client();
}

Status startup(std::shared_ptr<Companion> companion, app::Threads& threads) {
  auto plugs = companion->plugged();
  if (!plugs) return fail(kNotPlugged);
  return threads.start_thread([companion = std::move(companion), plugs = std::move(plugs)] {
    companion->keep_history_open();
    std::lock_guard configuration(companion->configuration());
    const Settings copy = companion->settings();
    (void)plugs->features->apply_shortcuts(shortcut_fields(copy));
    (void)companion->sync_clock(copy);
    if (!copy.enabled) return;
    auto started = [&]() -> Status {
      std::string key = QUIMBLY_TRY(companion->main_key(copy));
      return companion->sync(copy, std::move(key));
    }();
    if (!started) {
      json::Record crash = json::Record::object();
      crash["method"] = std::string(brain::methods::kCrash);
      (void)plugs->pages.emit_all(brain::hooks::kBrainEvent, crash);
    }
  });
}

}  // namespace quimbly::companion::runtime
