/*
 * Checks the JSON reader in two stages: text becomes a node tree that keeps object members as
 * written, and that tree becomes a JSON value. A helper runs both stages and folds either error
 * into one string, so a table row can expect a result or an error with its line and column. The
 * nesting tests show that text and ready-made values both accept 128 levels and refuse 100000.
 */
#include "wardrobe/record_io.h"

#include <gtest/gtest.h>

#include <string>

namespace quimbly::record_io {
namespace {

// Runs both stages. An error from either one comes back behind the same prefix, so a row does not
// show which stage refused.
std::string parsed(std::string_view text) {
  auto node = parse(text);
  if (!node) return "error: " + node.error();
  auto value = to_value(*node);
  if (!value) return "error: " + value.error();
  return json::compact(*value);
}

TEST(RecordIoParse, ReadsWhatJsonAllows) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Some number rows sit on range edges: 18446744073709551615 is 2^64 - 1 and stays an integer,
  // while one more becomes a double and loses digits. 1e-400 is too small for a double and reads
  // as zero, not as an error.
  const Case cases[] = {
      {R"( {"b": [true, false, null], "a": "x"} )", R"({"a":"x","b":[true,false,null]})"},
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", R"("\"\\/\b\f\n\r\té😀")"},
      {"\"猫\"", "\"猫\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-0", "0"},
      {"1.5e3", "1500.0"},
      {"1e-400", "0.0"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;
}

TEST(RecordIoParse, RefusesMalformedTextWithItsPlace) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Columns count from 1 on the current line, and column 0 means nothing was read on that line
  // yet. In `[1 2]` the second number is the fourth character, so the error names column 4.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"[1,\n 2", "EOF while parsing a list at line 2 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 2}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud83d\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\ude00\"", "invalid unicode code point at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // an encoded surrogate
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"{\"a\": 1, \"a\": 2}", "duplicate field `a` at line 1 column 12"},  // only when made a value
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), std::string("error: ") + c.error) << c.text;
}

TEST(RecordIoParse, StopsAtDeepNestingInsteadOfOverflowingTheStack) {
  // 128 levels are allowed, so the 129th bracket is the one refused.
  const std::string deep(100000, '[');
  EXPECT_EQ(parsed(deep), "error: recursion limit exceeded at line 1 column 129");
  std::string fine = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parsed(fine).size(), 256u);
}

TEST(RecordIoValue, StopsAtDeepNestingToo) {
  // A page can send any value; reading it must not recurse without bound.
  auto nest = [](json::Value inner) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(inner));
    return outer;
  };
  json::Value deep = json::Value::array();
  for (int i = 0; i < 100000; ++i) deep = nest(std::move(deep));
  EXPECT_EQ(from_value(deep).error(), "recursion limit exceeded");
  // One array plus 127 wraps makes 128 levels, the same depth the text test accepts.
  json::Value fine = json::Value::array();
  for (int i = 1; i < 128; ++i) fine = nest(std::move(fine));
  EXPECT_TRUE(from_value(fine).has_value());
}

TEST(RecordIoParse, KeepsRepeatedKeysForTheRecordReaderToRefuse) {
  auto node = parse(R"({"a": 1, "a": 2})");
  ASSERT_TRUE(node.has_value()) << node.error();
  // Ends the test unless both members were kept, since the next line reads index 1.
  ASSERT_EQ(node->members.size(), 2u);
  EXPECT_EQ(node->members[1].value.unsigned_integer, 2u);
}

}  // namespace
}  // namespace quimbly::record_io
