// QUIMBLY_TRY returns from the middle of whatever expression holds it. GCC then destroys nothing that
// expression had already built: in `Proposal{.id = QUIMBLY_TRY(a), .reason = QUIMBLY_TRY(b)}` a failed
// `b` leaks the id, and so do the arguments already made for a call or a `push_back({...})`. So the
// macro stands only where nothing else of its statement exists yet:
//   QUIMBLY_TRY(step());                        a whole statement (also after if, else, for, while, case);
//   auto value = QUIMBLY_TRY(read());           the whole initializer of one variable;
//   record.field = QUIMBLY_TRY(read());         the whole right side of an assignment to a plain name
//                                               (the right side is evaluated first, and a name builds
//                                               nothing that could be left behind).
// This check reads every file under src/ and refuses every other use.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "source_tree.h"
#include "testing/temp_dir.h"

namespace quimbly {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::source_tree;

constexpr std::string_view kMacro = "QUIMBLY_TRY";

struct Token {
  std::string text;
  int line;
};

bool is_word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool is_word(const std::string& token) { return !token.empty() && is_word_start(token[0]); }

// The tokens of C++ source `text` with their lines: comments, string and character literals (raw
// strings included) and preprocessor lines are dropped, so that a mention of the macro in a comment, a
// text or its own #define is not a use.
std::vector<Token> tokenize(std::string_view text) {
  static const std::vector<std::string_view> kPunctuators = {
      "->*", "<<=", ">>=", "...", "::", "->", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||",
      "+=",  "-=",  "*=",  "/=",  "%=", "&=", "|=", "^=", ".*"};
  std::vector<Token> tokens;
  int line = 1;
  bool line_start = true;  // only blanks so far on this line
  std::size_t i = 0;
  auto skip_to_line_end = [&] {
    // A preprocessor line, continued by backslashes.
    while (i < text.size() && text[i] != '\n') {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++line;
        ++i;
      }
      ++i;
    }
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
      line_start = true;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
      continue;
    }
    if (c == '#' && line_start) {
      skip_to_line_end();
      continue;
    }
    line_start = false;
    if (text.substr(i, 2) == "//") {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end + 2;
      line += static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(i),
                                          text.begin() + static_cast<std::ptrdiff_t>(stop), '\n'));
      i = stop;
      continue;
    }
    if (is_word_start(c)) {
      std::size_t end = i;
      while (end < text.size() && is_word_char(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      // A raw string: R"delimiter( ... )delimiter", with any encoding prefix.
      if (end < text.size() && text[end] == '"' && !word.empty() && word.back() == 'R') {
        const std::size_t open = text.find('(', end);
        if (open != std::string_view::npos) {
          const std::string close = ")" + std::string(text.substr(end + 1, open - end - 1)) + "\"";
          const std::size_t found = text.find(close, open);
          const std::size_t stop = found == std::string_view::npos ? text.size() : found + close.size();
          line += static_cast<int>(std::count(text.begin() + static_cast<std::ptrdiff_t>(i),
                                              text.begin() + static_cast<std::ptrdiff_t>(stop), '\n'));
          tokens.push_back({"\"\"", line});
          i = stop;
          continue;
        }
      }
      // An encoding prefix of an ordinary literal (u8"...", L'x') belongs to the literal.
      if (end < text.size() && (text[end] == '"' || text[end] == '\'') &&
          (word == "u8" || word == "u" || word == "U" || word == "L")) {
        i = end;
        continue;
      }
      tokens.push_back({std::string(word), line});
      i = end;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) != 0 ||
        (c == '.' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0)) {
      // A number, digit separators (1'000) and exponents (1e-3) included.
      std::size_t end = i + 1;
      while (end < text.size()) {
        const char d = text[end];
        if (is_word_char(d) || d == '.' || (d == '\'' && end + 1 < text.size() && is_word_char(text[end + 1]))) {
          ++end;
        } else if ((d == '+' || d == '-') && (text[end - 1] == 'e' || text[end - 1] == 'E' || text[end - 1] == 'p' ||
                                              text[end - 1] == 'P')) {
          ++end;
        } else {
          break;
        }
      }
      tokens.push_back({std::string(text.substr(i, end - i)), line});
      i = end;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != c && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
      tokens.push_back({c == '"' ? "\"\"" : "''", line});
      i = std::min(end + 1, text.size());
      continue;
    }
    std::string punctuator(1, c);
    for (std::string_view longer : kPunctuators) {
      if (text.substr(i, longer.size()) == longer) {
        punctuator = std::string(longer);
        break;
      }
    }
    tokens.push_back({punctuator, line});
    i += punctuator.size();
  }
  return tokens;
}

