#include "locale/locale.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>

#include "base/resources.h"
#include "base/utf8.h"

namespace quimbly::locale {

namespace {

constexpr std::string_view kRegistryPath = "apps/shared/locales/registry.json";

// The tables packed with the program, each tied to its id here, at build time. A registry entry whose id
// is not one of them has no table, even if some other packed file happens to share the name.
constexpr std::array<std::string_view, 5> kPackedTableIds = {"zh", "en", "zh-TW", "ja", "ko"};

// Only the system's own text for the preferred languages is this long at most (a 512-byte buffer with
// its terminating zero).
constexpr std::size_t kMaxPreferredBytes = 511;

// Index into registry().locales; 0 (the first entry, "zh") until the first `set`.
std::atomic<std::size_t> CURRENT{0};

std::atomic<PreferredLanguages> PREFERRED_SOURCE{nullptr};

[[noreturn]] void stop(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

Registry load_registry() {
  auto text = resources::find(kRegistryPath);
  if (!text) stop(fmt::format("valid {}: the document is not packed", kRegistryPath));
  auto parsed = read_registry(*text);
  if (!parsed) stop(fmt::format("valid {}: {}", kRegistryPath, parsed.error()));
  return std::move(*parsed);
}

std::vector<Table> load_tables() {
  const Registry& reg = registry();
  std::vector<Table> out;
  out.reserve(reg.locales.size());
  for (const LocaleEntry& entry : reg.locales) {
    bool packed = std::find(kPackedTableIds.begin(), kPackedTableIds.end(), entry.id) !=
                  kPackedTableIds.end();
    auto text = packed ? resources::find(fmt::format("apps/shared/locales/{}.json", entry.id))
                       : std::nullopt;
    if (!text) stop(fmt::format("missing embedded locale table for {}", entry.id));
    auto table = read_table(*text);
    if (!table) stop(fmt::format("invalid locale JSON for {}: {}", entry.id, table.error()));
    out.push_back(std::move(*table));
  }
  return out;
}

// Index of the first entry with exactly this id.
std::optional<std::size_t> index_of(const Registry& reg, std::string_view id) {
  for (std::size_t i = 0; i < reg.locales.size(); ++i) {
    if (reg.locales[i].id == id) return i;
  }
  return std::nullopt;
}

// The default entry, or the first when the default id names none.
std::size_t default_index(const Registry& reg) { return index_of(reg, reg.default_id).value_or(0); }

const LocaleEntry& current_entry() {
  const Registry& reg = registry();
  std::size_t index = CURRENT.load(std::memory_order_relaxed);
  if (index >= reg.locales.size()) index = default_index(reg);
  return reg.locales[index];
}

// True when `match` (normalized, not empty) equals `tag` or is a leading part of it followed by "-".
bool tag_matches(std::string_view match, std::string_view tag) {
  if (match.empty() || !tag.starts_with(match)) return false;
  return tag.size() == match.size() || tag[match.size()] == '-';
}

// The id of the entry that best serves one system tag, or none.
std::optional<std::string_view> match_system_tag(const Registry& reg, std::string_view system_tag) {
  std::string tag = normalize_tag(system_tag);
  if (tag.empty()) return std::nullopt;
  const LocaleEntry* best = nullptr;
  std::size_t best_length = 0;
  for (const LocaleEntry& entry : reg.locales) {
    for (const std::string& match_tag : entry.match_tags) {
      std::string match = normalize_tag(match_tag);
      // Strictly longer only: of equally long matches the first in registry order stays.
      if (tag_matches(match, tag) && match.size() > best_length) {
        best = &entry;
        best_length = match.size();
      }
    }
  }
  if (best == nullptr) return std::nullopt;
  return std::string_view(best->id);
}

void replace_all(std::string& text, std::string_view pattern, std::string_view value) {
  std::size_t at = text.find(pattern);
  while (at != std::string::npos) {
    text.replace(at, pattern.size(), value);
    at = text.find(pattern, at + value.size());
  }
}

const auto kLocaleEntry = json::shape("LocaleEntry", false,
                                      std::tuple{json::field("id", &LocaleEntry::id),
                                                 json::field("htmlLang", &LocaleEntry::html_lang),
                                                 json::field("dateLocale", &LocaleEntry::date_locale),
                                                 json::field("matchTags", &LocaleEntry::match_tags),
                                                 json::field("fallback", &LocaleEntry::fallback)});

const auto kRegistry = json::shape("Registry", false,
                                   std::tuple{json::field("default", &Registry::default_id),
                                              json::field("systemFallback", &Registry::system_fallback),
                                              json::field("locales", &Registry::locales)});

}  // namespace

Result<LocaleEntry> LocaleEntry::from_node(const json::Node& node) {
  return json::read_record<LocaleEntry>(node, kLocaleEntry);
}

Result<Registry> Registry::from_node(const json::Node& node) { return json::read_record<Registry>(node, kRegistry); }

Result<Registry> read_registry(std::string_view text) {
  auto reg = QUIMBLY_TRY(json::read_text<Registry>(text));
  // Every lookup indexes into the entries; without one there is nothing to fall back to.
  if (reg.locales.empty()) return fail("no locales");
  return reg;
}

Result<Table> read_table(std::string_view text) {
  auto texts = QUIMBLY_TRY(json::read_text<std::map<std::string, std::string>>(text));
  return Table(std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
}

const Registry& registry() {
  static const Registry reg = load_registry();
  return reg;
}

const std::vector<Table>& tables() {
  static const std::vector<Table> all = load_tables();
  return all;
}

std::vector<std::string> fallback_chain(std::string_view locale_id) {
  const Registry& reg = registry();
  const LocaleEntry& entry = reg.locales[index_of(reg, locale_id).value_or(default_index(reg))];
  std::vector<std::string> chain;
  for (const std::string& id : entry.fallback) {
    if (std::find(chain.begin(), chain.end(), id) == chain.end()) chain.push_back(id);
  }
  if (std::find(chain.begin(), chain.end(), reg.default_id) == chain.end()) {
    chain.push_back(reg.default_id);
  }
  return chain;
}

std::string t_in(std::string_view locale_id, std::string_view key) {
  const Registry& reg = registry();
  const std::vector<Table>& all = tables();
  std::string wanted(key);
  for (const std::string& id : fallback_chain(locale_id)) {
    auto index = index_of(reg, id);
    if (!index) continue;
    const Table& table = all[*index];
    if (auto found = table.find(wanted); found != table.end()) return found->second;
  }
  return wanted;
}

std::string tf_in(std::string_view locale_id, std::string_view key, const std::vector<Arg>& args) {
  std::string text = t_in(locale_id, key);
  for (const Arg& arg : args) {
    replace_all(text, fmt::format("{{{}}}", arg.name), arg.value);
  }
  return text;
}

std::string t(std::string_view key) { return t_in(current(), key); }

std::string tf(std::string_view key, const std::vector<Arg>& args) { return tf_in(current(), key, args); }

std::string_view current() { return current_entry().id; }

std::string_view date_locale() { return current_entry().date_locale; }

std::string_view html_lang() { return current_entry().html_lang; }

void set(std::string_view choice) {
  const Registry& reg = registry();
  std::string_view id = resolve(choice);
  std::size_t index = index_of(reg, id).value_or(default_index(reg));
  CURRENT.store(index, std::memory_order_relaxed);
}

std::string_view resolve(std::string_view choice) {
  const Registry& reg = registry();
  if (choice != "system") {
    if (auto index = index_of(reg, choice)) return reg.locales[*index].id;
  }
  // The earlier system tag wins over a later one, however long the later one's match would be.
  for (const std::string& tag : system_tags()) {
    if (auto id = match_system_tag(reg, tag)) return *id;
  }
  if (auto index = index_of(reg, reg.system_fallback)) return reg.locales[*index].id;
  return reg.locales[default_index(reg)].id;
}

bool is_valid_choice(std::string_view choice) {
  return choice == "system" || index_of(registry(), choice).has_value();
}

json::Value starting_with(std::string_view prefix) { return starting_with_in(current(), prefix); }

json::Value starting_with_in(std::string_view locale_id, std::string_view prefix) {
  const Registry& reg = registry();
  const Table& defaults = tables()[default_index(reg)];
  json::Value out = json::Value::object();
  for (const auto& [key, text] : defaults) {
    if (std::string_view(key).starts_with(prefix)) out[key] = t_in(locale_id, key);
  }
  return out;  // a generic object: its members are kept in ascending byte order
}

std::string normalize_tag(std::string_view tag) {
  std::string_view trimmed = utf8::trim(tag);
  trimmed = trimmed.substr(0, trimmed.find_first_of("@."));
  std::string out(trimmed);
  for (char& c : out) {
    if (c == '_') c = '-';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> system_tags() {
  PreferredLanguages source = PREFERRED_SOURCE.load();
  if (source == nullptr) return {};
  std::string raw = source();
  if (raw.size() > kMaxPreferredBytes) raw.resize(kMaxPreferredBytes);
  std::string text = utf8::sanitize(raw);
  std::vector<std::string> tags;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece = utf8::trim(std::string_view(text).substr(start, end - start));
    if (!piece.empty()) tags.emplace_back(piece);
    start = end + 1;
  }
  return tags;
}

void set_preferred_languages_source(PreferredLanguages source) { PREFERRED_SOURCE.store(source); }

}  // namespace quimbly::locale
