/*
 * Keeps the user's switches for four kinds of access, reports them beside what the desktop grants,
 * and opens the desktop's settings. One table of switches drives their JSON, the reading of their
 * file and the lookup by kind. The switches are read from disk once the data directory is known
 * and then served from the cache in Permissions; a change goes to disk, then to the cache, then to
 * the pages. add_rows makes all this callable as commands.
 */
#include "permissions/permissions.h"

#include <system_error>

#include "base/files.h"
#include "base/json_files.h"
#include "locale/locale.h"

namespace quimbly::permissions {
namespace {

struct Switch {
  std::string_view key;
  bool PermissionPrefs::*field;
  platform::AccessKind access;
};

// A row added here is picked up by the switches' JSON, the file reader and the lookup by kind;
// OsStatus is filled and written separately.
constexpr Switch kSwitches[] = {
    {"accessibility", &PermissionPrefs::accessibility, platform::AccessKind::accessibility},
    {"screen", &PermissionPrefs::screen, platform::AccessKind::screen},
    {"appData", &PermissionPrefs::appData, platform::AccessKind::app_data},
    {"localNetwork", &PermissionPrefs::localNetwork, platform::AccessKind::local_network},
};

const Switch* find_switch(std::string_view kind) {
  for (const auto& item : kSwitches) {
    if (item.key == kind) return &item;
  }
  return nullptr;
}

// The companion directory's file, once the data directory is known.
std::optional<std::filesystem::path> known_path(const State* state) {
  // A null state gives no path, which load_prefs and set_permission_enabled take as nothing to
  // read or write on disk.
  if (state == nullptr) return std::nullopt;
  return prefs_path(state->data_dir());
}

std::string_view granted(bool yes) { return yes ? "granted" : "denied"; }

}  // namespace

json::Record to_json(const PermissionPrefs& prefs) {
  json::Record record = json::Record::object();
  for (const auto& item : kSwitches) record[std::string(item.key)] = prefs.*item.field;
  return record;
}

json::Record to_json(const OsStatus& status) {
  json::Record record = json::Record::object();
  record["accessibility"] = status.accessibility;
  record["screen"] = status.screen;
  record["appData"] = status.appData;
  record["localNetwork"] = status.localNetwork;
  return record;
}

json::Record to_json(const PermissionSnapshot& snapshot) {
  json::Record record = json::Record::object();
  record["platform"] = snapshot.platform;
  record["prefs"] = to_json(snapshot.prefs);
  record["os"] = to_json(snapshot.os);
  return record;
}

std::optional<PermissionPrefs> Permissions::cached() const {
  std::lock_guard lock(mutex_);
  return cached_;
}

std::filesystem::path prefs_path(const std::filesystem::path& data_dir) {
  return data_dir / "brain" / "shared-v1" / kFileName;
}

PermissionPrefs read_disk(const std::filesystem::path& path) {
  auto text = files::read_bounded(path, kMaxFileBytes, {.too_big = "permissions.json is too large"});
  // Reading has no error of its own: a file that cannot be read or parsed gives the defaults, and
  // a key left out keeps its own default.
  if (!text) return {};
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return {};
  PermissionPrefs prefs;
  for (const auto& item : kSwitches) {
    auto member = value->find(item.key);
    if (member == value->end()) continue;
    // One value of the wrong type discards the whole file, also the switches already read:
    // {"accessibility": false, "screen": 1} gives the defaults for both.
    if (!member->is_boolean()) return {};
    prefs.*item.field = member->get<bool>();
  }
  return prefs;
}

PermissionPrefs load_prefs(Permissions& permissions, const State* state) {
  auto path = known_path(state);
  // Held across the disk read, so that callers arriving together read the file once and get the
  // same switches.
  std::lock_guard lock(permissions.mutex_);
  if (permissions.cached_) return *permissions.cached_;
  // Before the data directory is known there is nothing to read yet; the defaults are not kept, so the
  // user's switches are not lost for the whole run.
  if (!path) return {};
  PermissionPrefs prefs = read_disk(*path);
  permissions.cached_ = prefs;
  return prefs;
}

bool is_enabled(Permissions& permissions, const State* state, std::string_view kind) {
  const Switch* item = find_switch(kind);
  // An unknown kind counts as enabled here, while set_permission_enabled and open_os_settings
  // refuse it.
  if (item == nullptr) return true;
  return load_prefs(permissions, state).*item->field;
}

OsStatus os_status(platform::Access& access) {
  // Two kinds are asked of the desktop; appData and localNetwork keep the values OsStatus starts
  // with.
  OsStatus status;
  status.accessibility = granted(access.has_accessibility());
  status.screen = granted(access.can_capture_screen());
  return status;
}

PermissionSnapshot status(Permissions& permissions, const State* state, platform::Access& access) {
  return {std::string(kPlatform), load_prefs(permissions, state), os_status(access)};
}

Result<PermissionSnapshot> set_permission_enabled(Permissions& permissions, const State* state,
                                                  platform::Access& access, platform::PageChannel& pages,
                                                  std::string_view kind, bool enabled) {
  PermissionPrefs prefs = load_prefs(permissions, state);
  const Switch* item = find_switch(kind);
  if (item == nullptr) return fail(locale::t("host.unknownAction"));
  prefs.*item->field = enabled;
  // The disk comes first: a failed write returns before the cache changes, so the program does not
  // go on with a switch it could not save. Without a data directory the change lives in the cache
  // alone.
  if (auto path = known_path(state)) {
    std::error_code error;
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) return fail(files::os_error(error));
    QUIMBLY_TRY(json_files::write_json(*path, to_json(prefs)));
  }
  {
    // The block must end before status below, which takes the same mutex again through load_prefs.
    std::lock_guard lock(permissions.mutex_);
    permissions.cached_ = prefs;
  }
  // The change is already in force here, so a notice to the pages that fails is ignored rather
  // than reported.
  PermissionSnapshot snapshot = status(permissions, state, access);
  (void)pages.emit_all(kChangedEvent, to_json(snapshot));
  return snapshot;
}

