#include "base/json.h"

#include <gtest/gtest.h>

namespace quimbly::json {
namespace {

TEST(JsonParse, RefusesDuplicateKeysAtAnyDepth) {
  EXPECT_EQ(parse(R"({"a": 1, "a": 2})").error(), "duplicate field `a`");
  EXPECT_EQ(parse(R"({"outer": {"x": 1, "y": {"x": 2}, "x": 3}})").error(), "duplicate field `x`");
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

TEST(JsonRead, TellsWholeNumbersFromFractionsAndChecksRanges) {
  struct Case {
    const char* text;
    bool ok_i64, ok_u32, ok_u64;
  };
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
    auto value = *parse(c.text);
    EXPECT_EQ(read<std::int64_t>(value).has_value(), c.ok_i64) << c.text;
    EXPECT_EQ(read<std::uint32_t>(value).has_value(), c.ok_u32) << c.text;
    EXPECT_EQ(read<std::uint64_t>(value).has_value(), c.ok_u64) << c.text;
  }
  EXPECT_EQ(read<std::uint32_t>(*parse("-1")).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read<std::int64_t>(*parse("1.5")).error(), "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(read<bool>(*parse("\"yes\"")).error(), "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(read<std::string>(Value()).error(), "invalid type: null, expected a string");
  EXPECT_DOUBLE_EQ(*read<double>(*parse("3")), 3.0);
  // Values built in memory hold signed numbers whatever their sign.
  EXPECT_EQ(*read<std::uint32_t>(Value(300)), 300u);
  EXPECT_EQ(*read<std::uint64_t>(*parse("-0")), 0u);
  EXPECT_EQ(read<std::uint32_t>(Value(std::int64_t{1} << 40)).error(), "invalid value: integer `1099511627776`, expected u32");
}

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::optional<std::string> label;

  static Result<Point> from_json(const Value& value) {
    auto fields = QUIMBLY_TRY(Fields::of(value, "struct Point"));
    Point p;
    p.x = QUIMBLY_TRY(fields.get<std::int32_t>("x"));
    p.y = QUIMBLY_TRY(fields.get_or<std::int32_t>("y", 0));
    p.label = QUIMBLY_TRY(fields.maybe<std::string>("label"));
    return p;
  }
};

TEST(JsonFields, NamesMissingFieldsAndReadsOptionalOnes) {
  EXPECT_EQ(read_text<Point>(R"({"y": 2})").error(), "missing field `x`");
  EXPECT_EQ(read_text<Point>(R"({"x": 1, "x": 2})").error(), "duplicate field `x`");
  EXPECT_EQ(read_text<Point>("[1, 2]").error(), "invalid type: sequence, expected struct Point");
  EXPECT_EQ(read_text<Point>(R"({"x": 1, "y": null})").error(), "invalid type: null, expected i32");
  auto p = read_text<Point>(R"({"x": 1, "label": null, "extra": true})");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->x, 1);
  EXPECT_EQ(p->y, 0);
  EXPECT_FALSE(p->label.has_value());
  auto list = read_text<std::vector<Point>>(R"([{"x": 1}, {"x": "2"}])");
  EXPECT_EQ(list.error(), "invalid type: string \"2\", expected i32");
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

TEST(JsonWrite, NonAsciiIsWrittenAsIsAndInvalidUtf8NeverCrashes) {
  Value value = {{"name", "小猫"}, {"quote", "a\"b\\c\n"}};
  EXPECT_EQ(compact(value), "{\"name\":\"小猫\",\"quote\":\"a\\\"b\\\\c\\n\"}");
  Value broken = std::string("ok\xFF\xC3");
  EXPECT_EQ(compact(broken), "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonRoundTrip, PrettyTextParsesBackEqual) {
  Value value = *parse(R"({"b": [1, 2.5, -3, null, true], "a": {"nested": "x"}, "c": 18446744073709551615})");
  EXPECT_EQ(*parse(pretty(value)), value);
}

}  // namespace
}  // namespace quimbly::json
