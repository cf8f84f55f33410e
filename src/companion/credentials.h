// Model, search and voice keys in the keychain, kept as versions.
//
// A key is never written into a settings file: each one is a generic password item of the service
// "app.quimbly.desktop.models" whose account a settings record names ("credentialRef"). Saving a key
// never overwrites the item in use. It writes a new item, a key version, whose account is a fresh
// versioned reference ("<binding>/<39-digit nanoseconds>-<pid>-<counter>"), records the versions of
// each binding in `credentials.json` in the companion folder, and deletes versions that nothing needs
// once a new one has been activated.
//
// The index file holds account names, times and the caller's connection draft, never a key. No error
// text of this module carries a key.
//
// Threads: any thread may call any function. Every operation that reads, changes and writes the index
// holds one process-wide lock for the whole sequence (keychain calls included), so two changes never
// overlap and none is lost; reads of the index alone take no lock, since the file is only ever
// replaced whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "platform/keychain.h"

namespace quimbly::credentials {

// The keychain service of every model, search and voice key.
inline constexpr std::string_view kService = "app.quimbly.desktop.models";

// The index file in the companion folder.
inline constexpr std::string_view kIndexFile = "credentials.json";

// Secret storage: one secret per account, all under one service.
class Secrets {
 public:
  virtual ~Secrets() = default;
  // The secret, or none when no item exists for the account.
  virtual Result<std::optional<std::string>> get(std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual Status put(std::string_view account, std::string_view secret) = 0;
  // Deletes the item; one that does not exist counts as deleted.
  virtual Status remove(std::string_view account) = 0;
};

// Secrets on the keychain, service kService. Errors, localized: "host.keychainOff" when the keychain
// cannot be reached at all; otherwise "host.keychainRead" (get), "host.keySave" (put), "host.keyClear"
// (remove). The keychain's own text is never passed on.
class SystemSecrets final : public Secrets {
 public:
  explicit SystemSecrets(platform::Keychain& keychain) : keychain_(keychain) {}
  Result<std::optional<std::string>> get(std::string_view account) override;
  Status put(std::string_view account, std::string_view secret) override;
  Status remove(std::string_view account) override;

 private:
  platform::Keychain& keychain_;
};

// The key without surrounding white space (Unicode White_Space), when the rest is 1 to 8192 bytes and
// holds no control character (U+0000..U+001F, U+007F..U+009F). Error: "host.validKey".
Result<std::string> checked_key(std::string_view key);

// "<service>-" and the lowercase hexadecimal SHA-256 of the address without trailing "/" (any number).
// Nothing else is normalized: callers pass addresses that `endpoint` produced.
std::string binding(std::string_view service, std::string_view address);

// The service address checked and normalized: trimmed (Unicode White_Space), then read as browsers read
// it (`url::parse`): an absolute URL with a host, without user name, password, query or fragment;
// https to any host, http only to this computer ("localhost", 127.0.0.0/8, [::1]). The result is the
// URL as the standard writes it (lowercase scheme, host in ASCII by IDNA, IPv4 in dotted decimal,
// default port dropped, dot segments resolved) without trailing "/". Errors, localized:
// "host.fullAddress" (not a URL by `url::parse`), "host.addressParts", "host.needHttps".
Result<std::string> endpoint(std::string_view address);

// An unsigned 128-bit whole number: nanoseconds since the Unix epoch.
using Nanoseconds = unsigned __int128;

// The versions of one binding.
struct Record {
  std::string pending;                               // the version saved last ("" in older files)
  std::optional<std::vector<std::string>> retained;  // none (null): every account is kept
  Nanoseconds saved_at = 0;                          // the time of the latest save
  std::vector<std::string> accounts;                 // every account owned and not yet deleted
  json::Value draft;                                 // the caller's connection, saved with the latest version

  static Result<Record> from_node(const json::Node& node);
  bool operator==(const Record&) const = default;
};

// The content of credentials.json: one record per binding.
struct Index {
  std::map<std::string, Record> records;

