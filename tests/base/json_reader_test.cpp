/*
 * Checks the JSON reader from text to typed value. Text is parsed into a tree of nodes that keeps
 * places and repeated keys, or directly into a generic value; typed reads then turn a node or a
 * generic value into numbers, containers or records. Many tests feed a table of cases through more
 * than one of these routes and expect the same answer. Errors are compared by their text,
 * including line and column, which only parsed text can supply: a value already in memory gives
 * the message without a place.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/utf8.h"

namespace quimbly::json {
namespace {

// Takes the long way round, from text to tree to generic value to compact text. A repeated key
// passes parse_node and is refused only by to_value, so either step can supply the error.
std::string parsed(std::string_view text) {
  auto node = parse_node(text);
  if (!node) return "error: " + node.error();
  auto value = to_value(*node);
  if (!value) return "error: " + value.error();
  return compact(*value);
}

TEST(JsonReaderParse, ReadsWhatJsonAllows) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Whole numbers stay exact from -2^63 to 2^64 - 1; 18446744073709551616 is one past that and
  // becomes floating point. A magnitude too small for a double, such as 1e-400, becomes 0.0 rather
  // than an error, and 1.5e3 is written with its .0 so that it still reads as a fraction.
  const Case cases[] = {
      {R"( {"b": [true, false, null], "a": "x"} )", R"({"a":"x","b":[true,false,null]})"},
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", R"("\"\\/\b\f\n\r\té😀")"},
      {"\"猫\"", "\"猫\""},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-0", "0"},
      {"1.5e3", "1500.0"},
      {"1e-400", "0.0"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.text), c.expected) << c.text;
    // Straight into a generic value, the same.
    auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error();
    EXPECT_EQ(compact(*value), c.expected) << c.text;
  }
}

TEST(JsonReaderParse, RefusesMalformedTextWithItsPlace) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Columns count from 1 and mostly point at the character that settled the matter: in `[1 2]`
  // that is the 2, the fourth. When the text runs out, the column is the length of the last line,
  // so a final newline gives column 0 of the next line. A lone leading surrogate is placed at its
  // backslash, column 2, not at its last digit.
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
  for (const Case& c : cases) {
    EXPECT_EQ(parsed(c.text), std::string("error: ") + c.error) << c.text;
    // The direct route meets a repeated key while it is still parsing, yet must name the same
    // place as the route through the tree.
    auto value = parse(c.text);
    EXPECT_EQ(value ? compact(*value) : "error: " + value.error(), std::string("error: ") + c.error) << c.text;
  }
}

// Every outside text goes through one of the three ways in: a tree for records, a generic value, or
// a generic value where the last of a repeated key wins.
std::vector<std::string> errors_of_every_way_in(std::string_view text) {
  // All three run even when the first fails, so a way that disagrees shows up as one differing
  // element. "read" stands for success.
  auto node = parse_node(text);
  auto strict = parse(text);
  auto lenient = parse(text, RepeatedKeys::last_wins);
  return {node ? "read" : node.error(), strict ? "read" : strict.error(), lenient ? "read" : lenient.error()};
}

TEST(JsonReaderParse, StopsAtDeepNestingInsteadOfOverflowingTheStack) {
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += R"({"a":)";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {std::string(400000, '['), "recursion limit exceeded at line 1 column 129"},
      {std::string(100000, '[') + std::string(100000, ']'), "recursion limit exceeded at line 1 column 129"},
      {objects, "recursion limit exceeded at line 1 column 641"},
      // A settings file whose free-form member nests: the object is the first level.
      {"{\"behaviors\":\n" + std::string(60000, '[') + std::string(60000, ']') + "}",
       "recursion limit exceeded at line 2 column 128"},
      // A page call's arguments.
      {R"({"command": "echo", "args": {"a": )" + std::string(400000, '['), "recursion limit exceeded at line 1 column 161"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errors_of_every_way_in(c.text), std::vector<std::string>(3, c.error)) << c.text.substr(0, 40);
  }
  // Exactly at the limit, so a check that is off by one shows here. The second expectation also
  // takes this depth through to_value and compact.
  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(errors_of_every_way_in(deepest), std::vector<std::string>(3, "read"));
  EXPECT_EQ(parsed(deepest), deepest);
}

TEST(JsonReaderParse, RefusesNumbersADoubleCannotHoldWithTheirPlace) {
  // 1 followed by 400 zeros, which is 1e400 written without an exponent. The place is the number's
  // last character, hence column 401 below, and 402 with the sign.
  const std::string digits401 = "1" + std::string(400, '0');
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Too large is refused, too small is read. The exponent alone cannot decide: `10e308` is 1e309
  // and past the largest double, while `1.7976931348623157e308` is that largest double. The last
  // case has 401 digits after its leading zeros but works out as 1e-504, which rounds to zero.
  const Case cases[] = {
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1E+400]", "number out of range at line 1 column 7"},
      {"10e308", "number out of range at line 1 column 6"},
      {digits401, "number out of range at line 1 column 401"},
      {"-" + digits401, "number out of range at line 1 column 402"},
      {"{\"jsonrpc\": \"2.0\",\n \"id\": 1e400}", "number out of range at line 2 column 12"},
      {"1.7976931348623157e308", ""},
      {"-1e-400", ""},
      {"0.000" + digits401 + "e-500", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errors_of_every_way_in(c.text), std::vector<std::string>(3, c.error.empty() ? "read" : c.error))
        << c.text.substr(0, 40);
  }
}

// The brain link reads a line as JSON first and looks at its UTF-8 only when the reader refused it, so
// the reader must take no text that is not UTF-8. Every one- and two-byte sequence in a string, and the
// three- and four-byte ones over the bytes around the edges of the ranges (overlong forms, surrogates,
// past U+10FFFF, cut short).
TEST(JsonReaderParse, TakesAStringExactlyWhenItIsUtf8) {
  // Trying all four-byte sequences would take over four billion strings; these 24 bytes give 24^3
  // + 24^4 = 345600 longer ones.
  const std::vector<unsigned char> edges = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                            0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  std::vector<std::string> sequences;
  for (int a = 0; a < 256; ++a) {
    sequences.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) sequences.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  for (unsigned char a : edges) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        sequences.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        for (unsigned char d : edges) {
          sequences.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
        }
      }
    }
  }
  int refused_utf8 = 0;
  for (const std::string& bytes : sequences) {
    // Bytes the string syntax itself refuses (a quote, a backslash, control characters) say nothing here.
    if (bytes.find_first_of("\"\\") != std::string::npos ||
        std::ranges::any_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
      continue;
    }
    // The validator is the yardstick, and the reader must agree with it both ways: a string
    // refused although it is UTF-8 fails the test just as one wrongly taken does.
    const bool utf8 = utf8::is_valid(bytes);
    EXPECT_EQ(parse("\"" + bytes + "\"").has_value(), utf8) << ::testing::PrintToString(bytes);
    if (!utf8) ++refused_utf8;
  }
  // Guards the test itself. If the filter above dropped nearly everything, or the validator
  // accepted it all, the comparisons would pass while proving little.
  EXPECT_GT(refused_utf8, 1000);
}

TEST(JsonReaderValue, StopsAtDeepNestingToo) {
  // A page can send any value; reading it must not recurse without bound.
  auto nest = [](Value inner) {
    // The inner value is moved in, because copying it at each of 100000 steps would make the work
    // grow with the square of the depth.
    Value outer = Value::array();
    outer.push_back(std::move(inner));
    return outer;
  };
  Value deep = Value::array();
  for (int i = 0; i < 100000; ++i) deep = nest(std::move(deep));
  // No text was parsed, so the message carries no line or column.
  EXPECT_EQ(node_of(deep).error(), "recursion limit exceeded");
  Value fine = Value::array();
  // Counts from 1 because the empty array is already one level: 127 wraps make 128, the deepest
  // that is read.
  for (int i = 1; i < 128; ++i) fine = nest(std::move(fine));
  EXPECT_TRUE(node_of(fine).has_value());
}

TEST(JsonReaderParse, KeepsRepeatedKeysForTheRecordReaderToRefuse) {
  auto node = parse_node(R"({"a": 1, "a": 2})");
  ASSERT_TRUE(node.has_value()) << node.error();
  // Both members stay, in text order. Dropping either one in the tree would leave a typed reader
  // unable to notice the repeat.
  ASSERT_EQ(node->members.size(), 2u);
  EXPECT_EQ(node->members[1].value.unsigned_integer, 2u);
}

TEST(JsonReaderParse, LenientReadingKeepsTheLastOfARepeatedKey) {
  // The rule reaches nested objects too: the inner c ends as [2], although its first value was a
  // number.
  auto value = parse(R"({"a": 1, "b": {"c": 1, "c": [2]}, "a": 3})", RepeatedKeys::last_wins);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(compact(*value), R"({"a":3,"b":{"c":[2]}})");
}

TEST(JsonReaderRead, TellsWholeNumbersFromFractionsAndChecksRanges) {
  struct Case {
    const char* text;
    bool ok_i64, ok_u32, ok_u64;
  };
  // `1.0` is refused although its value is whole, because the integer readers take no number
  // written as a fraction. 9223372036854775808 is 2^63, one past the largest i64, so only u64
  // takes it.
  const Case cases[] = {
      {"5", true, true, true},
      {"-1", true, false, false},
      {"4294967295", true, true, true},
      {"4294967296", true, false, true},
      {"9223372036854775807", true, false, true},
      {"9223372036854775808", false, false, true},
      {"18446744073709551616", false, false, false},  // past u64: parsed as a fraction
      {"1.5", false, false, false},
      {"1.0", false, false, false},
      {"\"5\"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text<std::int64_t>(c.text).has_value(), c.ok_i64) << c.text;
    EXPECT_EQ(read_text<std::uint32_t>(c.text).has_value(), c.ok_u32) << c.text;
    EXPECT_EQ(read_text<std::uint64_t>(c.text).has_value(), c.ok_u64) << c.text;
    // A value in memory reads as its text does.
    EXPECT_EQ(read<std::uint32_t>(*parse(c.text)).has_value(), c.ok_u32) << c.text;
  }
  // From text the place is the number's last character, so `-1` gives column 2 and ` 128` gives
  // column 4. The same read from memory ends after the type.
  EXPECT_EQ(read_text<std::uint32_t>("-1").error(), "invalid value: integer `-1`, expected u32 at line 1 column 2");
  EXPECT_EQ(read<std::uint32_t>(*parse("-1")).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_text<std::int8_t>(" 128").error(), "invalid value: integer `128`, expected i8 at line 1 column 4");
  EXPECT_EQ(read<std::int64_t>(*parse("1.5")).error(), "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(read<bool>(*parse("\"yes\"")).error(), "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(read<std::string>(Value()).error(), "invalid type: null, expected a string");
  // The other direction is allowed: a double takes a whole number.
  EXPECT_DOUBLE_EQ(*read<double>(*parse("3")), 3.0);
  // Values built in memory hold signed numbers whatever their sign.
  EXPECT_EQ(*read<std::uint32_t>(Value(300)), 300u);
  EXPECT_EQ(*read<std::uint64_t>(*parse("-0")), 0u);
  // 2^40 fits the signed 64-bit number that holds it but exceeds 4294967295, so the range check
  // goes by the target type.
  EXPECT_EQ(read<std::uint32_t>(Value(std::int64_t{1} << 40)).error(),
            "invalid value: integer `1099511627776`, expected u32");
}

TEST(JsonReaderRead, MapsRefuseARepeatedKeyAndContainersNameTheirKind) {
  using Map = std::map<std::string, std::int32_t>;
  EXPECT_EQ(*read_text<Map>(R"({"b": 2, "a": 1})"), (Map{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(read_text<Map>(R"({"a": 1, "a": 2})").error(), "duplicate field `a` at line 1 column 12");
  // A container of the wrong kind is placed at its opening bracket, whereas a bad element is
  // placed at itself, below on the second line.
  EXPECT_EQ(read_text<Map>("[]").error(), "invalid type: sequence, expected a map at line 1 column 1");
  EXPECT_EQ(read_text<std::vector<bool>>(R"({"a": 1})").error(),
            "invalid type: map, expected a sequence at line 1 column 1");
  EXPECT_EQ(read_text<std::vector<bool>>("[true,\n 0]").error(),
            "invalid type: integer `0`, expected a boolean at line 2 column 2");
}

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::string> label;

  // Typed reads build a Point through this function, both on its own and as an element of a
  // vector. QUIMBLY_TRY returns at the first error, so a bad x is reported before a bad y or
  // label.
  static Result<Point> from_node(const Node& node) {
    // A node that is not an object fails here, and the second argument is the wording its error
    // uses for what was expected.
    auto fields = QUIMBLY_TRY(Fields::of(node, "struct Point"));
    Point p;
    p.x = QUIMBLY_TRY(fields.get<std::int32_t>("x"));
    // The default covers only an absent y: `"y": null` is an error. The optional read below treats
    // null and absence alike, as no value.
    p.y = QUIMBLY_TRY(fields.get_or<std::int32_t>("y", 0));
    p.label = QUIMBLY_TRY(fields.maybe<std::string>("label"));
    return p;
  }
};

TEST(JsonReaderFields, NamesMissingFieldsAndReadsOptionalOnes) {
  // A missing field has no place of its own, so the closing brace is named: column 8 of `{"y":
  // 2}`.
  EXPECT_EQ(read_text<Point>(R"({"y": 2})").error(), "missing field `x` at line 1 column 8");
  EXPECT_EQ(read_text<Point>(R"({"x": 1, "x": 2})").error(), "duplicate field `x` at line 1 column 12");
  EXPECT_EQ(read_text<Point>("[1, 2]").error(), "invalid type: sequence, expected struct Point at line 1 column 1");
  EXPECT_EQ(read_text<Point>(R"({"x": 1, "y": null})").error(),
            "invalid type: null, expected i32 at line 1 column 18");
  EXPECT_EQ(read<Point>(Value{{"y", 2}}).error(), "missing field `x`");
  // Keys that from_node does not ask for, such as extra, are ignored.
  auto p = read_text<Point>(R"({"x": 1, "label": null, "extra": true})");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->x, 1);
  EXPECT_EQ(p->y, 0);
  EXPECT_FALSE(p->label.has_value());
  auto list = read_text<std::vector<Point>>(R"([{"x": 1}, {"x": "2"}])");
  EXPECT_EQ(list.error(), "invalid type: string \"2\", expected i32 at line 1 column 20");
}

// A record read through a field list: closed (unknown keys refused) or open, with one field read by a
// reader of its own (a map in which a later entry replaces an earlier one of the same key).
struct Frame {
  std::string label;
  // Either exactly two numbers or nothing: an array of another length is refused, with the place
  // of its opening bracket.
  std::optional<std::array<std::uint64_t, 2>> span;
  std::map<std::string, std::int32_t> marks;
};

// Walks the members in text order and assigns through operator[], so b=1, a=2, b=3 ends as a=2,
// b=3. The kind is checked first, so that a node of another kind gives a type error rather than an
// empty map.
Result<std::map<std::string, std::int32_t>> last_mark_wins(const Node& node) {
  if (node.kind != Node::Kind::object) return fail(invalid_type(node, "a map"));
  std::map<std::string, std::int32_t> out;
  for (const NodeMember& member : node.members) out[member.key] = QUIMBLY_TRY(read<std::int32_t>(member.value));
  return out;
}

// The order here is the order of the keys when a record is written and of the names listed in the
// unknown-key error. The fourth argument puts last_mark_wins in place of the reader that the map
// type would have had, which refuses a repeated key.
constexpr auto kFrameFields = std::make_tuple(field("label", &Frame::label),
                                              field("span", &Frame::span, Presence::optional),
                                              field("marks", &Frame::marks, Presence::defaulted, &last_mark_wins));
// Both shapes share one field list, so they differ only in how they treat unknown keys; without
// Unknown::refuse these are passed over.
constexpr auto kClosedFrame = shape("Frame", false, kFrameFields, Unknown::refuse);
constexpr auto kOpenFrame = shape("Frame", false, kFrameFields);

TEST(JsonReaderRecords, AClosedRecordNamesTheUnknownKeyAndTheKeysItTakes) {
  struct Case {
    const char* text;
    const char* closed;  // the closed record's error, or "" when it reads
    const char* open;
  };
  // The earliest fault in the text is the one reported. In the second case label is repeated
  // before extra appears, so even the closed record names the repeat. In the third the closed
  // record stops at the key extra, column 8, while the open one goes on to the number at column
  // 23.
  const Case cases[] = {
      {"{\"label\": \"a\",\n \"extra\": 1}",
       "unknown field `extra`, expected one of `label`, `span`, `marks` at line 2 column 8", ""},
      {R"({"label": "a", "label": "b", "extra": 1})", "duplicate field `label` at line 1 column 22",
       "duplicate field `label` at line 1 column 22"},
      {R"({"extra": 1, "label": 2})", "unknown field `extra`, expected one of `label`, `span`, `marks` at line 1 column 8",
       "invalid type: integer `2`, expected a string at line 1 column 23"},
      {R"({"span": [1, 2, 3], "label": "a"})", "invalid length 3, expected an array of 2 elements at line 1 column 10",
       "invalid length 3, expected an array of 2 elements at line 1 column 10"},
      {R"({"span": [1.0, 2], "label": "a"})", "invalid type: floating point `1.0`, expected u64 at line 1 column 13",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 13"},
      {R"({"marks": {"b": 1, "a": 2, "b": 3}, "label": "a"})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = parse_node(c.text);
    ASSERT_TRUE(node) << node.error();
    auto closed = read_record<Frame>(*node, kClosedFrame);
    auto open = read_record<Frame>(*node, kOpenFrame);
    EXPECT_EQ(closed ? "" : closed.error(), c.closed);
    EXPECT_EQ(open ? "" : open.error(), c.open);
  }
  // The field with its own reader: a later mark replaces the earlier one, where a plain map refuses it.
  auto marked = read_text<std::map<std::string, std::int32_t>>(R"({"b": 1, "b": 3})");
  EXPECT_FALSE(marked);
  auto node = parse_node(R"({"label": "x", "marks": {"b": 1, "a": 2, "b": 3}, "span": [1, 4]})");
  ASSERT_TRUE(node);
  auto frame = read_record<Frame>(*node, kClosedFrame);
  ASSERT_TRUE(frame) << frame.error();
  // The text had marks before span, but the output follows the field list. Inside marks the keys
  // are sorted because std::map holds them.
  EXPECT_EQ(compact(write_record(*frame, kClosedFrame)), R"({"label":"x","span":[1,4],"marks":{"a":2,"b":3}})");
}

}  // namespace
}  // namespace quimbly::json

namespace quimbly::json {
namespace {

// Works from the tree because a generic value turns whole numbers past 2^64 - 1 into floating
// point and so loses digits. The largest number taken is 2^128 - 1; the one after it is refused,
// with all 39 digits quoted in the error.
TEST(JsonReaderWhole128, ReadsWholeNumbersPast64BitsExactlyAndWritesThemBack) {
  struct Case {
    const char* text;
    const char* result;  // the number written back, or the start of the error
  };
  // `1e30` is whole in value but counts as a fraction because of its exponent. Some errors are
  // listed without their place, which works because only the start of the result is compared.
  const Case cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456", "error: invalid value: integer `340282366920938463463374607431768211456`, expected u128 at line 1 column 39"},
      {"-1", "error: invalid value: integer `-1`, expected u128"},
      {"1.5", "error: invalid type: floating point `1.5`, expected u128"},
      {"1e30", "error: invalid type: floating point `1e30`, expected u128"},
      {"\"5\"", "error: invalid type: string \"5\", expected u128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = parse_node(c.text);
    ASSERT_TRUE(node) << node.error();
    auto n = read_whole128(*node);
    const std::string got = n ? compact(Record{{"n", whole128(*n)}}) : "error: " + n.error();
    const std::string expected = std::string(c.result).starts_with("error: ") ? c.result
                                                                              : std::string(R"({"n":)") + c.result + "}";
    // For a number, the expected text includes the closing brace, so extra digits cannot slip
    // through this prefix comparison.
    EXPECT_TRUE(got.starts_with(expected)) << got;
  }
  // The pretty writer writes it the same way; any other binary value stays null.
  EXPECT_EQ(pretty(whole128(~static_cast<unsigned __int128>(0))), "340282366920938463463374607431768211455");
  EXPECT_EQ(compact(Record::binary({1, 2, 3})), "null");
}

}  // namespace
}  // namespace quimbly::json
