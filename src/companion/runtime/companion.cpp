#include "companion/runtime/companion.h"

#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/json_files.h"
#include "base/utf8.h"
#include "brain/methods.h"
#include "brain/hooks/hooks.h"
#include "chat/chat.h"
#include "companion/migrate/migrate.h"
#include "shortcuts/shortcuts.h"
#include "locale/locale.h"
#include "screen/selection.h"
#include "screen/snip.h"
#include "usage/usage.h"

namespace quimbly::companion {
namespace {

namespace fs = std::filesystem;

// A settings file is far below this; anything larger is not one.
constexpr std::uint64_t kMaxSettingsBytes = 4u << 20;
constexpr std::size_t kMaxTargetCharacters = 60;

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
  fs::path dir = QUIMBLY_TRY(migrate::shared(data_dir / "brain"));
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail(files::os_error(error));
  Settings settings = QUIMBLY_TRY(read_settings(dir));
  refresh_default_shortcuts(settings);
  locale::set(settings.language);
  auto host = host::Host::open(dir);
  return std::shared_ptr<Companion>(new Companion(std::move(dir), std::move(settings), std::move(host), std::move(launch)));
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

Result<fs::path> Companion::brain_program() const {
  if (!launch_.brain_program) return fail("companion-brain: no program");
  return launch_.brain_program();
}

Result<json::Value> Companion::configuration_object(const Settings& settings, std::string main_key) const {
  json::Value object = json::Value(to_json(settings));
  object["apiKey"] = std::move(main_key);
  object["hostClock"] = true;
  object["locale"] = std::string(locale::resolve(settings.language));
  object["meterUsage"] = true;
  normalize_address(object);
  for (std::size_t i = 0; i < settings.fallbacks.size(); ++i) {
    object["fallbacks"][i]["apiKey"] = QUIMBLY_TRY(this->main_key(settings.fallbacks[i].settings()));
    normalize_address(object["fallbacks"][i]);
  }
  if (settings.search) {
    Settings account = QUIMBLY_TRY(settings.search->account());
    object["search"]["apiKey"] = QUIMBLY_TRY(this->main_key(account));
    normalize_address(object["search"]);
  }
  return object;
}

Status Companion::sync(app::App& app, const Settings& settings, std::string main_key) {
  host_->search_limit.store(settings.search_daily_limit, std::memory_order_release);
  host_->token_limit.store(settings.daily_limit, std::memory_order_release);
  QUIMBLY_TRY(shortcuts::apply(*QUIMBLY_TRY(app.state<shortcuts::Bindings>()), shortcut_fields(settings)));
  QUIMBLY_TRY(sync_clock(app, settings));
  host_->memory.store(settings.enabled && settings.memory, std::memory_order_release);

  std::lock_guard guard(supervisor_mutex_);
  if (!(settings.enabled && settings.translation)) selection::GENERATION.fetch_add(1);
  if (!(settings.enabled && settings.vision)) (void)snip::clear_and_take_target(app);

  if (!settings.enabled) {
    supervisor_.reset();  // waits until the brain is killed and reaped
    if (app.shell().has_window(chat::kBubbleLabel)) (void)app.shell().hide(chat::kBubbleLabel);
    if (auto chat = app.state<chat::Chat>()) {
      std::lock_guard chat_guard((*chat)->mutex);
      (*chat)->last_bubble.reset();
    }
    return ok();
  }

  QUIMBLY_TRY(chat::ensure(app));
  json::Value object = QUIMBLY_TRY(configuration_object(settings, std::move(main_key)));
  if (!supervisor_) {
    fs::path program = QUIMBLY_TRY(brain_program());
    auto table = notifications_ ? notifications_ : std::make_shared<const brain::hooks::Notifications>();
    auto router = [&shell = app.shell(), table](const std::string& method, const json::Value& params) {
      route(*table, shell, method, params);
    };
    supervisor_.emplace(brain::Supervisor::with_host(std::move(program), {}, std::move(object), dir_ / "logs",
                                                     std::move(router), host_, app.clock()));
    return ok();
  }
  QUIMBLY_TRY(supervisor_->client().call(brain::methods::kConfigure, std::move(object)));
  return ok();
}

Status Companion::sync_clock(app::App& app, const Settings& settings) {
  const bool on = settings.enabled && settings.reminders;
  host_->reminders.store(on, std::memory_order_release);
  std::lock_guard guard(clock_mutex_);
  if (on) QUIMBLY_TRY(chat::ensure(app));
  return ok();
}

void Companion::plug(brain::hooks::Notifications notifications) {
  std::lock_guard guard(supervisor_mutex_);
  notifications_ = std::make_shared<const brain::hooks::Notifications>(std::move(notifications));
}

void route(const brain::hooks::Notifications& table, platform::Shell& shell, const std::string& method,
           const json::Value& params) {
  if (table.dispatch(method, params)) (void)shell.emit_all(brain::hooks::kBrainEvent, brain::hooks::payload(method, params));
}

Result<brain::Client> Companion::client() const {
  std::lock_guard guard(supervisor_mutex_);
  if (!supervisor_) return fail("disabled");
  return supervisor_->client();
}

Status startup(app::App& app) {
  auto companion = QUIMBLY_TRY(app.state<Companion>());
  return app.start_thread([&app, companion] {
    std::lock_guard configuration(companion->configuration());
    const Settings copy = companion->settings();
    if (auto bindings = app.state<shortcuts::Bindings>()) (void)shortcuts::apply(**bindings, shortcut_fields(copy));
    (void)companion->sync_clock(app, copy);
    if (!copy.enabled) return;
    auto started = [&]() -> Status {
      std::string key = QUIMBLY_TRY(companion->main_key(copy));
      return companion->sync(app, copy, std::move(key));
    }();
    if (!started) {
      json::Record crash = json::Record::object();
      crash["method"] = std::string(brain::methods::kCrash);
      (void)app.shell().emit_all(brain::hooks::kBrainEvent, crash);
    }
  });
}

std::string app_language(const Companion& companion) {
  return std::string(locale::resolve(companion.settings().language));
}

Status set_translation_partner(app::App& app, Companion& companion, std::string_view target) {
  const std::string trimmed(utf8::trim(target));
  if (trimmed.empty() || utf8::count(trimmed) > kMaxTargetCharacters) return fail(locale::t("host.settingsSave"));
  // A save holds this lock while it tests keys, which can take minutes: answer at once instead of
  // leaving the command thread (and every page) waiting for it.
  std::unique_lock configuration(companion.configuration(), std::try_to_lock);
  if (!configuration.owns_lock()) return fail(locale::t("host.settingsBusy"));
  Settings copy = companion.settings();
  if (copy.translation_target == trimmed) return ok();
  copy.translation_target = trimmed;
  QUIMBLY_TRY(json_files::publish_json(companion.dir() / kSettingsFile, to_json(copy)));
  const json::Record record = to_json(copy);
  companion.replace_settings(std::move(copy));
  (void)app.shell().emit_all(kSettingsEvent, record);
  return ok();
}

Status add_rows(commands::Table& table) {
  using commands::Mode;
  QUIMBLY_TRY(table.add(commands::row(
      "app_language", Mode::sync, [](Companion& companion) -> Result<std::string> { return app_language(companion); },
      commands::state<Companion>)));
  QUIMBLY_TRY(table.add(commands::row(
      "companion_settings", Mode::sync, [](Companion& companion) -> Result<Settings> { return companion.settings(); },
      commands::state<Companion>)));
  QUIMBLY_TRY(table.add(commands::row(
      "companion_usage", Mode::sync,
      [](app::App& app, Companion& companion) { return usage::companion_usage(companion.dir(), app.clock()); },
      commands::app, commands::state<Companion>)));
  QUIMBLY_TRY(table.add(commands::row(
      "set_translation_partner", Mode::sync,
      [](app::App& app, Companion& companion, std::string target) {
        return set_translation_partner(app, companion, target);
      },
      commands::app, commands::state<Companion>, commands::key<std::string>("target"))));
  return ok();
}

}  // namespace quimbly::companion