// For each bracket ((, [, {) the index of its partner, both ways; -1 where there is none.
std::vector<long> partners(const std::vector<Token>& tokens) {
  std::vector<long> partner(tokens.size(), -1);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i].text;
    if (t == "(" || t == "[" || t == "{") {
      open.push_back(i);
    } else if (t == ")" || t == "]" || t == "}") {
      const char opener = t == ")" ? '(' : t == "]" ? '[' : '{';
      if (!open.empty() && tokens[open.back()].text[0] == opener) {
        partner[i] = static_cast<long>(open.back());
        partner[open.back()] = static_cast<long>(i);
        open.pop_back();
      }
    }
  }
  return partner;
}

using Span = std::vector<std::string>;

const std::set<std::string, std::less<>> kNotNames = {"return", "co_return", "throw", "delete", "new", "this",
                                                      "sizeof", "case", "default", "else", "do", "goto"};

// `words` declares one variable: type words, then its name (or a structured binding `auto [a, b]`),
// with nothing that reads or calls anything outside the brackets of template arguments.
bool declares_a_variable(const Span& words) {
  Span top;  // the words outside template arguments
  int angles = 0;
  for (const std::string& w : words) {
    if (w == "<") {
      ++angles;
    } else if (w == ">" || w == ">>") {
      angles = std::max(0, angles - static_cast<int>(w.size()));
      if (angles == 0) top.push_back(">");
    } else if (angles == 0) {
      top.push_back(w);
    }
  }
  if (angles != 0 || top.size() < 2) return false;
  // A structured binding: auto, then & or && maybe, then [names].
  if (top.back() == "]") {
    const auto open = std::find(top.begin(), top.end(), "[");
    if (open == top.begin() || open == top.end()) return false;
    for (auto it = open + 1; it + 1 != top.end(); ++it) {
      if (!is_word(*it) && *it != ",") return false;
    }
    for (auto it = top.begin(); it != open; ++it) {
      if (*it != "auto" && *it != "const" && *it != "static" && *it != "&" && *it != "&&") return false;
    }
    return true;
  }
  for (const std::string& w : top) {
    const bool allowed = (is_word(w) && !kNotNames.contains(w)) || w == "::" || w == ">" || w == "*" || w == "&" ||
                         w == "&&";
    if (!allowed) return false;
  }
  const std::string& name = top.back();
  const std::string& before = top[top.size() - 2];
  if (!is_word(name)) return false;
  if (is_word(before) || before == ">") return true;
  // `Type* name`, `Type& name`: the pointer or reference follows a type, not the start of an expression.
  if ((before == "*" || before == "&" || before == "&&") && top.size() >= 3) {
    const std::string& type_end = top[top.size() - 3];
    return is_word(type_end) || type_end == ">" || type_end == "*";
  }
  return false;
}

// `words` is a plain name: words joined by ., -> or ::.
bool names_a_place(const Span& words) {
  if (words.empty()) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (i % 2 == 0 ? !(is_word(w) && (!kNotNames.contains(w) || (w == "this" && i == 0)))
                   : !(w == "." || w == "->" || w == "::")) {
      return false;
    }
  }
  return words.size() % 2 == 1;
}

// How many of the first `words` only open statements: if (...), else, for (...), while (...), do,
// case ...:, default:.
std::size_t statement_openers(const Span& words) {
  std::size_t i = 0;
  while (i < words.size()) {
    const std::size_t opener = i;
    const std::string& w = words[i];
    if (w == "else" || w == "do") {
      ++i;
    } else if (w == "if" || w == "for" || w == "while" || w == "switch") {
      ++i;
      if (i < words.size() && words[i] == "constexpr") ++i;
      if (i >= words.size() || words[i] != "(") return opener;
      int depth = 0;
      for (; i < words.size(); ++i) {
        if (words[i] == "(") ++depth;
        if (words[i] == ")" && --depth == 0) break;
      }
      if (i >= words.size()) return opener;
      ++i;
    } else if (w == "case" || w == "default") {
      while (i < words.size() && words[i] != ":") ++i;
      if (i >= words.size()) return opener;
      ++i;
    } else {
      return opener;
    }
  }
  return i;
}

