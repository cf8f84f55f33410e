/*
 * Keeps several versions of a key per binding: the secrets sit in the keychain, and an index file
 * lists which accounts exist. Saving writes and reads back a new item, rewrites the index, then
 * deletes versions that nothing needs; activation narrows what is kept and runs the same deletion.
 * The changing operations take one lock, load the whole index, alter that copy and write it back,
 * so the file is their only shared state. The order of steps matters: the index names a version
 * before older ones go, and a deletion that fails leaves its account listed for a later try.
 */
#include "companion/credentials.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "base/digest.h"
#include "base/files.h"
#include "base/utf8.h"
#include "url/url.h"
#include "locale/locale.h"
#include "platform/linux/system_clock.h"

namespace quimbly::credentials {

namespace {

constexpr std::size_t kMaxKeyBytes = 8192;

// Far beyond any index a person's keys make (a record is a few hundred bytes).
constexpr std::uint64_t kMaxIndexBytes = 16 * 1024 * 1024;

// These texts are returned as they stand, while the other errors here are looked up through
// `locale::t`.
constexpr std::string_view kMismatch = "Key 与当前服务地址不匹配";
constexpr std::string_view kBadClock = "系统时间无效";
constexpr std::string_view kReadBack = "Key 写入后核对失败，原配置保留";
constexpr std::string_view kIndexRead = "读取凭据索引失败";
constexpr std::string_view kIndexBroken = "凭据索引损坏";
constexpr std::string_view kIndexCreate = "创建凭据索引失败";
constexpr std::string_view kIndexWrite = "写入凭据索引失败";
constexpr std::string_view kIndexSave = "保存凭据索引失败";
constexpr std::string_view kNoRecord = "缺少凭据索引";
constexpr std::string_view kNoVersion = "缺少凭据版本";
constexpr std::string_view kForeignAccount = "凭据索引的地址不符";

// The save counter of every store in the process.
std::atomic<std::uint64_t> SEQUENCE{0};

// Whether `account` is the binding itself or one of its versions.
bool owned_by(std::string_view account, std::string_view binding) {
  // The "/" after the binding is what separates owners: for binding "a-12", the account "a-12/5"
  // belongs to it, but "a-123/5" does not, although it starts with the same characters.
  if (account == binding) return true;
  return account.size() > binding.size() && account.starts_with(binding) && account[binding.size()] == '/';
}

// Stricter than `owned_by`: the bare binding does not count, since it names the unversioned item.
bool is_version_of(std::string_view reference, std::string_view binding) {
  return reference.size() > binding.size() && reference.starts_with(binding) && reference[binding.size()] == '/';
}

// Digits come out lowest first and are then reversed. The largest 128-bit value has 39 digits, so
// the buffer of 40 is enough, and the do loop makes zero give "0" instead of an empty text.
std::string decimal(Nanoseconds n) {
  char digits[40];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + static_cast<unsigned>(n % 10));
    n /= 10;
  } while (n != 0);
  std::string out;
  while (count > 0) out += digits[--count];
  return out;
}

// ---- The index --------------------------------------------------------------------------------------

Result<std::vector<std::string>> read_names(const json::Node& node) { return json::read<std::vector<std::string>>(node); }

// `field` is a position in `kRecordKeys`, shared by the array and object forms of a record. The
// last position falls into `default`, so a sixth key would need its own case or it would overwrite
// `draft`.
Status read_record_member(Record& record, std::size_t field, const json::Node& value) {
  switch (field) {
    case 0:
      record.pending = QUIMBLY_TRY(json::read<std::string>(value));
      return ok();
    case 1:
      // Null and an empty list mean opposite things here: null keeps every account, an empty list
      // keeps none by itself.
      if (value.kind == json::Node::Kind::null) {
        record.retained.reset();
      } else {
        record.retained = QUIMBLY_TRY(read_names(value));
      }
      return ok();
    case 2:
      record.saved_at = QUIMBLY_TRY(json::read_whole128(value));
      return ok();
    case 3:
      record.accounts = QUIMBLY_TRY(read_names(value));
      return ok();
    default:
      record.draft = QUIMBLY_TRY(json::to_value(value));
      return ok();
  }
}

