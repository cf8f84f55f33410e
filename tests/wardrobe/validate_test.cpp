/*
 * Checks the rules wardrobe records must meet once they have been read from JSON: ids, dates,
 * schedules, paths, limits, strip pictures and preferences. Helpers build records from JSON text,
 * so the shape is settled before a validator sees it, and tables compare the outcome with the
 * exact error. Validators also tidy what they accept, for instance by trimming names, ordering
 * days and dropping empty variant lists, so several tests look at the returned record. The last
 * test covers removal, which edits its lists in place and reports the strip paths that went with
 * the outfit.
 */
#include "wardrobe/validate.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/image.h"

namespace quimbly::wardrobe {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// Builds a typed record from JSON text. The text in a test must therefore have the right shape,
// even where its content breaks a rule; a shape error is reported here and not by the validator
// under test.
template <class T>
T record(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error();
  auto out = json::read<T>(*value);
  EXPECT_TRUE(out) << text << ": " << out.error();
  return *out;
}

// Gives one string for a whole record, so a table can hold validated records and error texts in
// the same column.
template <class T>
std::string compact(const T& value) {
  return json::compact(to_json(value));
}

TEST(WardrobeValidateTest, IdFormWorksOnBytes) {
  // 32 bytes is the longest id allowed, so these two strings sit on either side of the limit.
  const std::string long_ok(32, 'a');
  const std::string too_long(33, 'a');
  for (std::string_view id : std::initializer_list<std::string_view>{"winter-2", "a_", "0", std::string_view(long_ok), "auto", "default"}) {
    EXPECT_TRUE(has_id_form(id)) << id;
  }
  // An id starts with a lowercase letter or a digit; `_` and `-` may only follow. The accented
  // letter is two bytes in UTF-8, neither of them in the allowed set.
  for (std::string_view id : std::initializer_list<std::string_view>{"", "Winter", "_a", "-a", "a b", "a.b", "caf\xc3\xa9", std::string_view(too_long)}) {
    EXPECT_FALSE(has_id_form(id)) << id;
  }
  // `auto` and `default` have the right form, as the first loop shows, but no outfit may take
  // them. Form and reserved words are thus separate checks.
  EXPECT_EQ(validate_outfit_id("auto").error(), "Pet wardrobe outfit id is invalid: auto");
  EXPECT_EQ(validate_outfit_id("default").error(), "Pet wardrobe outfit id is invalid: default");
  EXPECT_TRUE(validate_outfit_id("winter-2"));
}

TEST(WardrobeValidateTest, MonthDays) {
  // No year is given, so 02-29 passes while 02-30 does not. The form is five characters wide:
  // `+2-29` fits because the sign fills the place of the leading zero, but `2-29` is too short.
  for (std::string_view ok : {"02-29", "+2-29", "12-31", "01-01", "04-30"}) EXPECT_TRUE(parse_month_day(ok)) << ok;
  for (std::string_view bad : {"02-30", "04-31", "00-10", "13-01", "2-29", "02/29", "02-00", "-2-29", "02-+0", " 2-29"}) {
    EXPECT_FALSE(parse_month_day(bad)) << bad;
  }
}

TEST(WardrobeValidateTest, ScheduleRules) {
  // The transparent std::less<> lets the set be searched with a string_view without building a
  // std::string first.
  const std::set<std::string, std::less<>> outfits = {"winter"};
  struct Case {
    std::string_view rule;
    std::string_view expected;  // the validated rule, or the error
  };
  // Accepted rules come back in a normal form: `sat, sun, sat` becomes `sun, sat`, without repeats
  // and in week order from Sunday, and an `enabled` of true is dropped because it is the default.
  // A time range may pass midnight, as 22:00 to 06:00 does, but its ends must differ; a date range
  // may be a single day. `default` is accepted as a target without being in the set, `auto` is
  // not.
  const Case cases[] = {
      {R"({"outfit":"winter","when":{"time":{"from":"22:00","to":"06:00"}}})",
       R"({"outfit":"winter","when":{"time":{"from":"22:00","to":"06:00"}}})"},
      {R"({"outfit":"winter","when":{"days":["sat","sun","sat"]}})", R"({"outfit":"winter","when":{"days":["sun","sat"]}})"},
      {R"({"outfit":"default","when":{"dates":{"from":"12-24","to":"12-24"}},"enabled":true})",
       R"({"outfit":"default","when":{"dates":{"from":"12-24","to":"12-24"}}})"},
      {R"({"outfit":"winter","when":{"days":["mon"]},"enabled":false})",
       R"({"outfit":"winter","when":{"days":["mon"]},"enabled":false})"},
      {R"({"outfit":"auto","when":{"days":["mon"]}})", "Pet wardrobe schedule references an unknown outfit: auto"},
      {R"({"outfit":"summer","when":{"days":["mon"]}})", "Pet wardrobe schedule references an unknown outfit: summer"},
      {R"({"outfit":"winter","when":{}})", "Outfit schedule rule needs at least one condition"},
      {R"({"outfit":"winter","when":{"time":{"from":"08:00","to":"08:00"}}})",
       "Outfit schedule time must have different from/to values in HH:MM"},
      {R"({"outfit":"winter","when":{"time":{"from":"24:00","to":"08:00"}}})",
       "Outfit schedule time must have different from/to values in HH:MM"},
      {R"({"outfit":"winter","when":{"time":{"from":"12:60","to":"08:00"}}})",
       "Outfit schedule time must have different from/to values in HH:MM"},
      {R"({"outfit":"winter","when":{"time":{"from":"8:00","to":"09:00"}}})",
       "Outfit schedule time must have different from/to values in HH:MM"},
      {R"({"outfit":"winter","when":{"days":[]}})", "Outfit schedule days must be a non-empty list of sun..sat"},
      {R"({"outfit":"winter","when":{"days":["Sun"]}})", "Outfit schedule days must be a non-empty list of sun..sat"},
      {R"({"outfit":"winter","when":{"days":["sunday"]}})", "Outfit schedule days must be a non-empty list of sun..sat"},
      {R"({"outfit":"winter","when":{"dates":{"from":"02-30","to":"03-01"}}})",
       "Outfit schedule dates must have from/to values in MM-DD"},
      // The time is checked before the days.
      {R"({"outfit":"winter","when":{"days":[],"time":{"from":"1","to":"2"}}})",
       "Outfit schedule time must have different from/to values in HH:MM"},
  };
  for (const auto& c : cases) {
    auto checked = validate_schedule_rule(record<OutfitScheduleRule>(c.rule), outfits);
    // Takes the record or the error, whichever is there, so one expected string covers both
    // outcomes.
    EXPECT_EQ(checked ? compact(*checked) : checked.error(), c.expected) << c.rule;
  }
}

TEST(WardrobeValidateTest, Wardrobes) {
  // The path is built from the id because validation ties the two together. The spaces around the
  // name are there to be trimmed. Doubled braces are literal ones for fmt.
  auto outfit = [](std::string id) {
    return fmt::format(R"({{"id":"{0}","displayName":" {0} ","spritesheetPath":"outfits/{0}.png"}})", id);
  };
  // Ids run from o0 upward and never repeat, so the rows with 0, 16 and 17 outfits test the count
  // alone.
  auto wardrobe_of = [&](int count) {
    std::string outfits;
    for (int i = 0; i < count; ++i) outfits += (i ? "," : "") + outfit(fmt::format("o{}", i));
    return fmt::format(R"({{"outfits":[{}],"schedule":[]}})", outfits);
  };
  struct Case {
    std::string wardrobe;
    std::string expected_error;  // empty: passes
  };
  // Each failing row breaks one rule and keeps the rest of the wardrobe valid, so the message
  // points at that rule.
  const Case cases[] = {
      {wardrobe_of(16), ""},
      {wardrobe_of(0), "Pet wardrobe must list between 1 and 16 outfits"},
      {wardrobe_of(17), "Pet wardrobe must list between 1 and 16 outfits"},
      {fmt::format(R"({{"outfits":[{},{}]}})", outfit("a"), outfit("a")), "Pet wardrobe outfit id is duplicated: a"},
      {fmt::format(R"({{"outfits":[{}]}})", outfit("default")), "Pet wardrobe outfit id is invalid: default"},
      {R"({"outfits":[{"id":"rain","displayName":"   ","spritesheetPath":"outfits/rain.png"}]})",
       "Pet wardrobe outfit displayName is invalid: rain"},
      {R"({"outfits":[{"id":"rain","displayName":"Rain","spritesheetPath":"rain.png"}]})",
       "Pet wardrobe outfit spritesheetPath must be outfits/rain.webp or outfits/rain.png"},
      {R"({"outfits":[{"id":"rain","displayName":"Rain","spritesheetPath":"outfits/rain.webp","sleepStrip":"outfits/rain.png"}]})",
       "Pet wardrobe outfit sleepStrip must be outfits/rain-sleep.png or outfits/rain-sleep.webp"},
      {fmt::format(R"({{"outfits":[{}],"schedule":[{{"outfit":"b","when":{{"days":["mon"]}}}}]}})", outfit("a")),
       "Pet wardrobe schedule references an unknown outfit: b"},
  };
  for (const auto& c : cases) {
    auto checked = validate_wardrobe(record<PetWardrobe>(c.wardrobe));
    EXPECT_EQ(checked ? "" : checked.error(), c.expected_error) << c.wardrobe;
  }

  std::string rules;
  // 33 rules are one more than allowed. The std::string around the comma is needed because two C
  // strings cannot be joined with +.
  for (int i = 0; i < 33; ++i) rules += std::string(i ? "," : "") + R"({"outfit":"a","when":{"days":["mon"]}})";
  auto too_many = validate_wardrobe(record<PetWardrobe>(fmt::format(R"({{"outfits":[{}],"schedule":[{}]}})", outfit("a"), rules)));
  EXPECT_EQ(too_many.error(), "Pet wardrobe schedule must have at most 32 rules");

  // JSON turns the escapes into an ideographic space and a line break, so this shows that trimming
  // covers more than ASCII spaces. The sleep strip has its own file name, the id followed by
  // `-sleep`.
  auto trimmed = validate_wardrobe(record<PetWardrobe>(
      R"({"outfits":[{"id":"moon","displayName":"\u3000Moon\n","spritesheetPath":"outfits/moon.webp","sleepStrip":"outfits/moon-sleep.webp"}]})"));
  ASSERT_TRUE(trimmed) << trimmed.error();
  EXPECT_EQ(trimmed->outfits[0].displayName, "Moon");
  EXPECT_EQ(trimmed->outfits[0].sleepStrip, "outfits/moon-sleep.webp");
}

// Writes one activity as JSON with its path derived from the id. The object is left open until the
// end so that a variant list can be added; without one the key is left out, which is not the same
// as passing `[]`.
std::string activity(std::string_view id, std::string_view outfit, std::uint32_t frames, std::uint32_t fps,
                     std::string_view variants = "") {
  std::string text = fmt::format(
      R"({{"id":"{0}","displayName":"Act {0}","outfitId":"{1}","spritesheetPath":"activities/{0}.webp","frameCount":{2},"fps":{3})",
      id, outfit, frames, fps);
  if (!variants.empty()) text += fmt::format(R"(,"outfitVariants":{})", variants);
  return text + "}";
}

TEST(WardrobeValidateTest, Activities) {
  const std::vector<std::string> outfits = {"winter", "rain"};
  struct Case {
    std::string activities;
    std::string expected_error;
  };
  // The duration is frames divided by fps: 12 frames at 1 fps last 12000 ms and 12 at 12 fps last
  // 1000 ms, both still allowed, while 4 at 5 fps last 800 ms and are refused. Three frames at 1
  // fps would last long enough, so that row tests the frame count alone. An fps of 0 gets the fps
  // message, not a duration. `default` is fine as an activity id, though not as an outfit id. A
  // variant's file name adds its outfit, as in `wave.rain.png`.
  const Case cases[] = {
      {"[" + activity("wave", "default", 12, 1) + "]", ""},
      {"[" + activity("wave", "default", 24, 2) + "]", ""},
      {"[" + activity("default", "winter", 12, 12) + "]", ""},
      {"[" + activity("wave", "default", 13, 1) + "]", "Pet activity duration must be between 1000 and 12000 ms"},
      {"[" + activity("wave", "default", 4, 5) + "]", "Pet activity duration must be between 1000 and 12000 ms"},
      {"[" + activity("wave", "default", 32, 2) + "]", "Pet activity duration must be between 1000 and 12000 ms"},
      {"[" + activity("wave", "default", 3, 1) + "]", "Pet activity frameCount must be between 4 and 32"},
      {"[" + activity("wave", "default", 8, 0) + "]", "Pet activity fps must be between 1 and 12"},
      {"[" + activity("wave", "auto", 8, 4) + "]", "Pet activity 'wave' references an unknown outfit: auto"},
      {"[" + activity("Wave", "default", 8, 4) + "]", "Pet activity id is invalid: Wave"},
      {"[" + activity("wave", "default", 8, 4) + "," + activity("wave", "rain", 8, 4) + "]",
       "Pet activity id is duplicated: wave"},
      {R"([{"id":"wave","displayName":" ","outfitId":"default","spritesheetPath":"activities/wave.webp","frameCount":8,"fps":4}])",
       "Pet activity displayName must be 1..=40 chars: wave"},
      {R"([{"id":"wave","displayName":"Wave","outfitId":"default","spritesheetPath":"activities/wave.gif","frameCount":8,"fps":4}])",
       "Pet activity spritesheetPath must be activities/wave.webp or activities/wave.png"},
      {"[" + activity("wave", "winter", 8, 4, R"([{"outfitId":"winter","spritesheetPath":"activities/wave.winter.png","frameCount":8,"fps":4}])") + "]",
       "Pet activity 'wave' duplicates outfit: winter"},
      {"[" + activity("wave", "default", 8, 4, R"([{"outfitId":"rain","spritesheetPath":"activities/wave.png","frameCount":8,"fps":4}])") + "]",
       "Pet activity spritesheetPath must be activities/wave.rain.webp or activities/wave.rain.png"},
  };
  for (const auto& c : cases) {
    auto checked = validate_activities(record<std::vector<PetActivity>>(c.activities), outfits);
    EXPECT_EQ(checked ? "" : checked.error(), c.expected_error) << c.activities;
  }

  std::string seventeen = "[";
  // Ids a0 to a16 are all different, so the count is what fails and not a repeated id. The closing
  // bracket is added in the call below.
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + activity(fmt::format("a{}", i), "default", 8, 4);
  EXPECT_EQ(validate_activities(record<std::vector<PetActivity>>(seventeen + "]"), outfits).error(),
            "Pet activities must have at most 16 entries");

  auto empty_variants = validate_activities(record<std::vector<PetActivity>>("[" + activity("wave", "default", 8, 4, "[]") + "]"), outfits);
  ASSERT_TRUE(empty_variants) << empty_variants.error();
  // An empty variant list comes back as unset, so later code meets only one form of having no
  // variants.
  EXPECT_FALSE((*empty_variants)[0].outfitVariants.has_value());
  EXPECT_EQ((*empty_variants)[0].displayName, "Act wave");
}

TEST(WardrobeValidateTest, OutfitPackageActivityEntries) {
  // The name is padded so that the accepted entry at the end also shows trimming. Outfit and path
  // are free, because the rows below vary how they fit together.
  auto entry = [](std::string_view outfit, std::string_view path, std::string_view variants = "") {
    std::string text = fmt::format(
        R"({{"id":"wave","displayName":" Wave ","outfitId":"{}","spritesheetPath":"{}","frameCount":8,"fps":4)", outfit, path);
    if (!variants.empty()) text += fmt::format(R"(,"outfitVariants":{})", variants);
    return record<PetActivity>(text + "}");
  };
  // The entry's own outfit must be the one the package is for; here it is rain in a package for
  // winter.
  EXPECT_EQ(validate_outfit_activity_entry(entry("rain", "activities/wave.webp"), "winter", false).error(),
            "Outfit package activity 'wave' must target outfit 'winter'");
  // The entry itself targets winter, but one variant for another outfit is enough to refuse it.
  EXPECT_EQ(validate_outfit_activity_entry(
                entry("winter", "activities/wave.webp",
                      R"([{"outfitId":"rain","spritesheetPath":"activities/wave.rain.png","frameCount":8,"fps":4}])"),
                "winter", false)
                .error(),
            "Outfit package activity 'wave' must only target outfit 'winter'");
  // The last argument changes which path is right: with true the file name must contain the
  // outfit, `wave.winter.webp`, while the plain `wave.webp` is refused.
  EXPECT_EQ(validate_outfit_activity_entry(entry("winter", "activities/wave.webp"), "winter", true).error(),
            "Pet activity spritesheetPath must be activities/wave.winter.webp or activities/wave.winter.png");
  auto variant = validate_outfit_activity_entry(entry("winter", "activities/wave.winter.png", "[]"), "winter", true);
  ASSERT_TRUE(variant) << variant.error();
  // The written form shows both changes at once: the name has lost its spaces and the empty
  // variant list is gone.
  EXPECT_EQ(compact(*variant),
            R"({"id":"wave","displayName":"Wave","outfitId":"winter","spritesheetPath":"activities/wave.winter.png","frameCount":8,"fps":4})");
}

// Makes a real PNG of the given size, because the checks below look at the file's content.
std::string strip_png(std::uint32_t width, std::uint32_t height) {
  image::Picture picture = image::Picture::blank(width, height);
  return *image::encode_png(picture);
}

TEST(WardrobeValidateTest, StripFiles) {
  // A strip holds its frames side by side, each 192 wide and 208 high, so eight frames make 1536 x
  // 208.
  const std::string eight = strip_png(8 * 192, 208);
  auto ok = validate_activity_strip(eight, 8);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "png");  // by content, whatever the declared name

