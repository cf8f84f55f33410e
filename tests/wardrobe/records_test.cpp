/*
 * Checks that wardrobe records are read from JSON and written back in a fixed key order, with
 * exact error text. Two tables hold good and bad inputs, and their rows run along two paths:
 * straight from text, where errors carry a line and column, and from an already parsed value,
 * where they do not. Malformed text takes only the first path. Function pointers bound to a record
 * type let one table mix types. The later tests cover overlong arrays, nested optionals, defaults,
 * file layout, round trips, non-finite numbers and input that is cut short.
 */
#include "wardrobe/records.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quimbly::wardrobe {
namespace {

// Reads `text` as T and gives its compact form, or the error text.
using ReadWrite = std::string (*)(std::string_view text);
using ReadValue = std::string (*)(const json::Value& value);

// Reads the record directly from text, so a failure carries the place where the reader stopped.
// Each instance has the plain ReadWrite signature, which lets its address go into a Kind.
template <class T>
std::string through_text(std::string_view text) {
  auto record = json::read_text<T>(text);
  if (!record) return "error: " + record.error();
  return json::compact(to_json(*record));
}

// Starts from a value that is already parsed, so no position is left and the error holds only the
// cause. The writing step is the same as in through_text, which lets both paths share one expected
// string.
template <class T>
std::string through_value(const json::Value& value) {
  auto record = T::from_json(value);
  if (!record) return "error: " + record.error();
  return json::compact(to_json(*record));
}

// Pairs the two readers of one record type behind plain function pointers, so a table row can
// carry a record type as data. The name only labels failures.
struct Kind {
  const char* name;
  ReadWrite text;
  ReadValue value;
};

// Taking the two addresses instantiates both helpers for T, so T needs a static from_json, a
// to_json overload and support in json::read_text.
template <class T>
constexpr Kind kind(const char* name) {
  return {name, &through_text<T>, &through_value<T>};
}

// These stay above the tables, whose rows copy them.
const Kind kTime = kind<OutfitTimeRange>("OutfitTimeRange");
const Kind kWhen = kind<OutfitScheduleWhen>("OutfitScheduleWhen");
const Kind kRule = kind<OutfitScheduleRule>("OutfitScheduleRule");
const Kind kOutfit = kind<PetOutfit>("PetOutfit");
const Kind kWardrobe = kind<PetWardrobe>("PetWardrobe");
const Kind kGaze = kind<GazeAnchor>("GazeAnchor");
const Kind kAnimation = kind<PetActivityAnimation>("PetActivityAnimation");
const Kind kActivity = kind<PetActivity>("PetActivity");
const Kind kPreference = kind<PetWardrobePreference>("PetWardrobePreference");

// `text` may use one of several accepted spellings, while `written` is the one form the writer
// gives, so the two often differ.
struct Good {
  Kind kind;
  const char* text;
  const char* written;  // compact form written back
};

// Records come as objects with keys in free order or as arrays in field order. In array form
// trailing optional fields may be left off, and null stands for an unset one: `[null, ["sat",
// "sun"]]` sets only the second field and is written as `{"days":["sat","sun"]}`. Unknown keys are
// dropped. An unset optional is not written, but an empty list that was given is, and a wardrobe
// without a schedule gets an empty one.
const Good kGood[] = {
    {kWardrobe, R"({"outfits": []})", R"({"outfits":[],"schedule":[]})"},
    {kWardrobe, R"({"schedule": [], "outfits": [{"id": "a", "displayName": "月牙睡衣", "spritesheetPath": "outfits/a.webp"}]})",
     R"({"outfits":[{"id":"a","displayName":"月牙睡衣","spritesheetPath":"outfits/a.webp"}],"schedule":[]})"},
    {kRule, R"({"outfit": "a", "when": {}})", R"({"outfit":"a","when":{}})"},
    {kRule, R"({"outfit": "a", "when": {}, "enabled": null})", R"({"outfit":"a","when":{}})"},
    {kRule, R"({"enabled": false, "when": {"days": ["mon"]}, "outfit": "a"})",
     R"({"outfit":"a","when":{"days":["mon"]},"enabled":false})"},
    {kRule, R"(["a", [], true])", R"({"outfit":"a","when":{},"enabled":true})"},
    {kWhen, R"({"days": [], "note": {"anything": [1, null]}})", R"({"days":[]})"},
    {kWhen, R"({"dates": {"from": "12-24", "to": "12-26"}, "time": ["08:00", "09:30"]})",
     R"({"time":{"from":"08:00","to":"09:30"},"dates":{"from":"12-24","to":"12-26"}})"},
    {kWhen, R"([null, ["sat", "sun"]])", R"({"days":["sat","sun"]})"},
    {kWhen, R"([])", R"({})"},
    {kOutfit, R"({"id": "a", "displayName": "A", "spritesheetPath": "outfits/a.png", "sleepStrip": null})",
     R"({"id":"a","displayName":"A","spritesheetPath":"outfits/a.png"})"},
    {kOutfit, R"(["a", "A", "outfits/a.png", "outfits/a-sleep.png"])",
     R"({"id":"a","displayName":"A","spritesheetPath":"outfits/a.png","sleepStrip":"outfits/a-sleep.png"})"},
    {kGaze, R"([0.5, 0.25])", R"({"x":0.5,"y":0.25})"},
    {kGaze, R"({"x": 1, "y": 0})", R"({"x":1.0,"y":0.0})"},
    {kGaze, R"({"x": 1e-1, "y": -0.0, "z": "ignored"})", R"({"x":0.1,"y":-0.0})"},
    {kAnimation, R"(["b", "activities/w.b.png", 8, 4])",
     R"({"outfitId":"b","spritesheetPath":"activities/w.b.png","frameCount":8,"fps":4})"},
    {kActivity,
     R"({"id": "w", "displayName": "Wave", "outfitId": "a", "spritesheetPath": "activities/w.png", "frameCount": 8, "fps": 4})",
     R"({"id":"w","displayName":"Wave","outfitId":"a","spritesheetPath":"activities/w.png","frameCount":8,"fps":4})"},
    {kActivity,
     R"({"id": "w", "displayName": "Wave", "outfitId": "a", "spritesheetPath": "activities/w.png", "frameCount": 4294967295, "fps": 0, "outfitVariants": []})",
     R"({"id":"w","displayName":"Wave","outfitId":"a","spritesheetPath":"activities/w.png","frameCount":4294967295,"fps":0,"outfitVariants":[]})"},
    {kPreference, R"({})", R"({})"},
    {kPreference, R"([])", R"({})"},
    {kPreference, R"({"outfit": "moon", "schedule": null})", R"({"outfit":"moon"})"},
    {kPreference, R"({"schedule": []})", R"({"schedule":[]})"},
    {kPreference, R"([null, [["a", {"time": {"from": "22:00", "to": "06:00"}}]]])",
     R"({"schedule":[{"outfit":"a","when":{"time":{"from":"22:00","to":"06:00"}}}]})"},
};

TEST(WardrobeRecords, ReadAndWriteBackInFieldOrder) {
  for (const Good& c : kGood) {
    // Comparing whole strings pins the key order as well as the values.
    EXPECT_EQ(c.kind.text(c.text), c.written) << c.kind.name << " " << c.text;
  }
}

TEST(WardrobeRecords, ReadTheSameFromAParsedValue) {
  for (const Good& c : kGood) {
    auto value = json::parse(c.text);
    // Ends the test when a row is not valid JSON, because the next line reads the parsed value.
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(c.kind.value(*value), c.written) << c.kind.name << " " << c.text;
  }
}

// `error` is the full message of the text path. The value path expects the same words without the
// position, so one string serves both tests.
struct Bad {
  Kind kind;
  const char* text;
  const char* error;  // as read from text, with the place the reader stopped
};

// A wrong scalar is reported at its last character: in `["a", "p", 8.0, 4]` the number fills
// columns 12 to 14, so the error says 14. A wrong map is reported at its opening brace, column 13
// in `{"outfits": {}}`, and an array that is too short at its closing bracket. 4294967296 is 2^32,
// one more than 32 bits can hold.
const Bad kBad[] = {
    // Missing keys: the first missing one in field order is named, at the closing brace.
    {kWardrobe, R"({})", "missing field `outfits` at line 1 column 2"},
    {kWardrobe, R"({"schedule": []})", "missing field `outfits` at line 1 column 16"},
    {kRule, R"({"outfit": "a"})", "missing field `when` at line 1 column 15"},
    {kOutfit, R"({"sleepStrip": "s"})", "missing field `id` at line 1 column 19"},
    {kActivity, R"({"id": "w", "displayName": "W", "outfitId": "a", "frameCount": 8, "fps": 4})",
     "missing field `spritesheetPath` at line 1 column 75"},
    // Null where a value is required, also for the lists that default to empty.
    {kWardrobe, R"({"outfits": [], "schedule": null})",
     "invalid type: null, expected a sequence at line 1 column 32"},
    {kRule, R"({"outfit": null, "when": {}})", "invalid type: null, expected a string at line 1 column 15"},
    {kGaze, R"({"x": null, "y": 0})", "invalid type: null, expected f64 at line 1 column 10"},
    // Whole numbers: no fraction, no exponent, no sign, at most 32 bits.
    {kAnimation, R"(["a", "p", 8.0, 4])", "invalid type: floating point `8.0`, expected u32 at line 1 column 14"},
    {kAnimation, R"(["a", "p", 8e0, 4])", "invalid type: floating point `8.0`, expected u32 at line 1 column 14"},
    {kAnimation, R"(["a", "p", -1, 4])", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
    {kAnimation, R"(["a", "p", 8, 4294967296])",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
    {kAnimation, R"(["a", "p", "8", 4])", "invalid type: string \"8\", expected u32 at line 1 column 14"},
    // Kinds.
    {kGaze, R"("0.5,0.5")", "invalid type: string \"0.5,0.5\", expected struct GazeAnchor at line 1 column 9"},
    {kGaze, R"({"x": "0", "y": 0})", "invalid type: string \"0\", expected f64 at line 1 column 9"},
    {kWhen, R"({"time": ["08:00"]})",
     "invalid length 1, expected struct OutfitTimeRange with 2 elements at line 1 column 18"},
    {kWhen, R"({"days": "mon"})", "invalid type: string \"mon\", expected a sequence at line 1 column 14"},
    {kWhen, R"({"days": [1]})", "invalid type: integer `1`, expected a string at line 1 column 11"},
    {kRule, R"({"outfit": "a", "when": true})",
     "invalid type: boolean `true`, expected struct OutfitScheduleWhen at line 1 column 28"},
    {kRule, R"({"outfit": "a", "when": {}, "enabled": "yes"})",
     "invalid type: string \"yes\", expected a boolean at line 1 column 44"},
    {kPreference, R"(5)", "invalid type: integer `5`, expected struct PetWardrobePreference at line 1 column 1"},
    {kWardrobe, R"({"outfits": {}})", "invalid type: map, expected a sequence at line 1 column 13"},
    // Array form: too few leading required values.
    {kGaze, R"([0.5])", "invalid length 1, expected struct GazeAnchor with 2 elements at line 1 column 5"},
    {kOutfit, R"(["a", "A"])", "invalid length 2, expected struct PetOutfit with 4 elements at line 1 column 10"},
    {kActivity, R"([])", "invalid length 0, expected struct PetActivity with 7 elements at line 1 column 2"},
    // Keys.
    {kOutfit, R"({"id": "a", "displayName": "A", "id": "b", "spritesheetPath": "p"})",
     "duplicate field `id` at line 1 column 36"},
    // Errors deep inside report where they are.
    {kWardrobe, "{\n  \"outfits\": [\n    {\"id\": \"a\", \"displayName\": \"A\", \"spritesheetPath\": 7}\n  ]\n}",
     "invalid type: integer `7`, expected a string at line 3 column 56"},
    {kWardrobe, "{\n  \"outfits\": [],\n  \"schedule\": [{\"outfit\": \"a\"}]\n}",
     "missing field `when` at line 3 column 30"},
    // Malformed JSON.
    {kGaze, R"([0.5, 0.25,])", "trailing comma at line 1 column 12"},
    {kGaze, R"({"x": 0, "y": 0} x)", "trailing characters at line 1 column 18"},
    {kGaze, R"({"x": 0, "y": )", "EOF while parsing a value at line 1 column 14"},
    {kGaze, R"({"x": 0 "y": 0})", "expected `,` or `}` at line 1 column 9"},
    {kGaze, R"({"x": 01, "y": 0})", "invalid number at line 1 column 8"},
};

TEST(WardrobeRecords, RefuseBadInputNamingWhereTheReaderStopped) {
  for (const Bad& c : kBad) {
    EXPECT_EQ(c.kind.text(c.text), std::string("error: ") + c.error) << c.kind.name << " " << c.text;
  }
}

TEST(WardrobeRecords, RefuseTheSameFromAParsedValueWithoutPosition) {
  for (const Bad& c : kBad) {
    auto value = json::parse(c.text);
    if (!value) continue;  // malformed text never becomes a value
    std::string expected = c.error;
    expected.erase(expected.rfind(" at line "));
    EXPECT_EQ(c.kind.value(*value), "error: " + expected) << c.kind.name << " " << c.text;
  }
}

TEST(WardrobeRecords, OverlongArrayFormIsRefusedOnBothPaths) {
  // The text reader takes its two fields and then stops at the third element, the 1 in column 13.
  EXPECT_EQ(through_text<GazeAnchor>("[0.5, 0.25, 1]"), "error: trailing characters at line 1 column 13");
  // A parsed array knows its length, so this path can name the count, 3, instead of a place.
  EXPECT_EQ(through_value<GazeAnchor>(*json::parse("[0.5, 0.25, 1]")),
            "error: invalid length 3, expected fewer elements in array");
  // Both fields are optional and accept null, so only the third element is wrong; it begins in
  // column 14.
  EXPECT_EQ(through_text<PetWardrobePreference>("[null, null, null]"),
            "error: trailing characters at line 1 column 14");
  // Values are read before the length is judged, so a bad value is reported first.
  EXPECT_EQ(through_text<GazeAnchor>(R"(["a", 0.25, 1])"),
            "error: invalid type: string \"a\", expected f64 at line 1 column 4");
}

TEST(WardrobeRecords, PreferenceAsCommandArgument) {
  using Argument = std::optional<PetWardrobePreference>;
  // Null is a successful read of an empty optional. The outer result says whether reading worked
  // and the inner one whether a preference was given, so the two are checked separately, the outer
  // first.
  auto none = json::read<Argument>(json::Value(nullptr));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  auto given = json::read<Argument>(*json::parse(R"({"outfit": "moon"})"));
  ASSERT_TRUE(given.has_value()) << given.error();
  ASSERT_TRUE(given->has_value());
  EXPECT_EQ((*given)->outfit, "moon");
  // A left-out schedule stays unset, which differs from an empty list: the `{"schedule": []}` row
  // in kGood is written back with its list.
  EXPECT_FALSE((*given)->schedule.has_value());

  // The message names the record type inside the optional; the optional itself does not show.
  EXPECT_EQ(json::read<Argument>(json::Value("moon")).error(),
            "invalid type: string \"moon\", expected struct PetWardrobePreference");
  EXPECT_EQ(json::read<Argument>(json::Value(true)).error(),
            "invalid type: boolean `true`, expected struct PetWardrobePreference");
}

TEST(WardrobeRecords, OutfitPackageManifestTakesItsDefaults) {
  // An outfit in a package needs only its id here, whereas PetOutfit refuses `["a", "A"]` because
  // the path is not there.
  auto manifest = json::read_text<OutfitPackageManifest>(R"({"petId": "pimsy", "outfit": {"id": "x"}})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->petId, "pimsy");
  EXPECT_EQ(manifest->outfit, (OutfitPackageOutfit{"x", std::nullopt, std::nullopt, std::nullopt}));
  // A left-out list reads as empty, but the explicit null further down is refused.
  EXPECT_TRUE(manifest->activities.empty());
  EXPECT_FALSE(manifest->scheduleRule.has_value());

  // Object and array forms mix freely. The activity is an array of six values, with the seventh,
  // the optional outfitVariants, left off.
  auto full = json::read_text<OutfitPackageManifest>(R"({
    "petId": "pimsy",
    "outfit": {"id": "x", "displayName": "X", "spritesheetPath": "outfits/x.webp", "sleepStrip": null},
    "activities": [["w", "Wave", "x", "activities/w.png", 8, 4]],
    "scheduleRule": {"outfit": "x", "when": {"days": ["sat"]}}
  })");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->outfit.displayName, "X");
  EXPECT_FALSE(full->outfit.sleepStrip.has_value());
  ASSERT_EQ(full->activities.size(), 1u);
  EXPECT_EQ(full->activities[0].frameCount, 8u);
  ASSERT_TRUE(full->scheduleRule.has_value());
  EXPECT_EQ(full->scheduleRule->when.days, std::vector<std::string>{"sat"});

  EXPECT_EQ(json::read_text<OutfitPackageManifest>(R"({"petId": "p", "outfit": {"id": "x"}, "activities": null})")
                .error(),
            "invalid type: null, expected a sequence at line 1 column 56");
  // The column tells which object was incomplete: 27 is the closing brace of the inner outfit, and
  // 23 in the next check is that of the manifest.
  EXPECT_EQ(json::read_text<OutfitPackageManifest>(R"({"petId": "p", "outfit": {}})").error(),
            "missing field `id` at line 1 column 27");
  EXPECT_EQ(json::read_text<OutfitPackageManifest>(R"({"outfit": {"id": "x"}})").error(),
            "missing field `petId` at line 1 column 23");
}

TEST(WardrobeRecords, PrettyFormForFiles) {
  PetWardrobe wardrobe;
  wardrobe.outfits.push_back({"moon-pajamas", "月牙睡衣", "outfits/moon-pajamas.webp", std::nullopt});
  // The conditions are listed as time, days, dates. `enabled` is set to false and so gets written;
  // an unset one would leave no key.
  OutfitScheduleRule rule{"moon-pajamas", {OutfitTimeRange{"22:00", "06:00"}, std::nullopt, std::nullopt}, false};
  wardrobe.schedule.push_back(rule);
  // The layout uses two spaces per level, keeps text outside ASCII unescaped and puts no line
  // break after the last brace.
  EXPECT_EQ(json::pretty(to_json(wardrobe)),
            "{\n"
            "  \"outfits\": [\n"
            "    {\n"
            "      \"id\": \"moon-pajamas\",\n"
            "      \"displayName\": \"月牙睡衣\",\n"
            "      \"spritesheetPath\": \"outfits/moon-pajamas.webp\"\n"
            "    }\n"
            "  ],\n"
            "  \"schedule\": [\n"
            "    {\n"
            "      \"outfit\": \"moon-pajamas\",\n"
            "      \"when\": {\n"
            "        \"time\": {\n"
            "          \"from\": \"22:00\",\n"
            "          \"to\": \"06:00\"\n"
            "        }\n"
            "      },\n"
            "      \"enabled\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  // An empty list stays on one line as `[]`. A wardrobe writes both of its lists even when they
  // are empty, while an empty preference has no key to write.
  EXPECT_EQ(json::pretty(to_json(PetWardrobe{})), "{\n  \"outfits\": [],\n  \"schedule\": []\n}");
  EXPECT_EQ(json::pretty(to_json(PetWardrobePreference{})), "{}");
}

TEST(WardrobeRecords, WrittenRecordsReadBackEqual) {
  PetActivity activity{"wave", "Wave", "moon", "activities/wave.webp", 8, 4,
                       std::vector<PetActivityAnimation>{{"sun", "activities/wave.sun.png", 12, 6}}};
  // This record goes through the pretty form and the anchor below through the compact one, so both
  // layouts are read back.
  EXPECT_EQ(json::read_text<PetActivity>(json::pretty(to_json(activity))), activity);
  // Both sums need many digits: 0.1 + 0.2 gives 0.30000000000000004, not the double nearest to
  // 0.3. A writer that rounded to fewer digits would read back as a different number and fail the
  // equality.
  GazeAnchor anchor{0.1 + 0.2, 1.0 / 3.0};
  EXPECT_EQ(json::read_text<GazeAnchor>(json::compact(to_json(anchor))), anchor);
}

TEST(WardrobeRecords, NonFiniteFloatsAreWrittenAsNull) {
  // JSON has no notation for infinity or NaN. The null goes one way only: reading refuses a null
  // coordinate, so such an anchor does not survive a round trip.
  GazeAnchor anchor{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(json::compact(to_json(anchor)), R"({"x":null,"y":null})");
}

// A file cut short anywhere must fail cleanly, never read as a smaller record.
TEST(WardrobeRecords, EveryTruncationOfAManifestFails) {
  const std::string text = R"({"petId": "pimsy", "outfit": {"id": "x", "sleepStrip": "outfits/x-sleep.png"},
    "activities": [{"id": "w", "displayName": "Wave \u00e9", "outfitId": "x", "spritesheetPath": "activities/w.png",
    "frameCount": 8, "fps": 4, "outfitVariants": [["y", "activities/w.y.png", 8, 4]]}],
    "scheduleRule": ["x", {"dates": ["12-24", "12-26"]}, false]})";
  // The full text has to read first; otherwise the failures in the loop would say nothing about
  // cutting.
  ASSERT_TRUE(json::read_text<OutfitPackageManifest>(text).has_value());
  // Runs from the empty prefix up to one character short of the whole text.
  for (std::size_t length = 0; length < text.size(); ++length) {
    auto cut = json::read_text<OutfitPackageManifest>(std::string_view(text).substr(0, length));
    ASSERT_FALSE(cut.has_value()) << length;
    // The error must also carry a position, not just be an error.
    EXPECT_NE(cut.error().find(" at line "), std::string::npos) << cut.error();
  }
}

}  // namespace
}  // namespace quimbly::wardrobe