// The order is part of the format: it gives the positions of the array form and the case numbers
// in `read_record_member`.
constexpr std::array<std::string_view, 5> kRecordKeys = {"pending", "retained", "saved_at", "accounts", "draft"};

Result<std::map<std::string, Record>> read_records(const json::Node& node) {
  if (node.kind != json::Node::Kind::object) return fail(json::invalid_type(node, "a map"));
  std::map<std::string, Record> records;
  // A binding given twice keeps its last record.
  for (const json::NodeMember& member : node.members) {
    Record record = QUIMBLY_TRY(json::read<Record>(member.value));
    records[member.key] = std::move(record);
  }
  return records;
}

json::Record names_json(const std::vector<std::string>& names) {
  json::Record out = json::Record::array();
  for (const std::string& name : names) out.push_back(name);
  return out;
}

}  // namespace

// ---- Secrets ----------------------------------------------------------------------------------------

Result<std::optional<std::string>> SystemSecrets::get(std::string_view account) {
  auto secret = keychain_.get_password(kService, account);
  if (secret) return std::optional<std::string>(std::move(*secret));
  // A missing item is a normal answer, an empty optional, so callers can tell it from a keychain
  // that failed.
  if (secret.error() == platform::kNoKeychainEntry) return std::optional<std::string>();
  if (secret.error() == platform::kKeychainUnavailable) return fail(locale::t("host.keychainOff"));
  return fail(locale::t("host.keychainRead"));
}

Status SystemSecrets::put(std::string_view account, std::string_view secret) {
  auto stored = keychain_.set_password(kService, account, secret);
  if (stored) return ok();
  if (stored.error() == platform::kKeychainUnavailable) return fail(locale::t("host.keychainOff"));
  return fail(locale::t("host.keySave"));
}

Status SystemSecrets::remove(std::string_view account) {
  auto removed = keychain_.delete_password(kService, account);
  // Because a missing item counts as success, a deletion that was interrupted or whose index write
  // failed can simply be repeated.
  if (removed || removed.error() == platform::kNoKeychainEntry) return ok();
  if (removed.error() == platform::kKeychainUnavailable) return fail(locale::t("host.keychainOff"));
  return fail(locale::t("host.keyClear"));
}

// ---- Checks -----------------------------------------------------------------------------------------

Result<std::string> checked_key(std::string_view key) {
  // Trimming comes before the checks, so a pasted trailing line break is dropped and does not
  // count toward the limit, while one inside the key is refused as a control character. The limit
  // is in bytes, not characters.
  const std::string_view trimmed = utf8::trim(key);
  if (trimmed.empty() || trimmed.size() > kMaxKeyBytes) return fail(locale::t("host.validKey"));
  if (utf8::has_control(trimmed)) return fail(locale::t("host.validKey"));
  return std::string(trimmed);
}

// The address is part of the hash, so changing it changes the binding and a key saved for one
// address is not found under another. Addresses ending in "/v1" and "/v1//" give the same binding.
std::string binding(std::string_view service, std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return fmt::format("{}-{}", service, digest::sha256_hex(address));
}

Result<std::string> endpoint(std::string_view address) {
  auto parsed = url::parse(utf8::trim(address));
  if (!parsed) return fail(locale::t("host.fullAddress"));
  const url::Url& read = *parsed;
  if (!read.host || read.host->empty() || read.has_credentials || read.has_query || read.has_fragment) {
    return fail(locale::t("host.addressParts"));
  }
  const std::string& host = *read.host;
  // The host kind is tested with the text, so a domain name that merely begins with "127." does
  // not pass as a loopback address.
  const bool loopback = (read.host_kind == url::HostKind::domain && host == "localhost") ||
                        (read.host_kind == url::HostKind::ipv4 && host.starts_with("127.")) ||
                        (read.host_kind == url::HostKind::ipv6 && host == "[::1]");
  if (!(read.scheme == "https" || (read.scheme == "http" && loopback))) return fail(locale::t("host.needHttps"));
  std::string normalized = url::serialized(read);
  while (normalized.ends_with('/')) normalized.pop_back();
  return normalized;
}

// ---- The index --------------------------------------------------------------------------------------