// Every use of QUIMBLY_TRY in C++ source `text` that is not one of the forms above, as
// "<line>: <why>".
std::vector<std::string> misused_tries(std::string_view text) {
  const std::vector<Token> tokens = tokenize(text);
  const std::vector<long> partner = partners(tokens);
  std::vector<std::string> found;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].text != kMacro) continue;
    auto refuse = [&](std::string_view why) { found.push_back(std::to_string(tokens[i].line) + ": " + std::string(why)); };
    if (i + 1 >= tokens.size() || tokens[i + 1].text != "(" || partner[i + 1] < 0) {
      refuse("not a call of the macro");
      continue;
    }
    const auto close = static_cast<std::size_t>(partner[i + 1]);
    // Back to the start of the statement, over whole bracketed groups; what stops the walk is a bracket
    // the use stands inside, or the end of the statement before.
    std::size_t start = i;
    std::string stop;
    while (start > 0) {
      const std::string& t = tokens[start - 1].text;
      if ((t == ")" || t == "]") && partner[start - 1] >= 0) {
        start = static_cast<std::size_t>(partner[start - 1]);
        continue;
      }
      if (t == ";" || t == "}" || t == "{" || t == "(" || t == "[") {
        stop = t;
        break;
      }
      --start;
    }
    if (stop == "(" || stop == "[") {
      refuse("inside parentheses or brackets (a call's arguments, a condition, an index)");
      continue;
    }
    if (close + 1 >= tokens.size() || tokens[close + 1].text != ";") {
      const bool in_list = close + 1 < tokens.size() && (tokens[close + 1].text == "," || tokens[close + 1].text == "}");
      refuse(stop == "{" && in_list ? "inside braces (an initializer list)" : "part of a larger expression");
      continue;
    }
    Span before;
    for (std::size_t k = start; k < i; ++k) before.push_back(tokens[k].text);
    before.erase(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(statement_openers(before)));
    if (before.empty()) continue;
    if (before.back() == "=") {
      before.pop_back();
      if (declares_a_variable(before) || names_a_place(before)) continue;
      // A subscript or call on the left could have built something already.
      refuse("assigned to something other than a variable or a plain name");
      continue;
    }
    refuse(before.size() == 1 && before.front() == "return" ? "returned (take it into a variable first)"
                                                            : "part of a larger expression");
  }
  return found;
}

TEST(TryUsesTest, EveryUseUnderSrcIsAWholeStatementOrAWholeInitializer) {
  const fs::path src = source_tree();
  ASSERT_FALSE(src.empty()) << "QUIMBLY_SOURCE_DIR is not set";
  std::vector<std::string> found;
  std::size_t uses = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    const std::string text = read_file(entry.path());
    for (const Token& token : tokenize(text)) uses += token.text == kMacro ? 1 : 0;
    for (const std::string& misuse : misused_tries(text)) {
      found.push_back(fs::relative(entry.path(), src).generic_string() + ":" + misuse);
    }
  }
  std::sort(found.begin(), found.end());
  EXPECT_GT(uses, 100u) << "the walk found the sources";
  std::string listed;
  for (const std::string& misuse : found) listed += misuse + "\n";
  EXPECT_TRUE(found.empty()) << "QUIMBLY_TRY inside a larger expression:\n" << listed;
}

