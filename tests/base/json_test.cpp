#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/utf8.h"

namespace quimbly::json {
namespace {

TEST(JsonParse, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_EQ(parse(R"({"a": 1, "a": 2})").error(), "duplicate field `a` at line 1 column 12");
  EXPECT_EQ(parse(R"({"outer": {"x": 1, "y": {"x": 2}, "x": 3}})").error(),
            "duplicate field `x` at line 1 column 37");
  // The same key in sibling objects is not a duplicate.
  EXPECT_TRUE(parse(R"([{"a": 1}, {"a": 2}])").has_value());
}

TEST(JsonParse, SyntaxErrorsCarryLineAndColumn) {
  auto result = parse("{\n  \"a\": 1,\n  \"b\": tru\n}");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().ends_with(" at line 3 column 11")) << result.error();
  EXPECT_TRUE(parse("").error().ends_with("at line 1 column 0")) << parse("").error();
  EXPECT_FALSE(parse("{} x").has_value());
}

TEST(JsonWrite, PrettyFormHasTwoSpacesAndNoFinalNewline) {
  Record record;
  record["name"] = "Pimsy";
  record["size"] = 160;
  record["empty"] = Value::object();
  record["none"] = Value::array();
  record["tags"] = {"a", "b"};
  EXPECT_EQ(pretty(record),
            "{\n  \"name\": \"Pimsy\",\n  \"size\": 160,\n  \"empty\": {},\n  \"none\": [],\n"
            "  \"tags\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_EQ(compact(record), R"({"name":"Pimsy","size":160,"empty":{},"none":[],"tags":["a","b"]})");
}

TEST(JsonWrite, GenericObjectsAreSortedByBytesAndRecordsKeepFieldOrder) {
  Value generic;
  generic["ticket"] = "t";
  generic["kind"] = "tool";
  generic["status"] = "received";
  generic["Zed"] = 1;
  generic["\xC3\xA9"] = 2;  // é sorts after ASCII letters
  EXPECT_EQ(compact(generic), "{\"Zed\":1,\"kind\":\"tool\",\"status\":\"received\",\"ticket\":\"t\",\"\xC3\xA9\":2}");

  Record record;
  record["z"] = 1;
  record["a"] = generic;  // a generic value inside a record stays sorted
  EXPECT_TRUE(compact(record).starts_with("{\"z\":1,\"a\":{\"Zed\":1,"));
}

// A checked raw text goes into both written forms byte for byte; a damaged one is refused with the
// reader's error, so that it can never end up inside a written document.
TEST(JsonRaw, WellFormedTextIsWrittenAsItIsAndDamagedTextIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"steps", R"([{"reason":"x","status":"done","tool":"memory_search"}])", ""},
      {"escapes and non-ASCII", R"(["a\"b\\c\u00e9\ud83d\ude00","小猫",-0.5e3,true,null,{}])", ""},
      {"repeated keys pass", R"({"a":1,"a":2})", ""},
      {"cut short", R"([{"status":"done"})", "EOF while parsing a list at line 1 column 18"},
      {"two values", "[1] [2]", "trailing characters at line 1 column 5"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"invalid UTF-8", "[\"ok\xFF\"]", "invalid unicode code point at line 1 column 5"},
      {"control character", "[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"bad number", "[01]", "invalid number at line 1 column 3"},
      {"too deep", std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = raw(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error(), c.error);
      continue;
    }
    ASSERT_TRUE(value.has_value()) << value.error();
    Record record;
    record["id"] = 7;
    record["steps"] = *value;
    EXPECT_EQ(compact(record), R"({"id":7,"steps":)" + c.text + "}");
    EXPECT_EQ(pretty(record), "{\n  \"id\": 7,\n  \"steps\": " + c.text + "\n}");
    // What was written reads back as the text itself read.
    auto back = parse(compact(Value{{"v", *value}}), RepeatedKeys::last_wins);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ((*back)["v"], *parse(c.text, RepeatedKeys::last_wins));
  }
}