Result<Record> Record::from_node(const json::Node& node) {
  Record record;
  record.retained.reset();
  // The array form may be shorter than five entries; members not given keep their defaults, and
  // `retained` then stays null, which keeps every account.
  if (node.kind == json::Node::Kind::array) {
    if (node.items.size() > kRecordKeys.size()) return fail(json::invalid_type(node, "struct Record"));
    for (std::size_t i = 0; i < node.items.size(); ++i) QUIMBLY_TRY(read_record_member(record, i, node.items[i]));
    return record;
  }
  auto fields = QUIMBLY_TRY(json::Fields::of(node, "struct Record"));
  for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
    // An absent key leaves the member at its default, so records written without some of these
    // keys still load.
    if (const json::Node* value = fields.find(kRecordKeys[i])) QUIMBLY_TRY(read_record_member(record, i, *value));
  }
  return record;
}

Result<Index> Index::from_node(const json::Node& node) {
  Index index;
  if (node.kind == json::Node::Kind::array) {
    if (node.items.size() > 1) return fail(json::invalid_type(node, "struct Index"));
    if (!node.items.empty()) index.records = QUIMBLY_TRY(read_records(node.items[0]));
    return index;
  }
  auto fields = QUIMBLY_TRY(json::Fields::of(node, "struct Index"));
  if (const json::Node* records = fields.find("records")) index.records = QUIMBLY_TRY(read_records(*records));
  return index;
}

std::string encode(const Index& index) {
  json::Record records = json::Record::object();
  for (const auto& [binding, record] : index.records) {
    json::Record out = json::Record::object();
    out["pending"] = record.pending;
    // The null must survive a round trip: written as an empty list, it would let the next
    // collection delete accounts that the record was keeping.
    out["retained"] = record.retained ? names_json(*record.retained) : json::Record(nullptr);
    out["saved_at"] = json::whole128(record.saved_at);
    out["accounts"] = names_json(record.accounts);
    out["draft"] = json::Record(record.draft);
    records[binding] = std::move(out);
  }
  json::Record root = json::Record::object();
  root["records"] = std::move(records);
  return json::compact(root);
}

const Stamps& system_stamps() {
  struct System final : Stamps {
    std::optional<Nanoseconds> now() const override { return platform::linux_::unix_time_ns(); }
    std::uint32_t process_id() const override { return platform::linux_::process_id(); }
  };
  static const System system;
  return system;
}

// The mutex is not recursive. `save` and `activated` hold it while they call `index`, `persist`
// and `collect`, so none of those may lock it again.
std::mutex& Store::lock() {
  static std::mutex mutex;
  return mutex;
}

Result<Index> Store::index(const std::filesystem::path& folder) {
  auto text = files::read_bounded(folder / kIndexFile, kMaxIndexBytes);
  if (!text) {
    // Only a file that does not exist counts as empty. If other read errors did too, the next save
    // would replace an index that is merely unreadable and lose track of its accounts.
    if (text.error() == files::os_error(ENOENT)) return Index{};
    return fail(std::string(kIndexRead));
  }
  auto index = json::read_text<Index>(*text);
  if (!index) return fail(std::string(kIndexBroken));
  return std::move(*index);
}

Status Store::persist(const std::filesystem::path& folder, const Index& index) {
  const std::string bytes = encode(index);
  auto written = files::write_atomic(folder / kIndexFile, bytes, files::Permissions{.bits = 0600});
  if (written) return ok();
  // The failing step chooses the text. Writing and flushing share one, and a failed folder flush
  // counts as success.
  switch (written.error().step) {
    case files::WriteStep::create:
      return fail(std::string(kIndexCreate));
    case files::WriteStep::write:
    case files::WriteStep::flush:
      return fail(std::string(kIndexWrite));
    case files::WriteStep::rename:
      return fail(std::string(kIndexSave));
    case files::WriteStep::flush_folder:
      // The new index is in place; only the durability of the rename is in doubt. Reporting a failure
      // now would make the caller undo a change that the file already holds.
      return ok();
  }
  return fail(std::string(kIndexSave));
}

