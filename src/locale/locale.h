// Texts shown to the user, looked up by key in the current language at the moment they are needed.
//
// Five languages are packed into the executable from apps/shared/locales/: "zh" (the default), "en",
// "zh-TW", "ja", "ko", with the registry that describes them. A text missing in the current language is
// taken along that language's fallback chain; a key found nowhere comes back as itself, so no lookup
// ever fails. The registry and the tables are parsed once, on first use, by any thread; afterwards they
// are shared read-only. The current language is one relaxed atomic index, changed only by `set`.
//
// A broken packed document is a programming error found at first use: the process stops with
// "valid apps/shared/locales/registry.json...", "missing embedded locale table for <id>" or
// "invalid locale JSON for <id>: <error>".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"

namespace quimbly::locale {

struct LocaleEntry {
  std::string id;
  std::string html_lang;
  std::string date_locale;
  std::vector<std::string> match_tags;
  std::vector<std::string> fallback;
};

struct Registry {
  std::string default_id;       // "zh"
  std::string system_fallback;  // "en"
  std::vector<LocaleEntry> locales;
};

// One placeholder value: tf_in(locale, key, {{"row", "3"}, {"col", "5"}}).
struct Arg {
  std::string name;
  std::string value;
  template <class T>
  Arg(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

// The text of `key` in `locale_id`, following its fallback chain; the key itself when nothing has it.
std::string t_in(std::string_view locale_id, std::string_view key);

// `t_in`, then each argument in order replaces every "{name}" of the text so far.
std::string tf_in(std::string_view locale_id, std::string_view key, const std::vector<Arg>& args);

// Shorthands for the current locale: t("host.petSize") == t_in(current(), "host.petSize").
std::string t(std::string_view key);
std::string tf(std::string_view key, const std::vector<Arg>& args);

// The id of the current locale; "zh" until the first `set`.
std::string_view current();

// Resolves `choice` and makes it current.
void set(std::string_view choice);

// The locale id a language choice stands for: an exact registry id, else the best match of the system's
// preferred languages, else "en".
std::string_view resolve(std::string_view choice);

// True for "system" and for exactly the id of a registry locale.
bool is_valid_choice(std::string_view choice);

// Locale ids searched for a text, in order.
std::vector<std::string> fallback_chain(std::string_view locale_id);

std::string_view date_locale();
std::string_view html_lang();

// Every key beginning with `prefix` (from the default table) mapped to its text in the current locale,
// keys in ascending byte order.
json::Value starting_with(std::string_view prefix);

// Internal, exposed for tests and the resolver.
const Registry& registry();
std::string normalize_tag(std::string_view tag);
std::vector<std::string> system_tags();

// The source of the system's preferred languages ("zh-Hant-TW,en-US"); the platform layer installs it
// at start. Until then, and in tests that do not install one, the list is empty.
using PreferredLanguages = std::string (*)();
void set_preferred_languages_source(PreferredLanguages source);

}  // namespace quimbly::locale
