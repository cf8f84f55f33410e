// The phone link's settings and records: `phone.json` in the companion folder, and the receive folder
// for what phones send.
//
// `phone.json` holds the pairing code and the trusted phones, so it is written owner-only (0600),
// atomically. A file that cannot be read or does not parse as a whole is moved aside to
// `phone.json.bad` (replacing an earlier one) before its defaults are used, so that a hand edit gone
// wrong loses nothing the user can not get back; the next change then writes the defaults plus the
// change.
//
// Threads: every change is a read-modify-write under one process-wide lock (`update`); readers take it
// too, since reading may move a bad file aside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace quimbly::phone {

inline constexpr std::string_view kFile = "phone.json";
inline constexpr std::string_view kBadFile = "phone.json.bad";
// A larger file is not read (it counts as unreadable).
inline constexpr std::uint64_t kMaxFileBytes = 8 << 20;
inline constexpr std::uint64_t kDefaultMaxMb = 2048;
inline constexpr std::uint64_t kMinMaxMb = 10;
inline constexpr std::uint64_t kMaxMaxMb = 20480;
// Characters of a device's id and name that a page request may set.
inline constexpr std::size_t kMaxDeviceId = 64;
inline constexpr std::size_t kMaxDeviceName = 40;

// A trusted phone. "seen": Unix ms of its latest greeting, left out when 0. "key": the hexadecimal
// SHA-256 of the secret the phone was given when it was trusted (left out when empty); an id alone is
// something anyone on the network can read and repeat, so only an offer that brings the secret counts
// as the trusted phone's.
struct Device {
  std::string id;
  std::string name;
  std::int64_t seen = 0;
  std::string key;
  static Result<Device> from_node(const json::Node& node);
  bool operator==(const Device&) const = default;
};
json::Record to_json(const Device& device);

// The device cut to what a page may set: kMaxDeviceId characters of id, kMaxDeviceName of name (without
// direction controls, `transfer::shown_text`), seen 0, no key.
Device trimmed(const Device& device);

// One file sent to the phone.
struct Sent {
  std::string id;
  std::string path;
  std::int64_t at = 0;
  static Result<Sent> from_node(const json::Node& node);
  bool operator==(const Sent&) const = default;
};
json::Record to_json(const Sent& sent);

// The record of `phone.json`, written with its keys in this order; "code", "received" and "sent" are
// left out when empty.
struct Settings {
  std::string folder;                  // "": the default receive folder
  std::uint64_t maxMb = kDefaultMaxMb;  // largest incoming file, MiB
  std::string discard = "keep";        // "keep" or "trash"
  std::vector<Device> trusted;
  bool explained = false;              // the link has been started once
  std::string code;                    // the pairing code
  std::vector<std::string> received;   // paths of files received from phones
  std::vector<Sent> sent;              // the outbox, newest first
  static Result<Settings> from_node(const json::Node& node);
  bool operator==(const Settings&) const = default;
};
json::Record to_json(const Settings& settings);

// The settings in companion folder `dir`: the defaults when the file is missing; when it cannot be read
// or does not parse, it is first moved aside to `phone.json.bad`. Takes the lock.
Settings read(const std::filesystem::path& dir);

// The update procedure of every writer: under the lock, the stored record (as `read`), changed by
// `change`, written atomically and owner-only. The record written. Errors: the writer's texts.
Result<Settings> update(const std::filesystem::path& dir, const std::function<void(Settings&)>& change);

// What `phone_save_settings` stores for the page's `submitted` record over `stored`: "folder" and
// "explained" as given; "maxMb" within 10..20480; "discard" "trash" only for exactly "trash", else
// "keep"; "trusted" the submitted list in its order without every device whose id is not stored (a page
// may rename, reorder or remove trusted phones, never add one); "code", "received" and "sent" the
// stored ones; a trusted device keeps its stored key.
Settings merged(const Settings& submitted, const Settings& stored);

// The receive folder for the stored `folder` text, created with its missing parents: the text as a path
// when not empty (it must be absolute: "phone.folderNotAbsolute"), else `downloads` joined with the
// product's name in the current language. Errors: "phone.noDownloads" without a Downloads folder, the
// system's text when the folder cannot be made.
Result<std::filesystem::path> folder(const std::optional<std::filesystem::path>& downloads, const std::string& text);

}  // namespace quimbly::phone