Result<std::string> Store::key(std::string_view binding, std::string_view reference) {
  if (reference == "none") return std::string();
  std::string_view account = binding;
  if (!reference.empty()) {
    // This refuses a reference that belongs to another service or address before the keychain is
    // asked, so a key cannot be fetched for a binding it was not saved under.
    if (!is_version_of(reference, binding)) return fail(std::string(kMismatch));
    account = reference;
  }
  auto secret = QUIMBLY_TRY(secrets_.get(account));
  return secret.value_or(std::string());
}

Result<std::string> Store::save(const std::filesystem::path& folder, std::string_view binding, std::string_view key,
                                const json::Value& draft, const Accounts& in_use) {
  const std::string trimmed = QUIMBLY_TRY(checked_key(key));
  std::lock_guard guard(lock());
  // The index and the clock are read before the keychain is written, so a broken index or a bad
  // time ends the save with no item to undo.
  Index index = QUIMBLY_TRY(Store::index(folder));
  const std::optional<Nanoseconds> now = stamps_.now();
  if (!now) return fail(std::string(kBadClock));
  // The counter keeps two saves in the same nanosecond apart within a process, and the process id
  // does so between processes. Failed saves use up numbers too, so gaps are normal.
  const std::uint64_t sequence = SEQUENCE.fetch_add(1);
  const std::string digits = decimal(*now);
  // The time is padded with zeros to 39 digits, so references of one binding sort by time as plain
  // text. A 19-digit time such as 1700000000000000000 gets 20 zeros in front.
  const std::string reference = fmt::format("{}/{}{}-{}-{}", binding, std::string(39 - std::min<std::size_t>(39, digits.size()), '0'),
                                            digits, stamps_.process_id(), sequence);

  QUIMBLY_TRY(secrets_.put(reference, trimmed));
  auto read_back = secrets_.get(reference);
  // Three outcomes count as failure: the read failed, the item is missing, or the secret differs.
  // The tests run in this order because each one makes the next dereference valid.
  if (!read_back || !*read_back || **read_back != trimmed) {
    (void)secrets_.remove(reference);
    return fail(std::string(kReadBack));
  }

  auto [entry, created] = index.records.try_emplace(std::string(binding));
  Record& record = entry->second;
  // A new record starts with an empty list, so an unactivated version lasts only until the next
  // save: after saving v1 and then v2, v1 is deleted unless `in_use` names it.
  if (created) record.retained = std::vector<std::string>{};
  // A record that kept everything gets its present accounts as an explicit list. This must happen
  // before the new reference is appended, so that the list holds just the older accounts.
  if (!record.retained) record.retained = record.accounts;
  record.pending = reference;
  record.saved_at = *now;
  record.accounts.push_back(reference);
  record.draft = draft;

  // Until this write succeeds the file does not know the new item, so on failure the item is
  // removed and the earlier versions remain untouched.
  if (auto written = persist(folder, index); !written) {
    (void)secrets_.remove(reference);
    return fail(std::move(written).error());
  }
  // Deletion comes last, once the file names the new version. Its failures do not reach the
  // caller, since the key is already saved.
  collect(folder, binding, index, in_use);
  return reference;
}

void Store::collect(const std::filesystem::path& folder, std::string_view binding, Index& index,
                    const Accounts& in_use) {
  auto found = index.records.find(std::string(binding));
  if (found == index.records.end()) return;
  Record& record = found->second;
  Accounts keep = in_use;
  keep.insert(record.pending);
  // With `retained` null, all accounts go into the keep set and nothing is deleted.
  for (const std::string& name : record.retained ? *record.retained : record.accounts) keep.insert(name);
  std::vector<std::string> remaining;
  for (const std::string& account : record.accounts) {
    // The tests short-circuit: `remove` is called only for an account that is neither kept nor
    // foreign. Kept, foreign and undeletable accounts all stay listed.
    if (keep.contains(account) || !owned_by(account, binding) || !secrets_.remove(account)) {
      remaining.push_back(account);
    }
  }
  // The items are already gone when the list is written. If that write fails, the file still names
  // them, and a later collection removes them again without error.
  record.accounts = std::move(remaining);
  (void)persist(folder, index);
}

