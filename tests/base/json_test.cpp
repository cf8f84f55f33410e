#include "base/json.h"

#include <gtest/gtest.h>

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