TEST(TryUsesTest, TheCheckAcceptsTheWholeFormsAndRefusesEveryOther) {
  struct Case {
    const char* name;
    const char* body;  // the lines of a function body
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"statements", "QUIMBLY_TRY(step());\n{ QUIMBLY_TRY(a.b(c, d(e))); }\n", {}},
      {"statements under if, else, for, while and case",
       "if (x) QUIMBLY_TRY(a());\nelse if (y) QUIMBLY_TRY(b());\nelse QUIMBLY_TRY(c());\n"
       "for (auto& v : vs) QUIMBLY_TRY(d(v));\nwhile (more()) QUIMBLY_TRY(e());\n"
       "switch (k) { case K::a: QUIMBLY_TRY(f()); default: QUIMBLY_TRY(g()); }\n",
       {}},
      {"initializers",
       "auto a = QUIMBLY_TRY(read());\nconst std::vector<std::pair<int, std::string>> b = QUIMBLY_TRY(read());\n"
       "SecretService* c = QUIMBLY_TRY(open());\nconst auto& d = QUIMBLY_TRY(read(x, [&] { return y; }));\n"
       "auto [e, f] = QUIMBLY_TRY(pair());\nstd::function<void(int)> g = QUIMBLY_TRY(make());\n",
       {}},
      {"assignments to a plain name", "a = QUIMBLY_TRY(read());\ntimer.phase = QUIMBLY_TRY(read());\n"
                                      "this->x = QUIMBLY_TRY(read());\nhost->dir = QUIMBLY_TRY(read());\n"
                                      "if (const auto* n = find(\"x\")) index.records = QUIMBLY_TRY(read(*n));\n"
                                      "for (auto& [k, v] : all) v = QUIMBLY_TRY(copy(v));\n",
       {}},
      {"statements inside a lambda given as an argument",
       "QUIMBLY_TRY(sqlite::immediate(db, [&]() -> Status {\n  QUIMBLY_TRY(write(db));\n  auto v = QUIMBLY_TRY(read());\n"
       "  return ok();\n}));\n",
       {}},
      {"mentions that are not uses",
       "// Proposal{QUIMBLY_TRY(a)}\n/* f(QUIMBLY_TRY(b)) */\nauto s = \"g(QUIMBLY_TRY(c))\";\n"
       "auto r = R\"x(h(QUIMBLY_TRY(d)))x\";\nauto n = 1'000;\nauto q = 'a';\n"
       "#define TWICE(x) f(QUIMBLY_TRY(x), \\\n    QUIMBLY_TRY(x))\n",
       {}},
      {"a designated initializer",
       "return Proposal{.id = QUIMBLY_TRY(read_id()),\n                .reason = QUIMBLY_TRY(read_reason())};\n",
       {"1: inside braces (an initializer list)", "2: inside braces (an initializer list)"}},
      {"a braced list in push_back and in a return",
       "out.push_back({QUIMBLY_TRY(a()), b});\nreturn {QUIMBLY_TRY(c())};\nauto v = Card{QUIMBLY_TRY(d())};\n",
       {"1: inside braces (an initializer list)", "2: inside braces (an initializer list)",
        "3: inside braces (an initializer list)"}},
      {"a call's arguments",
       "use(std::string(\"made first\"), QUIMBLY_TRY(read()));\nauto v = f(QUIMBLY_TRY(read()));\n"
       "QUIMBLY_TRY(f(QUIMBLY_TRY(g())));\nreturn wrap(QUIMBLY_TRY(read()));\n",
       {"1: inside parentheses or brackets (a call's arguments, a condition, an index)",
        "2: inside parentheses or brackets (a call's arguments, a condition, an index)",
        "3: inside parentheses or brackets (a call's arguments, a condition, an index)",
        "4: inside parentheses or brackets (a call's arguments, a condition, an index)"}},
      {"a condition, a range and an index",
       "if (QUIMBLY_TRY(running())) return;\nfor (auto& v : QUIMBLY_TRY(list())) use(v);\nauto x = m[QUIMBLY_TRY(key())];\n",
       {"1: inside parentheses or brackets (a call's arguments, a condition, an index)",
        "2: inside parentheses or brackets (a call's arguments, a condition, an index)",
        "3: inside parentheses or brackets (a call's arguments, a condition, an index)"}},
      {"part of a larger expression",
       "auto a = QUIMBLY_TRY(read()) + 1;\nauto b = QUIMBLY_TRY(read()).size();\nreturn QUIMBLY_TRY(read());\n"
       "auto c = x ? y : QUIMBLY_TRY(read());\nstd::string d = prefix + QUIMBLY_TRY(read());\n"
       "out << QUIMBLY_TRY(read());\nauto e = *QUIMBLY_TRY(read());\n",
       {"1: part of a larger expression", "2: part of a larger expression", "3: returned (take it into a variable first)",
        "4: part of a larger expression", "5: part of a larger expression", "6: part of a larger expression",
        "7: part of a larger expression"}},
      {"assignments through a call or an index",
       "map[key()] = QUIMBLY_TRY(read());\nget().x = QUIMBLY_TRY(read());\n*p = QUIMBLY_TRY(read());\n"
       "a = b = QUIMBLY_TRY(read());\n",
       {"1: assigned to something other than a variable or a plain name",
        "2: assigned to something other than a variable or a plain name",
        "3: assigned to something other than a variable or a plain name",
        "4: assigned to something other than a variable or a plain name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(misused_tries(c.body), c.refused);
  }
}

}  // namespace
}  // namespace quimbly
