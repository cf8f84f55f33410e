// Every text the program itself looks up must exist in every language: a key missing from one table
// silently shows that language's users the fallback (English or Chinese) instead. The fallback chain
// stays for the keys pages add; the program's own keys are found here by reading its sources.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "locale/locale.h"

namespace quimbly::locale {
namespace {

namespace fs = std::filesystem;

// The source with comments blanked out (newlines kept), so documentation that quotes a lookup is not
// taken for one. String, character and raw string literals are kept as written.
std::string without_comments(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // A quote right after a (hex) digit separates digits (104'857'600); it opens no character literal.
  auto after_digit = [&](std::size_t at) { return at > 0 && std::isxdigit(static_cast<unsigned char>(text[at - 1])); };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? text.size() : end + 2;
      for (; i < stop; ++i) out.push_back(text[i] == '\n' ? '\n' : ' ');
    } else if (text.compare(i, 2, "R\"") == 0) {
      const std::size_t open = text.find('(', i);
      const std::string closing = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = text.find(closing, open);
      const std::size_t stop = end == std::string::npos ? text.size() : end + closing.size();
      out.append(text, i, stop - i);
      i = stop;
    } else if (text[i] == '"' || (text[i] == '\'' && !after_digit(i))) {
      const char quote = text[i];
      out.push_back(text[i++]);
      while (i < text.size() && text[i] != quote) {
        if (text[i] == '\\' && i + 1 < text.size()) out.push_back(text[i++]);
        out.push_back(text[i++]);
      }
      if (i < text.size()) out.push_back(text[i++]);
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// Where the argument starting at `at` ends: at the comma or closing parenthesis that follows it.
std::size_t argument_end(const std::string& code, std::size_t at) {
  int depth = 0;
  bool in_string = false;
  for (; at < code.size(); ++at) {
    const char c = code[at];
    if (in_string) {
      if (c == '\\') ++at;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if (c == ')' || c == '}' || c == ']') {
      if (depth-- == 0) break;
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  return at;
}

std::string trimmed(std::string text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && space(text[first])) ++first;
  return text.substr(first);
}

// The key a plain literal argument names; empty for any other expression.
std::string literal_key(const std::string& argument) {
  static const std::regex literal(R"re("([^"\\]+)")re");
  std::smatch match;
  return std::regex_match(argument, match, literal) ? match[1].str() : std::string();
}

// A source file's code, comments blanked out.
std::string code_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return without_comments(text.str());
}

// A place that hands the lookup a key it got from elsewhere, and where its keys are written.
struct Forwarder {
  std::string file;        // below the source root
  std::string expression;  // the key argument as written in the lookup
  std::regex keys;         // its first group is one key the lookup is given
  std::string keys_file;   // below the source root, where the keys are written when not in `file`
};

struct Lookups {
  std::set<std::string> keys;                     // literal keys
  std::set<std::string> prefixes;                 // starting_with("...")
  std::set<std::string> forwarded;                // "file: expression" of any other key argument
};

// Every lookup outside the locale module, which calls them qualified: t and tf take the key first,
// t_in and tf_in second; starting_with takes a prefix, starting_with_in second.
Lookups find_lookups(const fs::path& source_root) {
  static const std::regex call(R"(\blocale::(t|tf|t_in|tf_in|starting_with|starting_with_in)\s*\()");
  Lookups found;
  for (const auto& entry : fs::recursive_directory_iterator(source_root / "src")) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".h")) continue;
    const std::string relative = fs::relative(path, source_root).generic_string();
    if (relative.starts_with("src/locale/")) continue;
    const std::string code = code_of(path);
    for (auto it = std::sregex_iterator(code.begin(), code.end(), call); it != std::sregex_iterator(); ++it) {
      const std::string function = (*it)[1].str();
      std::size_t at = static_cast<std::size_t>(it->position() + it->length());
      if (function == "t_in" || function == "tf_in" || function == "starting_with_in") {
        at = argument_end(code, at) + 1;  // past the locale id
      }
      const std::string argument = trimmed(code.substr(at, argument_end(code, at) - at));
      const std::string key = literal_key(argument);
      if (key.empty()) {
        found.forwarded.insert(relative + ": " + argument);
      } else if (function == "starting_with" || function == "starting_with_in") {
        found.prefixes.insert(key);
      } else {
        found.keys.insert(key);
      }
    }
  }
  return found;
}

TEST(LocaleTables, EveryKeyTheProgramLooksUpHasATextInEveryLanguage) {
  // The source tree, found from this file's own path (tests/locale/ lies two folders down).
  const fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path();
  ASSERT_TRUE(fs::is_directory(root / "src")) << root;

  // Lookups whose key is not a literal at the call, and where those keys are written instead.
  const std::vector<Forwarder> forwarders = {
      {"src/library/pets.cpp", "key", std::regex(R"(\btext_of\(\s*"([^"]+)\")")},
      // Each row carries its refusal's key; the manifest of the commands lists every row's.
      {"src/core/commands.cpp", "refusal_key", std::regex(R"(WindowCheck::\w+,\s*"([^"]+)\")"),
       "tests/app/command_manifest.cpp"},
      {"src/shortcuts/shortcuts.cpp", "bad_key", std::regex(R"re(\badd\([^;]*?,\s*"([^"]+)",\s*"[^"]+"\))re")},
      // The save's check of the shortcut texts: each text with the key of its refusal.
      {"src/companion/save/save.cpp", "refusal", std::regex(R"re(\{settings\.\w+_shortcut,\s*"([^"]+)"\})re")},
      {"src/tray_menu/tray_menu.cpp", "item.key", std::regex(R"re(\{"(?:quimbly|toggle|recall|files|quit)",\s*"([^"]+)"\})re")},
  };

  Lookups lookups = find_lookups(root);
  // The windows' titles: a lookup of a window's `title_key` (the tray's refresh, each module's
  // configuration) reads a key of the program's window list, where every window's is written once.
  const std::size_t before = lookups.forwarded.size();
  std::erase_if(lookups.forwarded, [](const std::string& where) { return where.ends_with(".title_key"); });
  EXPECT_GT(before, lookups.forwarded.size()) << "no window's title is looked up by its title_key any more";
  const std::string windows = code_of(root / "src/platform/window_labels.h");
  const std::regex title_key(R"re(ProgramWindow \w+\{"[^"]+",\s*"[^"]+",\s*"([^"]+)"\})re");
  std::size_t titles = 0;
  for (auto it = std::sregex_iterator(windows.begin(), windows.end(), title_key); it != std::sregex_iterator();
       ++it, ++titles) {
    lookups.keys.insert((*it)[1].str());
  }
  EXPECT_GT(titles, 0u) << "found no title key in the program's window list";
  for (const Forwarder& forwarder : forwarders) {
    const std::string where = forwarder.file + ": " + forwarder.expression;
    ASSERT_TRUE(lookups.forwarded.erase(where)) << "no longer in the sources, drop it here: " << where;
    const std::string code = code_of(root / (forwarder.keys_file.empty() ? forwarder.file : forwarder.keys_file));
    std::size_t count = 0;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), forwarder.keys); it != std::sregex_iterator();
         ++it, ++count) {
      lookups.keys.insert((*it)[1].str());
    }
    EXPECT_GT(count, 0u) << "found no key handed to " << where;
  }
  for (const std::string& where : lookups.forwarded) {
    ADD_FAILURE() << "a lookup whose key this test cannot see; list where its keys come from: " << where;
  }

  const Registry& reg = registry();
  const Table& default_table = tables()[0];
  ASSERT_EQ(reg.locales[0].id, reg.default_id);
  for (const std::string& prefix : lookups.prefixes) {
    for (const auto& [key, text] : default_table) {
      if (key.starts_with(prefix)) lookups.keys.insert(key);
    }
  }
  // The scan sees the lookups of the layers below and above the library.
  for (const char* known : {"host.pkgOneJson", "host.trickEmptyFrame", "host.petIdBad", "host.modelInMain",
                            "files.moved", "host.snipEncode", "host.petSize"}) {
    EXPECT_TRUE(lookups.keys.contains(known)) << known;
  }

  for (std::size_t i = 0; i < reg.locales.size(); ++i) {
    std::vector<std::string> missing;
    for (const std::string& key : lookups.keys) {
      auto text = tables()[i].find(key);
      if (text == tables()[i].end() || text->second.empty()) missing.push_back(key);
    }
    std::string list;
    for (const std::string& key : missing) list += "\n  " + key;
    EXPECT_TRUE(missing.empty()) << reg.locales[i].id << " has no text for:" << list;
  }
}

}  // namespace
}  // namespace quimbly::locale