TEST(JsonWrite, NonAsciiIsWrittenAsIsAndInvalidUtf8NeverCrashes) {
  Value value = {{"name", "小猫"}, {"quote", "a\"b\\c\n"}};
  EXPECT_EQ(compact(value), "{\"name\":\"小猫\",\"quote\":\"a\\\"b\\\\c\\n\"}");
  Value broken = std::string("ok\xFF\xC3");
  EXPECT_EQ(compact(broken), "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"");
  // A sequence cut short is one replacement, and the byte that cut it is read again.
  EXPECT_EQ(compact(Value(std::string("\xE6\x97" "a\xE6\x97\xA5"))), "\"\xEF\xBF\xBD" "a\xE6\x97\xA5\"");
  EXPECT_EQ(compact(Value(std::string("\x01\x1F\x7F/"))), "\"\\u0001\\u001f\x7F/\"");
}

// Strings are written by whole runs of bytes that need no change: a byte that does, at any place of a
// run and next to any other, is still escaped or replaced, and the text reads back as it was (as its
// valid UTF-8, for a text that has none).
TEST(JsonWrite, EveryByteThatNeedsAnEscapeIsFoundWhereverItStands) {
  const std::string marks[] = {"\"", "\\", "\x01", "\x1F", "\n", "\x7F", "\xC3\xA9", "\xE5\xB0\x8F",
                               "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\x80"};
  for (const std::string& mark : marks) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + mark + std::string(after, 'b') + mark;
        SCOPED_TRACE(::testing::Message() << "mark " << mark.size() << " bytes, after " << before);
        const std::string written = compact(Value(text));
        auto back = parse(written);
        ASSERT_TRUE(back.has_value()) << back.error() << " in " << written;
        EXPECT_EQ(back->get<std::string>(), utf8::sanitize(text));
        for (char c : written) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
        // The writer of one buffer writes strings the same way.
        Writer writer;
        writer.string(text);
        EXPECT_EQ(compact(std::move(writer).finish()), written);
      }
    }
  }
}

// A document written into one buffer: the caller's structure, strings and numbers as the writers
// write them, a data URL, and stored texts only when the reader accepts them.
TEST(JsonWriter, WritesOneDocumentAndLetsInOnlyCheckedStoredText) {
  Writer writer;
  writer.json("[{\"id\":");
  writer.integer(-42);
  writer.json(",\"picture\":");
  writer.base64_string("data:image/png;base64,", "foobar!");
  writer.json(",\"steps\":");
  EXPECT_TRUE(writer.checked(R"( [{"tool":"t","a":1,"a":2}] )"));
  writer.json(",\"sources\":");
  const std::string damaged[] = {"[1,", "", "[1] [2]", "[\"a\xFF\"]", std::string(129, '[') + std::string(129, ']')};
  for (const std::string& text : damaged) EXPECT_FALSE(writer.checked(text)) << text;
  writer.json("null,\"name\":");
  writer.string("小猫 \"Pimsy\"");
  writer.json("}]");
  const Record written = std::move(writer).finish();
  EXPECT_EQ(compact(written),
            R"([{"id":-42,"picture":"data:image/png;base64,Zm9vYmFyIQ==","steps": [{"tool":"t","a":1,"a":2}] ,)"
            R"("sources":null,"name":"小猫 \"Pimsy\""}])");
  // Placed in another document it is written as it is, in both forms.
  Record outer;
  outer["turns"] = written;
  EXPECT_EQ(pretty(outer), "{\n  \"turns\": " + compact(written) + "\n}");
  EXPECT_EQ(std::move(Writer()).finish(), Record(nullptr));
}

TEST(JsonWrite, FloatsTakeTheFewestDigitsThatReadBackAsJavaScriptLaysThemOut) {
  struct Case {
    double number;
    const char* text;
  };
  // The shortest digits that read back to the same double, in full while the whole part has at most 16
  // digits and at most four zeros follow the point, else with a bare exponent.
  const Case cases[] = {
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1500.5, "1500.5"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-9, "-2.5e-9"},
      {1.23e-18, "1.23e-18"},
      {5e-324, "5e-324"},
      {9.999999999999999e20, "9.999999999999999e20"},
      {1e21, "1e21"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1234567890123456.7, "1234567890123456.8"},
      // Whole floats stay floats when read back, and negative zero keeps its sign.
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e20, "1e20"},
      {123456789012345680000.0, "1.2345678901234568e20"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact(Value(c.number)), c.text) << c.text;
    EXPECT_EQ(pretty(Record::array({c.number})), std::string("[\n  ") + c.text + "\n]") << c.text;
    auto back = parse(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_TRUE(back->is_number_float()) << c.text;
    EXPECT_EQ(back->get<double>(), c.number) << c.text;
    EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(c.number)) << c.text;
  }
  EXPECT_EQ(compact(Value::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})),
            "[null,null]");
}

TEST(JsonRoundTrip, PrettyTextParsesBackEqual) {
  Value value = *parse(R"({"b": [1, 2.5, -3, null, true], "a": {"nested": "x"}, "c": 18446744073709551615})");
  EXPECT_EQ(*parse(pretty(value)), value);
}

}  // namespace
}  // namespace quimbly::json
