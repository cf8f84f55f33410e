/*
 * Builds the session's language list from environment variables, with the messages locale deciding
 * whether LANGUAGE counts at all. The pieces are views into the environment's own strings until
 * they are joined into the result.
 */
#include "platform/linux/languages.h"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace quimbly::platform::linux_ {

namespace {

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// The plain locale, which names no language; an unset locale is the plain one.
bool is_plain_locale(std::string_view name) {
  return name.empty() || name == "C" || name == "POSIX" || name.starts_with("C.") || name.starts_with("C@");
}

}  // namespace

std::string session_languages() {
  std::string_view messages;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // A variable that is set but empty is passed over like an unset one.
    messages = env(name);
    if (!messages.empty()) break;
  }
  if (is_plain_locale(messages)) return {};

  std::vector<std::string_view> tags;
  std::string_view language = env("LANGUAGE");
  while (!language.empty()) {
    std::size_t colon = language.find(':');
    std::string_view piece = language.substr(0, colon);
    // Empty pieces count as plain and drop out: "de::C:en" leaves "de" and "en".
    if (!is_plain_locale(piece)) tags.push_back(piece);
    language = colon == std::string_view::npos ? std::string_view() : language.substr(colon + 1);
  }
  // Goes last, as the fallback after the LANGUAGE entries.
  tags.push_back(messages);

  std::string joined;
  for (std::string_view tag : tags) {
    if (!joined.empty()) joined += ',';
    joined += tag;
  }
  return joined;
}

}  // namespace quimbly::platform::linux_
