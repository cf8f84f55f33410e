#include "companion/credentials.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
// Boost.URL's own sources, compiled into the program here and nowhere else.
#include <boost/url/src.hpp>

#include "base/digest.h"
#include "base/files.h"
#include "base/utf8.h"
#include "locale/locale.h"
#include "platform/system_clock.h"

namespace quimbly::credentials {

namespace {

constexpr std::size_t kMaxKeyBytes = 8192;

// Far beyond any index a person's keys make (a record is a few hundred bytes).
constexpr std::uint64_t kMaxIndexBytes = 16 * 1024 * 1024;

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
  if (account == binding) return true;
  return account.size() > binding.size() && account.starts_with(binding) && account[binding.size()] == '/';
}

bool is_version_of(std::string_view reference, std::string_view binding) {
  return reference.size() > binding.size() && reference.starts_with(binding) && reference[binding.size()] == '/';
}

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

// ---- Addresses ------------------------------------------------------------------------------------

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool special_with_host(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

bool all_of(std::string_view text, int (*test)(int)) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

// One part of an IPv4 address as browsers read it: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  if (part.size() > 20) return std::nullopt;  // beyond any address; keeps from_chars in range
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n, base);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return n;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Whether a host name is one browsers read as an IPv4 address: its last label (a final empty one
// aside) is a decimal number or a "0x" hexadecimal one.
bool ends_in_number(std::string_view host) {
  auto labels = split(host, '.');
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const std::string_view last = labels.back();
  if (!last.empty() && all_of(last, std::isdigit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         all_of(last.substr(2), std::isxdigit);
}

// The IPv4 address of a host that ends in a number, by the browsers' rules ("127.1", "0x7f.1",
// "2130706433" are 127.0.0.1); none when it is no valid address.
std::optional<std::uint32_t> ipv4_of(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string dotted(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

// An IPv6 address written as browsers write it: lowercase hexadecimal pieces without leading zeros,
// the first longest run of two or more zero pieces as "::".
std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  std::size_t best = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

bool dot_segment(std::string_view segment) {
  return segment == "." || lower(segment) == "%2e";
}

bool dot_dot_segment(std::string_view segment) {
  const std::string s = lower(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The path with "." and ".." segments resolved as browsers do; "/" for an empty one.
std::string resolved_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto segments = split(path, '/');
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (dot_dot_segment(segments[i])) {
      if (!out.empty()) out.pop_back();
      if (last) out.push_back("");
    } else if (dot_segment(segments[i])) {
      if (last) out.push_back("");
    } else {
      out.push_back(segments[i]);
    }
  }
  std::string text;
  for (std::string_view segment : out) {
    text += '/';
    text += segment;
  }
  return text.empty() ? "/" : text;
}

// ---- The index --------------------------------------------------------------------------------------

Result<std::vector<std::string>> read_names(const json::Node& node) { return json::read<std::vector<std::string>>(node); }

Status read_record_member(Record& record, std::size_t field, const json::Node& value) {
  switch (field) {
    case 0:
      record.pending = QUIMBLY_TRY(json::read<std::string>(value));
      return ok();
    case 1:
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

constexpr std::array<std::string_view, 5> kRecordKeys = {"pending", "retained", "saved_at", "accounts", "draft"};

Result<std::map<std::string, Record>> read_records(const json::Node& node) {
  if (node.kind != json::Node::Kind::object) return fail(json::invalid_type(node, "a map"));
  std::map<std::string, Record> records;
  // A binding given twice keeps its last record.
  for (const json::NodeMember& member : node.members) {
    records[member.key] = QUIMBLY_TRY(json::read<Record>(member.value));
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
  if (removed || removed.error() == platform::kNoKeychainEntry) return ok();
  if (removed.error() == platform::kKeychainUnavailable) return fail(locale::t("host.keychainOff"));
  return fail(locale::t("host.keyClear"));
}

// ---- Checks -----------------------------------------------------------------------------------------

Result<std::string> checked_key(std::string_view key) {
  const std::string_view trimmed = utf8::trim(key);
  if (trimmed.empty() || trimmed.size() > kMaxKeyBytes) return fail(locale::t("host.validKey"));
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x20 || c == 0x7f) return fail(locale::t("host.validKey"));
    // U+0080..U+009F: C2 80 .. C2 9F.
    if (c == 0xc2 && i + 1 < trimmed.size()) {
      const auto next = static_cast<unsigned char>(trimmed[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return fail(locale::t("host.validKey"));
    }
  }
  return std::string(trimmed);
}

std::string binding(std::string_view service, std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return fmt::format("{}-{}", service, digest::sha256_hex(address));
}

Result<std::string> endpoint(std::string_view address) {
  const std::string_view text = utf8::trim(address);
  // What browsers would silently drop or turn around (tabs and line breaks anywhere, backslashes as
  // slashes) is refused, so that no other reader of the address can take it for another one.
  if (text.find_first_of("\t\n\r\\") != std::string_view::npos) return fail(locale::t("host.fullAddress"));
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(text.data(), text.size()));
  if (!parsed) return fail(locale::t("host.fullAddress"));
  const boost::urls::url_view& url = *parsed;
  // An address whose host the parser ended early ("127.0.0.1.example.com" read as 127.0.0.1 followed
  // by a path without its "/") is one that other readers take for another host.
  const auto path = url.encoded_path();
  if (url.has_authority() && !path.empty() && path.front() != '/') return fail(locale::t("host.fullAddress"));
  const std::string scheme = lower(url.scheme());

  const bool has_host = url.has_authority() && url.host_type() != boost::urls::host_type::none &&
                        !url.encoded_host().empty();
  if (url.has_authority() && !has_host && special_with_host(scheme)) return fail(locale::t("host.fullAddress"));
  if (!has_host || url.has_userinfo() || url.has_query() || url.has_fragment()) return fail(locale::t("host.addressParts"));

  std::string host;
  bool loopback = false;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: {
      const auto bytes = url.host_ipv4_address().to_bytes();
      host = fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
      loopback = bytes[0] == 127;
      break;
    }
    case boost::urls::host_type::ipv6: {
      const auto bytes = url.host_ipv6_address().to_bytes();
      std::array<unsigned char, 16> copy{};
      std::copy(bytes.begin(), bytes.end(), copy.begin());
      host = ipv6_text(copy);
      loopback = url.host_ipv6_address().is_loopback();
      break;
    }
    case boost::urls::host_type::name: {
      const std::string_view name(url.encoded_host().data(), url.encoded_host().size());
      if (name.find('%') != std::string_view::npos) return fail(locale::t("host.fullAddress"));
      host = lower(name);
      if (ends_in_number(host)) {
        auto ipv4 = ipv4_of(host);
        if (!ipv4) return fail(locale::t("host.fullAddress"));
        host = dotted(*ipv4);
        loopback = (*ipv4 >> 24) == 127;
      } else {
        loopback = host == "localhost";
      }
      break;
    }
    default:
      return fail(locale::t("host.fullAddress"));
  }

  if (!(scheme == "https" || (scheme == "http" && loopback))) return fail(locale::t("host.needHttps"));

  std::string port;
  if (url.has_port() && !url.port().empty()) {
    const std::string_view digits(url.port().data(), url.port().size());
    std::uint32_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size() || number > 65535) {
      return fail(locale::t("host.fullAddress"));
    }
    const std::uint32_t default_port = scheme == "https" ? 443 : 80;
    if (number != default_port) port = fmt::format(":{}", number);
  }

  std::string normalized = fmt::format("{}://{}{}{}", scheme, host, port,
                                       resolved_path(std::string_view(url.encoded_path().data(),
                                                                      url.encoded_path().size())));
  while (normalized.ends_with('/')) normalized.pop_back();
  return normalized;
}

// ---- The index --------------------------------------------------------------------------------------

Result<Record> Record::from_node(const json::Node& node) {
  Record record;
  record.retained.reset();
  if (node.kind == json::Node::Kind::array) {
    if (node.items.size() > kRecordKeys.size()) return fail(json::invalid_type(node, "struct Record"));
    for (std::size_t i = 0; i < node.items.size(); ++i) QUIMBLY_TRY(read_record_member(record, i, node.items[i]));
    return record;
  }
  auto fields = QUIMBLY_TRY(json::Fields::of(node, "struct Record"));
  for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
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

Stamps system_stamps() { return {.now = &platform::unix_time_ns, .process_id = &platform::process_id}; }

std::mutex& Store::lock() {
  static std::mutex mutex;
  return mutex;
}

Result<Index> Store::index(const std::filesystem::path& folder) {
  auto text = files::read_bounded(folder / kIndexFile, kMaxIndexBytes);
  if (!text) {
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
  Index index = QUIMBLY_TRY(Store::index(folder));
  const std::optional<Nanoseconds> now = stamps_.now();
  if (!now) return fail(std::string(kBadClock));
  const std::uint64_t sequence = SEQUENCE.fetch_add(1);
  const std::string digits = decimal(*now);
  const std::string reference = fmt::format("{}/{}{}-{}-{}", binding, std::string(39 - std::min<std::size_t>(39, digits.size()), '0'),
                                            digits, stamps_.process_id(), sequence);

  QUIMBLY_TRY(secrets_.put(reference, trimmed));
  auto read_back = secrets_.get(reference);
  if (!read_back || !*read_back || **read_back != trimmed) {
    (void)secrets_.remove(reference);
    return fail(std::string(kReadBack));
  }

  auto [entry, created] = index.records.try_emplace(std::string(binding));
  Record& record = entry->second;
  if (created) record.retained = std::vector<std::string>{};
  if (!record.retained) record.retained = record.accounts;
  record.pending = reference;
  record.saved_at = *now;
  record.accounts.push_back(reference);
  record.draft = draft;

  if (auto written = persist(folder, index); !written) {
    (void)secrets_.remove(reference);
    return fail(std::move(written).error());
  }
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
  for (const std::string& name : record.retained ? *record.retained : record.accounts) keep.insert(name);
  std::vector<std::string> remaining;
  for (const std::string& account : record.accounts) {
    if (keep.contains(account) || !owned_by(account, binding) || !secrets_.remove(account)) {
      remaining.push_back(account);
    }
  }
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
  if (std::find(record.accounts.begin(), record.accounts.end(), reference) == record.accounts.end()) {
    return fail(std::string(kNoVersion));
  }
  record.retained = std::vector<std::string>{std::string(reference)};
  if (std::find(record.accounts.begin(), record.accounts.end(), binding) == record.accounts.end()) {
    record.accounts.emplace_back(binding);
  }
  QUIMBLY_TRY(persist(folder, index));
  collect(folder, binding, index, in_use);
  return ok();
}

Status Store::retain_references(const std::filesystem::path& folder, const Accounts& names) {
  std::lock_guard guard(lock());
  Index index = QUIMBLY_TRY(Store::index(folder));
  bool changed = false;
  for (auto& [binding, record] : index.records) {
    if (!record.retained) continue;
    for (const std::string& name : names) {
      if (!owned_by(name, binding)) continue;
      if (std::find(record.retained->begin(), record.retained->end(), name) != record.retained->end()) continue;
      record.retained->push_back(name);
      changed = true;
    }
  }
  if (!changed) return ok();
  return persist(folder, index);
}

Status Store::clear(const std::filesystem::path& folder, std::string_view binding) {
  std::lock_guard guard(lock());
  Index index = QUIMBLY_TRY(Store::index(folder));
  auto found = index.records.find(std::string(binding));
  if (found != index.records.end()) {
    for (const std::string& account : found->second.accounts) {
      if (!owned_by(account, binding)) return fail(std::string(kForeignAccount));
      QUIMBLY_TRY(secrets_.remove(account));
    }
  }
  QUIMBLY_TRY(secrets_.remove(binding));
  index.records.erase(std::string(binding));
  return persist(folder, index);
}

Result<bool> Store::can_clear(const std::filesystem::path& folder, std::string_view binding) {
  const Index index = QUIMBLY_TRY(Store::index(folder));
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
    if (best == nullptr || record.saved_at >= best->saved_at) best = &record;
  }
  if (best == nullptr) return std::optional<json::Value>();
  return std::optional<json::Value>(best->draft);
}

}  // namespace quimbly::credentials
