/*
 * Turns the phone link's record into JSON and back, and guards its changes on disk. Shapes drive
 * parsing, and the matching to_json functions produce what update writes. Both read and update go
 * through read_locked under the same mutex, so a change starts from the latest stored record.
 * merged does no file access: it combines two records in memory, while folder turns the stored
 * folder text into an existing directory.
 */
#include "phone/settings.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <tuple>

#include "base/files.h"
#include "base/json_files.h"
#include "base/utf8.h"
#include "locale/locale.h"
#include "phone/transfer/names.h"

namespace quimbly::phone {
namespace {

using json::field;
using json::Presence;

// Held around every read-modify-write of `phone.json`.
std::mutex& file_lock() {
  // A function-local static is built on the first call, and the language makes that thread-safe.
  // The one mutex covers every `dir`, so changes in different folders also wait for each other.
  static std::mutex lock;
  return lock;
}

// "seen" and "key" have to stay defaulted because to_json leaves them out when 0 or empty; as
// required fields they would make a device written that way fail to parse.
constexpr auto kDeviceShape = json::shape(
    "Device", false,
    std::make_tuple(field("id", &Device::id), field("name", &Device::name), field("seen", &Device::seen, Presence::defaulted),
                    field("key", &Device::key, Presence::defaulted)));

constexpr auto kSentShape = json::shape(
    "Sent", false, std::make_tuple(field("id", &Sent::id), field("path", &Sent::path), field("at", &Sent::at)));

constexpr auto kSettingsShape = json::shape(
    "Settings", false,
    std::make_tuple(field("folder", &Settings::folder, Presence::defaulted),
                    field("maxMb", &Settings::maxMb, Presence::defaulted),
                    field("discard", &Settings::discard, Presence::defaulted),
                    field("trusted", &Settings::trusted, Presence::defaulted),
                    field("explained", &Settings::explained, Presence::defaulted),
                    field("code", &Settings::code, Presence::defaulted),
                    field("received", &Settings::received, Presence::defaulted),
                    field("sent", &Settings::sent, Presence::defaulted)));

// Reads with the lock held.
Settings read_locked(const std::filesystem::path& dir) {
  // A damaged file is kept aside rather than replaced by the next write.
  return json_files::read_or_keep_aside<Settings>(dir / kFile, kMaxFileBytes).value_or(Settings{});
}

}  // namespace

Result<Device> Device::from_node(const json::Node& node) { return json::read_record<Device>(node, kDeviceShape); }

json::Record to_json(const Device& device) {
  json::Record out = json::Record::object();
  out["id"] = device.id;
  out["name"] = device.name;
  if (device.seen != 0) out["seen"] = device.seen;
  if (!device.key.empty()) out["key"] = device.key;
  return out;
}

// Direction controls are removed before the name is cut, so they use up none of its length: 42
// characters of which 2 are such controls keep all 40 others. The key is not named here and so
// starts empty.
Device trimmed(const Device& device) {
  return {.id = std::string(utf8::truncate(device.id, kMaxDeviceId)),
          .name = std::string(utf8::truncate(transfer::shown_text(device.name), kMaxDeviceName)),
          .seen = 0};
}

Result<Sent> Sent::from_node(const json::Node& node) { return json::read_record<Sent>(node, kSentShape); }

json::Record to_json(const Sent& sent) {
  json::Record out = json::Record::object();
  out["id"] = sent.id;
  out["path"] = sent.path;
  out["at"] = sent.at;
  return out;
}

Result<Settings> Settings::from_node(const json::Node& node) { return json::read_record<Settings>(node, kSettingsShape); }

json::Record to_json(const Settings& settings) {
  json::Record out = json::Record::object();
  out["folder"] = settings.folder;
  out["maxMb"] = settings.maxMb;
  out["discard"] = settings.discard;
  out["trusted"] = json::write(settings.trusted);
  out["explained"] = settings.explained;
  if (!settings.code.empty()) out["code"] = settings.code;
  if (!settings.received.empty()) out["received"] = json::write(settings.received);
  if (!settings.sent.empty()) out["sent"] = json::write(settings.sent);
  return out;
}

Settings read(const std::filesystem::path& dir) {
  std::lock_guard guard(file_lock());
  return read_locked(dir);
}

Result<Settings> update(const std::filesystem::path& dir, const std::function<void(Settings&)>& change) {
  std::lock_guard guard(file_lock());
  Settings settings = read_locked(dir);
  // The mutex is not recursive and is held here, so `change` must not call read or update. If it
  // throws, the guard unlocks and nothing is written.
  change(settings);
  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (made) return fail(made.message());
  QUIMBLY_TRY(json_files::write_json(dir / kFile, settings));
  // Reached only after the write succeeded, so a caller never gets a record that was not stored.
  return settings;
}

Settings merged(const Settings& submitted, const Settings& stored) {
  // Starting from the stored record carries over "code", "received" and "sent"; a field added to
  // Settings also keeps its stored value until it is copied below.
  Settings out = stored;
  out.folder = submitted.folder;
  out.explained = submitted.explained;
  // A submitted 5 becomes 10 and 50000 becomes 20480. update itself does not clamp, so other
  // changes must keep the range themselves.
  out.maxMb = std::clamp(submitted.maxMb, kMinMaxMb, kMaxMaxMb);
  out.discard = submitted.discard == "trash" ? "trash" : "keep";
  out.trusted.clear();
  for (const Device& device : submitted.trusted) {
    auto known = std::find_if(stored.trusted.begin(), stored.trusted.end(),
                              [&](const Device& kept) { return kept.id == device.id; });
    if (known == stored.trusted.end()) continue;
    Device kept = device;
    // Overwrites whatever key was submitted, so a page can neither set nor clear one.
    kept.key = known->key;
    out.trusted.push_back(std::move(kept));
  }
  return out;
}

Result<std::filesystem::path> folder(const std::optional<std::filesystem::path>& downloads, const std::string& text) {
  std::filesystem::path path;
  if (!text.empty()) {
    path = std::filesystem::path(text);
    // A relative path would depend on the process's working directory.
    if (!path.is_absolute()) return fail(locale::t("phone.folderNotAbsolute"));
  } else {
    if (!downloads) return fail(locale::t("phone.noDownloads"));
    // Worked out on each call, so with an empty text the folder can change with the language.
    path = *downloads / locale::t_in(locale::current(), "app.name");
  }
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return fail(error.message());
  // is_directory also returns false when the query itself fails, so that case gets the same
  // not-a-directory text.
  if (!std::filesystem::is_directory(path, error)) return fail(std::make_error_code(std::errc::not_a_directory).message());
  return path;
}

}  // namespace quimbly::phone