  static Result<Index> from_node(const json::Node& node);
  bool operator==(const Index&) const = default;
};

// The compact text of an index: {"records":{...}} with bindings in ascending byte order, each record
// with all five keys in field order, "saved_at" as plain decimal digits.
std::string encode(const Index& index);

// A set of keychain account names, in ascending byte order.
using Accounts = std::set<std::string>;

// Where `Store::save` takes its stamps from: the time and the process id.
class Stamps {
 public:
  virtual ~Stamps() = default;
  // The time since the epoch; none before it.
  virtual std::optional<Nanoseconds> now() const = 0;
  virtual std::uint32_t process_id() const = 0;
};

// The system's clock and this process's id; one for the process, never destroyed.
const Stamps& system_stamps();

// The versioned key store. It keeps nothing between calls but the secrets it works on; every
// operation that touches the index takes the companion folder.
class Store {
 public:
  // `stamps` must outlive the store.
  explicit Store(Secrets& secrets, const Stamps& stamps = system_stamps()) : secrets_(secrets), stamps_(stamps) {}

  // The key of a reference: "none" gives "" without touching the keychain; "" reads the binding's own
  // item; anything else must begin with "<binding>/" (else "Key 与当前服务地址不匹配", without touching
  // the keychain) and is read as its own item. A missing item gives "".
  Result<std::string> key(std::string_view binding, std::string_view reference);

  // Saves `key` (checked as `checked_key`) as a new version of `binding` and makes it the pending one;
  // then deletes the versions that neither `in_use`, the pending one nor the retained ones keep. The new
  // versioned reference. Errors: "host.validKey", the index's errors, "系统时间无效", the keychain's,
  // "Key 写入后核对失败，原配置保留" (the item read back differs, is missing or unreadable; it is
  // removed again). On any failure the index file is as it was and no new item is left behind.
  Result<std::string> save(const std::filesystem::path& folder, std::string_view binding, std::string_view key,
                           const json::Value& draft, const Accounts& in_use);

  // Makes `reference` the binding's one retained version, adds the binding's own item to what may be
  // deleted, and collects. "" and "none": nothing to do. Errors: "Key 与当前服务地址不匹配",
  // "缺少凭据索引" (no record), "缺少凭据版本" (not among the record's accounts), the index's errors.
  Status activated(const std::filesystem::path& folder, std::string_view binding, std::string_view reference,
                   const Accounts& in_use);

  // Appends each name of `names` to the "retained" list of the record it belongs to (the binding
  // itself or one of its versions), unless it is there already; records that keep everything are left.
  Status retain_references(const std::filesystem::path& folder, const Accounts& names);

  // Deletes every item of the binding, its own included, and drops its record. Error: "凭据索引的地址不符"
  // for an account of another binding in the record, the keychain's, the index's.
  Status clear(const std::filesystem::path& folder, std::string_view binding);

  // Whether the binding has a record or its own item.
  Result<bool> can_clear(const std::filesystem::path& folder, std::string_view binding);

  // The binding's pending reference, or none without a record.
  Result<std::optional<std::string>> pending(const std::filesystem::path& folder, std::string_view binding);

  // The draft of the latest save whose draft is an object with "service" equal to `service` (ties: the
  // later binding in byte order), or none.
  Result<std::optional<json::Value>> draft(const std::filesystem::path& folder, std::string_view service);

  // The index; a missing file is an empty one. Errors: "读取凭据索引失败", "凭据索引损坏".
  static Result<Index> index(const std::filesystem::path& folder);

  // Replaces the index file atomically (the folder is flushed after the rename). Errors:
  // "创建凭据索引失败", "写入凭据索引失败", "保存凭据索引失败"; the file is then as it was.
  static Status persist(const std::filesystem::path& folder, const Index& index);

  // Deletes the binding's accounts that neither `in_use`, the pending one nor the retained ones (every
  // account when "retained" is null) keep, drops those deleted from `index`, and writes it. Accounts of
  // other bindings are never touched. Failures are dropped: what could not be deleted stays listed.
  // The caller holds the store's lock (`Store::lock`) from reading `index` to here.
  void collect(const std::filesystem::path& folder, std::string_view binding, Index& index, const Accounts& in_use);

  // The process-wide lock of every read-modify-write of an index.
  static std::mutex& lock();

 private:
  Secrets& secrets_;
  const Stamps& stamps_;
};

}  // namespace quimbly::credentials
