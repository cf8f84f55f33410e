/*
 * Checks how the text of a pet.json becomes a Pet: which texts parse accepts, which message a
 * refusal carries, and how the stored values differ from the written ones. Each test hands parse
 * literal texts, then looks at the error or at the returned record. Messages are compared as
 * English text, so the language in force is shared state, and the first test switches it only as
 * its last step.
 */
#include "library/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/package_fixtures.h"

namespace quimbly::library {
namespace {

class ParseTest : public testing::EnglishTest {};

TEST_F(ParseTest, MissingKeysTakeTheirDefaults) {
  for (std::string_view text : {"{}", "null", " { } "}) {
    auto pet = parse(text);
    ASSERT_TRUE(pet) << text << ": " << pet.error();
    // The whole record is compared as text, so a new field, a changed default or another key order
    // shows up here.
    EXPECT_EQ(json::compact(to_json(*pet)),
              R"({"id":"imported-pet","displayName":"New companion","description":"","spriteVersionNumber":1,)"
              R"("spritesheetPath":"spritesheet.webp","revision":"","behavior":null,"fingerprint":""})")
        << text;
  }
  // The default name is the current language's.
  locale::set("zh");
  // The same {} now gives another name, so the default is looked up at each call and not kept from
  // the loop above.
  EXPECT_EQ(parse("{}")->displayName, locale::t_in("zh", "host.newPetName"));
}

TEST_F(ParseTest, ChecksRunInOrderAndNameTheFirstFailure) {
  const std::string id80(80, 'a');
  const std::string id81(81, 'a');
  struct Case {
    std::string text;
    std::string expected;  // empty: accepted
  };
  // An absent key takes its default, so a row that sets only the version still has a valid id and
  // name. Whether null is accepted depends on the key: displayName refuses it, behavior takes it.
  // The path strips/../../sleep.png starts inside the package, but goes down one folder and up
  // two, so it ends one level above.
  const Case cases[] = {
      {"not json", "pet.json isn't valid JSON"},
      {R"({"id":"a",})", "pet.json isn't valid JSON"},
      {R"({"spriteVersionNumber":"2"})", "The pet description is malformed: invalid type: string \"2\", expected u8"},
      {R"({"displayName":null})", "The pet description is malformed: invalid type: null, expected a string"},
      {R"([1,2])", "The pet description is malformed: invalid type: sequence, expected struct Pet"},
      {R"("pet")", "The pet description is malformed: invalid type: string \"pet\", expected struct Pet"},
      {R"({"id":""})", "Invalid pet ID or name"},
      {R"({"id":")" + id81 + R"("})", "Invalid pet ID or name"},
      {R"({"id":")" + id80 + R"("})", ""},
      {R"({"id":"my pet"})", "Invalid pet ID or name"},
      {R"({"id":"caf\u00e9"})", "Invalid pet ID or name"},
      {R"({"displayName":" \t\u3000 "})", "Invalid pet ID or name"},
      // The id and name come before the paths.
      {R"({"id":"a.b","spritesheetPath":"../x.png"})", "Invalid pet ID or name"},
      {R"({"spritesheetPath":"/etc/x.png"})", "Asset paths must be inside the pet package"},
      {R"({"sleepStrip":"strips/../../sleep.png"})", "Asset paths must be inside the pet package"},
      {R"({"spriteVersionNumber":3})", "Only v1 and v2 pet packages are supported"},
      {R"({"spriteVersionNumber":0})", "Only v1 and v2 pet packages are supported"},
      {R"({"behavior":[1]})", "behavior must be a settings object"},
      {R"({"behavior":"calm"})", "behavior must be a settings object"},
      {R"({"behavior":null})", ""},
      {R"({"behavior":{"gaze":false}})", ""},
      {R"({"gazeAnchor":{"x":0.5,"y":1.5}})", "gazeAnchor must contain finite normalized x and y in [0, 1]"},
      {R"({"wardrobe":{"outfits":[]}})", "Pet wardrobe must list between 1 and 16 outfits"},
      // Activities are checked against the wardrobe's outfits.
      {R"({"activities":[{"id":"wave","displayName":"Wave","outfitId":"moon","spritesheetPath":"activities/wave.png","frameCount":8,"fps":8}]})",
       "Pet activity 'wave' references an unknown outfit: moon"},
      {R"({"wardrobe":{"outfits":[{"id":"moon","displayName":"Moon","spritesheetPath":"outfits/moon.png"}]},)"
       R"("activities":[{"id":"wave","displayName":"Wave","outfitId":"moon","spritesheetPath":"activities/wave.png","frameCount":8,"fps":8}]})",
       ""},
  };
  for (const auto& c : cases) {
    auto pet = parse(c.text);
    // An accepted text is turned into an empty string, so one comparison serves both outcomes and
    // a wrong refusal prints its message.
    EXPECT_EQ(pet ? "" : pet.error(), c.expected) << c.text;
  }
}

TEST_F(ParseTest, KeepsCheckedCopies) {
  // 41 characters, several bytes each: cut to the first 40 characters, after trimming.
  std::string long_name;
  for (int i = 0; i < 41; ++i) long_name += "\xe7\x8c\xab";  // 猫
  auto pet = parse(fmt::format(
      R"({{"id":"cat","displayName":"  {}  ","spriteVersionNumber":2,"spritesheetPath":"sheet.webp",)"
      R"("wardrobe":{{"outfits":[{{"id":"moon","displayName":" Moon ","spritesheetPath":"outfits/moon.png"}}],)"
      R"("schedule":[{{"outfit":"moon","when":{{"days":["sat","sun"]}},"enabled":true}}]}},"activities":[]}})",
      long_name));
  ASSERT_TRUE(pet) << pet.error();
  // Each of these characters takes 3 bytes, so 40 of them are the first 120 of 123 bytes. The two
  // leading spaces have to go first: cutting before trimming would leave 38 characters.
  EXPECT_EQ(pet->displayName, long_name.substr(0, 40 * 3));
  EXPECT_EQ(pet->wardrobe->outfits[0].displayName, "Moon");
  // The days come back in week order starting from Sunday, and a rule that is enabled is written
  // without the enabled key.
  EXPECT_EQ(json::compact(to_json(pet->wardrobe->schedule[0])), R"({"outfit":"moon","when":{"days":["sun","sat"]}})");
  EXPECT_FALSE(pet->activities.has_value());  // an empty list becomes absent

  auto spaced = parse(R"({"displayName":"  Tiny Cat \n"})");
  EXPECT_EQ(spaced->displayName, "Tiny Cat");
}

TEST_F(ParseTest, DeepNestingWithinTheSizeLimitIsRefusedWithoutHarm) {
  // 128 KiB of brackets: 65,000 levels, deeper than any recursive reader's stack would survive. The
  // reader stops at its nesting limit while parsing, so the text is refused as JSON it cannot read.
  const std::string deep = R"({"behavior":)" + std::string(65000, '[') + std::string(65000, ']') + "}";
  // The brackets balance, so only the depth is at fault: 130,000 brackets and 13 other characters
  // make 130,013 bytes, under the 131,072 of 128 KiB.
  EXPECT_EQ(parse(deep), fail("pet.json isn't valid JSON"));
}

TEST_F(ParseTest, ARepeatedKeyKeepsItsLastValue) {
  auto pet = parse(R"({"id":"first","id":"second"})");
  ASSERT_TRUE(pet) << pet.error();
  EXPECT_EQ(pet->id, "second");
}

}  // namespace
}  // namespace quimbly::library