Status Store::activated(const std::filesystem::path& folder, std::string_view binding, std::string_view reference,
                        const Accounts& in_use) {
  if (reference.empty() || reference == "none") return ok();
  if (!is_version_of(reference, binding)) return fail(std::string(kMismatch));
  std::lock_guard guard(lock());
  Index index = QUIMBLY_TRY(Store::index(folder));
  auto found = index.records.find(std::string(binding));
  if (found == index.records.end()) return fail(std::string(kNoRecord));
  Record& record = found->second;
  // Only a listed version can be activated. Otherwise `retained` would name an unknown account
  // while the listed ones became free for deletion.
  if (std::find(record.accounts.begin(), record.accounts.end(), reference) == record.accounts.end()) {
    return fail(std::string(kNoVersion));
  }
  record.retained = std::vector<std::string>{std::string(reference)};
  // The unversioned item joins the list so that `collect` can delete it; it survives if `in_use`
  // contains the binding.
  if (std::find(record.accounts.begin(), record.accounts.end(), binding) == record.accounts.end()) {
    record.accounts.emplace_back(binding);
  }
  // The new `retained` list must reach the file before anything is deleted; if this write fails,
  // every item is still there. The pending version is kept as well, even when it is not
  // `reference`.
  QUIMBLY_TRY(persist(folder, index));
  collect(folder, binding, index, in_use);
  return ok();
}

Status Store::retain_references(const std::filesystem::path& folder, const Accounts& names) {
  std::lock_guard guard(lock());
  Index index = QUIMBLY_TRY(Store::index(folder));
  bool changed = false;
  for (auto& [binding, record] : index.records) {
    // Null already keeps everything, and turning it into a list here would narrow what is kept.
    if (!record.retained) continue;
    for (const std::string& name : names) {
      if (!owned_by(name, binding)) continue;
      if (std::find(record.retained->begin(), record.retained->end(), name) != record.retained->end()) continue;
      record.retained->push_back(name);
      changed = true;
    }
  }
  // With nothing added, the file is not rewritten.
  if (!changed) return ok();
  return persist(folder, index);
}

Status Store::clear(const std::filesystem::path& folder, std::string_view binding) {
  std::lock_guard guard(lock());
  Index index = QUIMBLY_TRY(Store::index(folder));
  auto found = index.records.find(std::string(binding));
  if (found != index.records.end()) {
    // If a deletion fails, the function returns before the index is written, so the record still
    // lists its accounts and the call can be repeated.
    for (const std::string& account : found->second.accounts) {
      if (!owned_by(account, binding)) return fail(std::string(kForeignAccount));
      QUIMBLY_TRY(secrets_.remove(account));
    }
  }
  // The binding's own item is deleted separately because the record may not list it, or there may
  // be no record.
  QUIMBLY_TRY(secrets_.remove(binding));
  index.records.erase(std::string(binding));
  return persist(folder, index);
}

Result<bool> Store::can_clear(const std::filesystem::path& folder, std::string_view binding) {
  const Index index = QUIMBLY_TRY(Store::index(folder));
  // A record is enough for a yes, and the keychain is asked only without one.
  if (index.records.contains(std::string(binding))) return true;
  auto own = QUIMBLY_TRY(secrets_.get(binding));
  return own.has_value();
}

Result<std::optional<std::string>> Store::pending(const std::filesystem::path& folder, std::string_view binding) {
  const Index index = QUIMBLY_TRY(Store::index(folder));
  auto found = index.records.find(std::string(binding));
  if (found == index.records.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second.pending);
}

Result<std::optional<json::Value>> Store::draft(const std::filesystem::path& folder, std::string_view service) {
  const Index index = QUIMBLY_TRY(Store::index(folder));
  const Record* best = nullptr;
  // Bindings come in ascending order: on equal times the later one wins.
  for (const auto& [binding, record] : index.records) {
    const json::Value& draft = record.draft;
    if (!draft.is_object()) continue;
    auto member = draft.find("service");
    if (member == draft.end() || !member->is_string() || member->get_ref<const std::string&>() != service) continue;
    // `>=` lets a later binding win a tie: with times 5, 9 and 9 the third record is chosen.
    if (best == nullptr || record.saved_at >= best->saved_at) best = &record;
  }
  if (best == nullptr) return std::optional<json::Value>();
  // `best` points into the local index, so the draft is copied out before that index goes away.
  return std::optional<json::Value>(best->draft);
}

}  // namespace quimbly::credentials
