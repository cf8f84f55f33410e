// Texts shown to the user, looked up by key in the current language at the moment they are needed.
//
// Five languages are packed into the executable from apps/shared/locales/: "zh" (the default), "en",
// "zh-TW", "ja", "ko", with the registry that describes them. A text missing in the current language is
// taken along that language's fallback chain; a key found nowhere comes back as itself, so no lookup
// ever fails. The registry and the tables are parsed once, on first use, by any thread; afterwards they
// are shared read-only. The current language is one relaxed atomic index, changed only by `set`.
//
// Threading: every function may be called from any thread at any time. A lookup that races with `set`
// uses either the old or the new language; a message built from several lookups during a change may
// mix the two.
//
// A broken packed document is a programming error found at first use: the process stops with
// "valid apps/shared/locales/registry.json: <error>", "missing embedded locale table for <id>" or
// "invalid locale JSON for <id>: <error>".
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace quimbly::locale {

struct LocaleEntry {
  std::string id;          // compared exactly, case and all
  std::string html_lang;   // "htmlLang"
  std::string date_locale; // "dateLocale"
  std::vector<std::string> match_tags;  // "matchTags"
  std::vector<std::string> fallback;    // ids searched for a text; lists itself first

  static Result<LocaleEntry> from_node(const json::Node& node);
};

struct Registry {
  std::string default_id;       // "default": "zh"
  std::string system_fallback;  // "systemFallback": "en"
  std::vector<LocaleEntry> locales;  // registry order decides ties and indexes the current locale

  static Result<Registry> from_node(const json::Node& node);
};

// One language's texts: key to text.
using Table = std::unordered_map<std::string, std::string>;

// One placeholder value: tf_in(locale, key, {{"row", 3}, {"col", 5}}). Any value fmt can print.
struct Arg {
  std::string name;
  std::string value;
  template <class T>
  Arg(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

// The text of `key` in `locale_id`, following its fallback chain; the key itself when nothing has it.
std::string t_in(std::string_view locale_id, std::string_view key);

// `t_in`, then each argument in order replaces every "{name}" of the text so far, left to right without
// overlap. No escaping: a placeholder without an argument stays as written, and a value that itself
// holds "{x}" is filled by a later argument named x.
std::string tf_in(std::string_view locale_id, std::string_view key, const std::vector<Arg>& args);

// Shorthands for the current locale: t("host.petSize") == t_in(current(), "host.petSize").
std::string t(std::string_view key);
std::string tf(std::string_view key, const std::vector<Arg>& args);

// The id of the current locale; "zh" until the first `set`.
std::string_view current();

// Resolves `choice` and makes it current.
void set(std::string_view choice);

// The locale id a language choice stands for: an exact registry id (not "system"), else the best match
// of the system's preferred languages, else the registry's system fallback ("en"). An unknown choice
// ("EN", "zh-tw", "fr") resolves like "system".
std::string_view resolve(std::string_view choice);

// True for "system" and for exactly the id of a registry locale.
bool is_valid_choice(std::string_view choice);

// Locale ids searched for a text, in order, without repeats, ending with the default id. An unknown id
// gets the default locale's chain.
std::vector<std::string> fallback_chain(std::string_view locale_id);

// The current locale's "dateLocale" and "htmlLang".
std::string_view date_locale();
std::string_view html_lang();

// Every key beginning with `prefix` (from the default table) mapped to its text in the current locale,
// keys in ascending byte order. A prefix no key has gives an empty object.
json::Value starting_with(std::string_view prefix);
// The same in the locale `locale_id` (a page served in another language than the program's).
json::Value starting_with_in(std::string_view locale_id, std::string_view prefix);

// ---- Internal, exposed for tests and the resolver ---------------------------------------------------

// The packed registry and tables, parsed once; table i belongs to registry entry i.
const Registry& registry();
const std::vector<Table>& tables();

// Parsing of the packed documents. Errors: the strict JSON reader's texts ("duplicate field `x`",
// syntax errors with line and column, "missing field `x`", "invalid type: ..."); a registry without
// locales: "no locales".
Result<Registry> read_registry(std::string_view text);
// A flat object of texts; anything else: "invalid type: <value>, expected a map" or, for a member that
// is not a text, "invalid type: <value>, expected a string".
Result<Table> read_table(std::string_view text);

// A tag in comparable form: trimmed, cut at the first "@" or ".", "_" turned into "-", ASCII letters
// made small. " en_US.UTF-8 " gives "en-us".
std::string normalize_tag(std::string_view tag);

// The system's preferred language tags, most preferred first: the installed source's text (at most 511
// bytes, invalid UTF-8 replaced) split at ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> system_tags();

// The source of the system's preferred languages ("zh-Hant-TW,en-US"); the platform layer installs it
// at start. Until then, and in tests that do not install one, the list is empty. Passing nullptr
// removes the source.
using PreferredLanguages = std::string (*)();
void set_preferred_languages_source(PreferredLanguages source);

}  // namespace quimbly::locale