Status open_os_settings(Permissions& permissions, clock::Clock& clock, platform::Access& access,
                        platform::Programs& programs, std::string_view kind) {
  // last_open_ms_ uses 0 for no opening yet, so a negative clock is raised to 0.
  const std::int64_t now = std::max<std::int64_t>(clock.now_ms(), 0);
  const std::int64_t last = permissions.last_open_ms_.load();
  // A repeated request inside the interval reports success without opening anything, so a quick
  // double click does not start the settings twice.
  if (last > 0 && now - last < kOpenIntervalMs) return ok();
  // Stored before the kind is checked, so a request that then fails starts the interval too.
  permissions.last_open_ms_.store(now);

  const Switch* item = find_switch(kind);
  if (item == nullptr) return fail(locale::t("host.unknownAction"));
  // A kind without a settings program and a program that does not start give the same message.
  auto settings = access.settings_program(item->access);
  if (!settings) return fail(locale::t("host.noSystemSettings"));
  if (!programs.start(settings->program, {settings->argument})) return fail(locale::t("host.noSystemSettings"));
  return ok();
}

Status add_rows(commands::Table& table) {
  using commands::Mode;
  using commands::key;
  using commands::state;
  using commands::state_if;
  using platform::Access;
  QUIMBLY_TRY(table.add(commands::row(
      "permissions_status", Mode::sync,
      [](Permissions& permissions, const State* root, Access& access) -> Result<PermissionSnapshot> {
        return status(permissions, root, access);
      },
      state<Permissions>, state_if<State>, state<Access>)));
  QUIMBLY_TRY(table.add(commands::row(
      "set_permission_enabled", Mode::sync,
      [](Permissions& permissions, const State* root, Access& access, platform::PageChannel& pages,
         const std::string& kind, bool enabled) {
        return set_permission_enabled(permissions, root, access, pages, kind, enabled);
      },
      state<Permissions>, state_if<State>, state<Access>, commands::pages, key<std::string>("kind"),
      key<bool>("enabled"))));
  // The three openings of the desktop's settings, the kind given or fixed.
  auto opening = [](std::string_view fixed) {
    // The view is captured, not the text; it stays valid because both uses below pass string
    // literals.
    return [fixed](Permissions& permissions, clock::Clock& clock, Access& access, platform::Programs& programs) {
      return open_os_settings(permissions, clock, access, programs, fixed);
    };
  };
  QUIMBLY_TRY(table.add(commands::row(
      "open_permission_settings", Mode::sync,
      [](Permissions& permissions, clock::Clock& clock, Access& access, platform::Programs& programs,
         const std::string& kind) { return open_os_settings(permissions, clock, access, programs, kind); },
      state<Permissions>, commands::clock, state<Access>, state<platform::Programs>, key<std::string>("kind"))));
  QUIMBLY_TRY(table.add(commands::row("screen_preferences", Mode::sync, opening("screen"), state<Permissions>,
                                      commands::clock, state<Access>, state<platform::Programs>)));
  QUIMBLY_TRY(table.add(commands::row("selection_preferences", Mode::sync, opening("accessibility"),
                                      state<Permissions>, commands::clock, state<Access>, state<platform::Programs>)));
  // Asks the desktop directly, so the user's own screen switch has no say in the answer.
  return table.add(commands::row(
      "screen_access", Mode::sync, [](Access& access) -> Result<bool> { return access.can_capture_screen(); },
      state<Access>));
}

}  // namespace quimbly::permissions