  // Zero bytes after the end of the picture bring the file up to the limit and do not disturb
  // decoding. One byte more, in the table below, is refused for its size.
  std::string padded = eight + std::string(MAX_STRIP_BYTES - eight.size(), '\0');
  EXPECT_TRUE(validate_activity_strip(padded, 8)) << "exactly the limit passes";
  struct Case {
    std::string bytes;
    std::uint32_t frames;
    std::string expected;
  };
  // The expected width follows the frame count: for 4 frames it is 4 * 192 = 768, so the same
  // 1536-wide file that passes with 8 frames fails. The rows with 3 and 33 frames lie just outside
  // the range of 4 to 32.
  const Case cases[] = {
      {"", 8, "Pet activity spritesheet size is invalid"},
      {padded + "x", 8, "Pet activity spritesheet size is invalid"},
      {eight, 3, "Pet activity frameCount is out of range"},
      {eight, 33, "Pet activity frameCount is out of range"},
      {"GIF89a....", 8, "Pet activity spritesheet must be PNG or WebP"},
      {eight, 4, "Pet activity strip must be 768 x 208, got 1536 x 208"},
      {strip_png(1536, 207), 8, "Pet activity strip must be 1536 x 208, got 1536 x 207"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_activity_strip(c.bytes, c.frames).error(), c.expected);

  // A damaged picture of the right size reports the decoder's text.
  std::string damaged = eight.substr(0, eight.size() - 40);
  EXPECT_THAT(validate_activity_strip(damaged, 8).error(), StartsWith("PNG: "));
}

TEST(WardrobeValidateTest, GazeAnchors) {
  // Both ends of the range count as inside, so the corners pass.
  for (auto [x, y] : {std::pair{0.0, 1.0}, std::pair{0.5, 0.5}, std::pair{1.0, 0.0}}) {
    EXPECT_TRUE(validate_gaze_anchor({x, y})) << x << "," << y;
  }
  const double nan = std::nan(""), inf = INFINITY;
  // NaN needs a row of its own because every ordered comparison with it is false; a test for `x <
  // 0 || x > 1` alone would let it through.
  for (auto [x, y] : {std::pair{1.0000001, 0.5}, std::pair{nan, 0.0}, std::pair{-0.1, 0.0}, std::pair{0.0, inf}}) {
    EXPECT_EQ(validate_gaze_anchor({x, y}).error(), "gazeAnchor must contain finite normalized x and y in [0, 1]");
  }
}

TEST(WardrobeValidateTest, ActivityPreferences) {
  const auto activities = record<std::vector<PetActivity>>(
      "[" + activity("wave", "default", 8, 4) + "," + activity("jump", "default", 8, 4) + "]");
  using Ids = std::optional<std::vector<std::string>>;
  // Repeats are dropped and the first place of each id is kept, so `wave, wave, jump` becomes
  // `wave, jump`.
  EXPECT_EQ(*validate_activity_preference(activities, Ids{{"wave", "wave", "jump"}}), (Ids{{"wave", "jump"}}));
  EXPECT_EQ(*validate_activity_preference(activities, Ids{std::vector<std::string>{}}), Ids{std::vector<std::string>{}});
  EXPECT_EQ(*validate_activity_preference(activities, std::nullopt), std::nullopt);
  EXPECT_EQ(validate_activity_preference(activities, Ids{{"wave", "sit"}}).error(), "Unknown pet activity: sit");
  // Without an activity list nothing can be chosen, so an id that exists elsewhere is unknown
  // here.
  EXPECT_EQ(validate_activity_preference(std::nullopt, Ids{{"wave"}}).error(), "Unknown pet activity: wave");
}

TEST(WardrobeValidateTest, WardrobePreferences) {
  const auto wardrobe = record<PetWardrobe>(R"({"outfits":[{"id":"winter","displayName":"W","spritesheetPath":"outfits/winter.png"}]})");
  struct Case {
    std::string_view preference;
    std::string_view expected;  // "none", the validated preference, or the error
  };
  // A blank outfit or `auto` counts as no choice, and with nothing else set the whole preference
  // becomes none. An empty schedule is a choice of its own and is kept. Names are trimmed before
  // the lookup, but their case stays: `Winter ` is reported as `Winter` and does not match
  // `winter`.
  const Case cases[] = {
      {R"({"outfit":"  auto "})", "none"},
      {R"({"outfit":""})", "none"},
      {R"({})", "none"},
      {R"({"outfit":"default"})", R"({"outfit":"default"})"},
      {R"({"outfit":" winter"})", R"({"outfit":"winter"})"},
      {R"({"schedule":[]})", R"({"schedule":[]})"},
      {R"({"outfit":"summer"})", "Unknown wardrobe outfit: summer"},
      {R"({"outfit":"Winter "})", "Unknown wardrobe outfit: Winter"},
      {R"({"schedule":[{"outfit":"winter","when":{}}]})", "Outfit schedule rule needs at least one condition"},
  };
  for (const auto& c : cases) {
    auto checked = validate_wardrobe_preference(wardrobe, record<PetWardrobePreference>(c.preference));
    // The result has two layers: first an error or a success, then, on success, a preference or
    // nothing. The success must be tested before the inner optional is read.
    std::string got = !checked ? checked.error() : *checked ? compact(**checked) : "none";
    EXPECT_EQ(got, c.expected) << c.preference;
  }
  std::string rules;
  // The limit of 32 rules is the same as for a wardrobe's own schedule, but the message is worded
  // differently.
  for (int i = 0; i < 33; ++i) rules += std::string(i ? "," : "") + R"({"outfit":"winter","when":{"days":["mon"]}})";
  EXPECT_EQ(validate_wardrobe_preference(wardrobe, record<PetWardrobePreference>(R"({"schedule":[)" + rules + "]}")).error(),
            "Outfit schedule must have at most 32 rules");
  EXPECT_EQ(*validate_wardrobe_preference(wardrobe, std::nullopt), std::nullopt);
}

TEST(WardrobeValidateTest, DeletingAnOutfitTakesItsStripsAlong) {
  // Three cases side by side: sit belongs to winter itself, wave has winter as its only variant,
  // and jump has a winter and a rain variant.
  auto activities = record<std::vector<PetActivity>>(
      "[" +
      activity("sit", "winter", 8, 4,
               R"([{"outfitId":"rain","spritesheetPath":"activities/sit.rain.png","frameCount":8,"fps":4}])") +
      "," +
      activity("wave", "default", 8, 4,
               R"([{"outfitId":"winter","spritesheetPath":"activities/wave.winter.png","frameCount":8,"fps":4}])") +
      "," +
      activity("jump", "default", 8, 4,
               R"([{"outfitId":"winter","spritesheetPath":"activities/jump.winter.png","frameCount":8,"fps":4},)"
               R"({"outfitId":"rain","spritesheetPath":"activities/jump.rain.png","frameCount":8,"fps":4}])") +
      "]");
  // Changes the list in place and returns the paths of the strips that lost their record, in list
  // order with an activity's own strip before its variants. Because sit goes as a whole, its rain
  // strip is in the result too.
  auto dropped = remove_outfit_activities(activities, "winter");
  EXPECT_THAT(dropped, ElementsAre("activities/sit.webp", "activities/sit.rain.png", "activities/wave.winter.png",
                                   "activities/jump.winter.png"));
  ASSERT_EQ(activities.size(), 2u);
  EXPECT_EQ(activities[0].id, "wave");
  // Its last variant is gone, so the field becomes unset and not an empty list, as validation does
  // too.
  EXPECT_FALSE(activities[0].outfitVariants.has_value());
  ASSERT_TRUE(activities[1].outfitVariants.has_value());
  EXPECT_EQ(activities[1].outfitVariants->size(), 1u);
  EXPECT_EQ(activities[1].outfitVariants->at(0).outfitId, "rain");

  // These rules have no condition and would not pass validation; removal looks only at the outfit,
  // so that does not matter here.
  auto schedule = record<std::vector<OutfitScheduleRule>>(
      R"([{"outfit":"winter","when":{}},{"outfit":"rain","when":{}},{"outfit":"winter","when":{}}])");
  remove_outfit_rules(schedule, "winter");
  ASSERT_EQ(schedule.size(), 1u);
  EXPECT_EQ(schedule[0].outfit, "rain");
  // The lookups return pointers into the caller's own list, not copies, so a later change to that
  // list can leave them dangling. Null means there is no match.
  EXPECT_EQ(find_rule(schedule, "rain"), &schedule[0]);
  EXPECT_EQ(find_rule(schedule, "winter"), nullptr);
  EXPECT_EQ(find_variant(activities[1], "rain"), &activities[1].outfitVariants->at(0));
  // Lists each strip an activity needs with its frame count, its own strip first and then the
  // variants. The winter variant is gone, so two are left.
  EXPECT_THAT(activity_strip_specs(activities[1]),
              ElementsAre(Pair("activities/jump.webp", 8u), Pair("activities/jump.rain.png", 8u)));
}

}  // namespace
}  // namespace quimbly::wardrobe
