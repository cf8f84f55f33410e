/*
 * Checks how the teaching records are read from JSON text and written back, down to the exact
 * bytes. Most tests go through round_trip, which reads a text, writes it compactly and prettily,
 * reads both again and returns the compact form for comparison with a literal. Faults go through
 * refusal, which turns a failed read into its message so that wording and position can be
 * compared. The expected literals fix key order, number forms and which empty fields are written,
 * so a change to any of these shows up here first.
 */
#include "teaching/records.h"

#include <gtest/gtest.h>

#include <string>

namespace quimbly::teaching {
namespace {

// Reads `text` as T, writes it back in both forms, and reads each form again to the same record.
template <class T>
std::string round_trip(std::string_view text) {
  // Reading comes first because the input may have any key order or spacing; comparisons are made
  // with what is written from the record.
  auto record = json::read_text<T>(text);
  if (!record) {
    // ASSERT_ macros need a function that returns void, so the failure is recorded by hand. The
    // empty string then also fails the caller's comparison.
    ADD_FAILURE() << text << ": " << record.error();
    return "";
  }
  const std::string compact = json::compact(to_json(*record));
  const std::string pretty = json::pretty(to_json(*record));
  for (const std::string& written : {compact, pretty}) {
    auto again = json::read_text<T>(written);
    // Tests `again` before using it, so a form that can't be read is reported as a failure and not
    // dereferenced.
    EXPECT_TRUE(again && *again == *record) << written;
  }
  // Parses both forms as plain JSON and writes them the same way, so that white space drops out
  // and just the content is compared.
  EXPECT_EQ(json::compact(*json::read_text<json::Value>(pretty)), json::compact(*json::read_text<json::Value>(compact)));
  return compact;
}

TEST(TeachingRecords, CustomActionsComeBackInTheirExactCompactForm) {
  // The compact form is part of a saved action's identity: key order, no white space, plain integers.
  EXPECT_EQ(round_trip<CustomAction>(R"({"loopFrames": [2, 3], "durations": [120, 80, 80, 120],
                                          "image": "actions/wave.png", "label": "Wave \"hi\"\n"})"),
            R"({"label":"Wave \"hi\"\n","image":"actions/wave.png","durations":[120,80,80,120],"loopFrames":[2,3]})");
  EXPECT_EQ(round_trip<CustomAction>(
                R"({"label": "点头\u001F\u007f\/", "image": "a.webp", "durations": [100], "loopFrames": null})"),
            "{\"label\":\"点头\\u001f\x7f/\",\"image\":\"a.webp\",\"durations\":[100]}");
  // An action already parsed (an older file's) reads the same, and fails the same without a place.
  auto value = json::parse(R"({"label": "Nod", "image": "a.png", "durations": [1], "extra": 0})");
  ASSERT_TRUE(value);
  // A parsed value has no text positions any more, so the message ends without "at line ... column
  // ...".
  EXPECT_EQ(json::read<CustomAction>(*value).error(),
            "unknown field `extra`, expected one of `label`, `image`, `durations`, `loopFrames`");
  // Taking out the extra key makes the same value readable, so that key was its only fault.
  value->erase("extra");
  EXPECT_EQ(*json::read<CustomAction>(*value), (CustomAction{"Nod", "a.png", {1}, std::nullopt}));
}

// Whatever the input order, "type" is written first and the other keys in a fixed order. Minutes
// and weights are floats and keep a decimal point, so 30 comes back as 30.0, while days stay
// integers.
TEST(TeachingRecords, RulesWriteEveryTriggerKindWithTypeFirstAndFloatsAsFloats) {
  struct Case {
    const char* when;
    const char* written;
  };
  const Case cases[] = {
      {R"({"at": "09:00", "type": "clock"})", R"({"type":"clock","at":"09:00"})"},
      {R"({"windowMinutes": 30, "days": [1, 2, 3, 4, 5], "type": "clock", "at": "*:15"})",
       R"({"type":"clock","at":"*:15","days":[1,2,3,4,5],"windowMinutes":30.0})"},
      {R"({"type": "every", "minutes": 10})", R"({"type":"every","minutes":10.0})"},
      {R"({"type": "random", "weight": 0.25})", R"({"type":"random","weight":0.25})"},
      {R"({"event": "double-click", "type": "event"})", R"({"type":"event","event":"double-click"})"},
      {R"({"type": "pet-idle", "includeDefaultSleep": false, "minutes": 20})",
       R"({"type":"pet-idle","minutes":20.0,"includeDefaultSleep":false})"},
      {R"({"type": "idle", "minutes": 1e-7})", R"({"type":"idle","minutes":1e-7})"},
      {R"({"type": "active", "minutes": 45.5})", R"({"type":"active","minutes":45.5})"},
  };
  for (const Case& c : cases) {
    // Names the trigger in any failure, including those reported inside round_trip.
    SCOPED_TRACE(c.when);
    // Wraps the trigger in a rule with its keys out of order and "enabled" left out. The written
    // rule has its keys in order and "enabled":true filled in; chance 1 becomes 1.0, whereas
    // repeat and wait stay integers. The empty step {} is kept.
    const std::string rule = std::string(R"({"do": [{"play": "wave", "repeat": 2}, {"wait": 500}, {}], "when": )") +
                             c.when + R"(, "label": "Wave", "id": "wave-1", "chance": 1, "cooldownMinutes": 0})";
    EXPECT_EQ(round_trip<Rule>(rule),
              std::string(R"({"id":"wave-1","label":"Wave","enabled":true,"when":)") + c.written +
                  R"(,"do":[{"play":"wave","repeat":2},{"wait":500},{}],"chance":1.0,"cooldownMinutes":0.0})");
  }
  // A step with both play and wait reads; the layer check is the one to refuse it.
  EXPECT_EQ(round_trip<Step>(R"({"wait": 1, "play": "x"})"), R"({"play":"x","wait":1})");
}

// Names are sorted by their UTF-8 bytes, not by alphabet: "9" (0x39), "Z" (0x5A), "w" (0x77), then
// "é", whose first byte is 0xC3. Of the two "wave" entries the second is kept whole.
TEST(TeachingRecords, ActionMapsAreInNameByteOrderAndALaterNameReplacesTheEarlier) {
  const std::string layer = round_trip<Layer>(R"({
    "rules": [],
    "actions": {
      "wave": {"label": "first", "image": "w.png", "durations": [1]},
      "Zed": {"label": "Z", "image": "z.png", "durations": [1]},
      "9lives": {"label": "nine", "image": "n.png", "durations": [1]},
      "émoi": {"label": "e", "image": "e.png", "durations": [1]},
      "wave": {"label": "second", "image": "w2.png", "durations": [2]}
    },
    "unknownToLayers": {"kept": false}
  })");
  // The unknown key of the layer is dropped without an error; a package with an unknown key is
  // refused, as the refusal table shows.
  EXPECT_EQ(layer, R"({"actions":{"9lives":{"label":"nine","image":"n.png","durations":[1]},)"
                   R"("Zed":{"label":"Z","image":"z.png","durations":[1]},)"
                   R"("wave":{"label":"second","image":"w2.png","durations":[2]},)"
                   R"("émoi":{"label":"e","image":"e.png","durations":[1]}},"rules":[]})");
  // Empty maps and lists are written out, so the smallest layer still shows both keys.
  EXPECT_EQ(round_trip<Layer>("{}"), R"({"actions":{},"rules":[]})");
  // Inside an action a repeated key is still a fault.
  EXPECT_EQ(json::read_text<Layer>(R"({"actions": {"a": {"label": "x", "label": "y"}}})").error(),
            "duplicate field `label` at line 1 column 40");
}

// Optional fields differ in how absence is written: a missing base version becomes null, while
// missing notes leave no key.
TEST(TeachingRecords, AStagedManifestWritesNullBaseVersionAndSortedNotesOnlyWhenPresent) {
  const char* manifest = R"({
    "notes": {"z": 1, "a": {"y": [true], "b": null}},
    "summary": "Waves at nine",
    "petId": "pimsy",
    "schemaVersion": 1,
    "kind": "pet-teaching",
    "baseVersion": null,
    "actions": {"wave": {"label": "Wave", "image": "actions/wave.png", "durations": [100, 100]}},
    "rules": [{"id": "r", "label": "R", "when": {"type": "every", "minutes": 60}, "do": [{"play": "wave"}]}],
    "remove": {"rules": ["old"]}
  })";
  auto teaching = json::read_text<Teaching>(manifest);
  ASSERT_TRUE(teaching) << teaching.error();
  // A null in the text reads as no value, the same state as an unset one.
  EXPECT_FALSE(teaching->base_version.has_value());
  // The manifest's shuffled keys come out in a fixed order. Defaults are written too: the empty
  // replaceActions, the empty removal list and "enabled": true. Keys inside notes are sorted at
  // each depth, "a" before "z" and "b" before "y". Empty lists stay on one line, while filled ones
  // get a line per element.
  EXPECT_EQ(json::pretty(to_json(*teaching)), R"({
  "kind": "pet-teaching",
  "schemaVersion": 1,
  "petId": "pimsy",
  "summary": "Waves at nine",
  "replaceActions": [],
  "baseVersion": null,
  "actions": {
    "wave": {
      "label": "Wave",
      "image": "actions/wave.png",
      "durations": [
        100,
        100
      ]
    }
  },
  "rules": [
    {
      "id": "r",
      "label": "R",
      "enabled": true,
      "when": {
        "type": "every",
        "minutes": 60.0
      },
      "do": [
        {
          "play": "wave"
        }
      ]
    }
  ],
  "remove": {
    "actions": [],
    "rules": [
      "old"
    ]
  },
  "notes": {
    "a": {
      "b": null,
      "y": [
        true
      ]
    },
    "z": 1
  }
})");
  // With the notes gone and a version set, the same record covers the opposite of both optional
  // cases.
  teaching->notes.reset();
  teaching->base_version = 4;
  teaching->replace_actions = {"idle"};
  // Feeds the pretty form in and compares the compact one, so the record survives the change of
  // layout.
  EXPECT_EQ(round_trip<Teaching>(json::pretty(to_json(*teaching))),
            R"({"kind":"pet-teaching","schemaVersion":1,"petId":"pimsy","summary":"Waves at nine",)"
            R"("replaceActions":["idle"],"baseVersion":4,"actions":{"wave":{"label":"Wave","image":"actions/wave.png",)"
            R"("durations":[100,100]}},"rules":[{"id":"r","label":"R","enabled":true,"when":{"type":"every",)"
            R"("minutes":60.0},"do":[{"play":"wave"}]}],"remove":{"actions":[],"rules":["old"]}})");
}

TEST(TeachingRecords, PageRecordsAreWrittenInTheirOrder) {
  // Uses the largest u64 and u32 values, which must come back digit for digit; a detour through a
  // double would round 18446744073709551615. The unknown keys "by" and "note" are ignored and not
  // written back.
  EXPECT_EQ(round_trip<History>(R"({"versions": [{"acceptedAt": 18446744073709551615, "summary": "s",
                                    "version": 4294967295, "by": "someone"}], "current": 2, "note": 1})"),
            R"({"current":2,"versions":[{"version":4294967295,"summary":"s","acceptedAt":18446744073709551615}]})");
  Layer layer;
  // Unlike in the cases above, loopFrames is set here, so its place after durations is checked
  // within nested records as well.
  layer.actions["b"] = CustomAction{"B", "b.png", {1}, std::array<std::uint64_t, 2>{1, 1}};
  const Custom custom{History{3, {}}, layer};
  EXPECT_EQ(json::compact(to_json(custom)),
            R"({"history":{"current":3,"versions":[]},"layer":{"actions":{"b":{"label":"B","image":"b.png",)"
            R"("durations":[1],"loopFrames":[1,1]}},"rules":[]}})");
  // Filled by position, so the four lists depend on the field order: added actions, added rules,
  // removed actions, removed rules. The rules are given as r2, r1 to show that lists keep their
  // order and aren't sorted like map keys.
  const Draft draft{"1700000000-0a1b2c3d", "pimsy", "S", 1700000000, {"a", "b"}, {"r2", "r1"}, {"c"}, {}, layer};
  EXPECT_EQ(json::compact(to_json(draft)),
            R"({"id":"1700000000-0a1b2c3d","petId":"pimsy","summary":"S","receivedAt":1700000000,)"
            R"("addedActions":["a","b"],"addedRules":["r2","r1"],"removedActions":["c"],"removedRules":[],)"
            R"("preview":{"actions":{"b":{"label":"B","image":"b.png","durations":[1],"loopFrames":[1,1]}},"rules":[]}})");
}

// Returns "read" when the text is accepted, so a row whose fault goes unnoticed fails with a clear
// mismatch.
template <class T>
std::string refusal(std::string_view text) {
  auto record = json::read_text<T>(text);
  return record ? "read" : record.error();
}

TEST(TeachingRecords, RefusalsSayWhatIsWrongAndWhere) {
  struct Case {
    // A plain function pointer lets rows for different record types share one table.
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  // Positions depend on the kind of fault. An unknown or duplicate key points at the key's closing
  // quote, a bad number or string at its last character, a missing field at the closing brace of
  // its own object, and a list of the wrong kind or length at its opening bracket. So {"minutes":
  // 5} lacks "type" at column 14, its final brace. Reading checks types and not meaning: day 7
  // fits a u8 and passes, and 256 is the value refused. For integer fields even 1.0 is a fault.
  const Case cases[] = {
      {refusal<CustomAction>, "{\"label\": \"a\", \"image\": \"a.png\",\n  \"durations\": [1], \"loop\": [1, 1]}",
       "unknown field `loop`, expected one of `label`, `image`, `durations`, `loopFrames` at line 2 column 26"},
      {refusal<CustomAction>, R"({"label": "a", "image": "a.png", "durations": [1, 1.5]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 53"},
      {refusal<CustomAction>, R"({"label": "a", "image": "a.png", "durations": [1.0]})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 50"},
      {refusal<CustomAction>, R"({"label": "a", "image": "a.png", "durations": [4294967296]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 57"},
      {refusal<CustomAction>, R"({"label": "a", "image": "a.png", "durations": [1], "loopFrames": [1, 2, 3]})",
       "invalid length 3, expected an array of 2 elements at line 1 column 66"},
      {refusal<CustomAction>, R"({"label": "a", "image": "a.png", "durations": [1], "loopFrames": [-1, 2]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 68"},
      {refusal<CustomAction>, R"({"label": "a", "durations": [1]})", "missing field `image` at line 1 column 32"},
      {refusal<CustomAction>, R"({"label": null, "image": "a.png", "durations": [1]})",
       "invalid type: null, expected a string at line 1 column 14"},
      {refusal<Rule>, R"({"id": "r", "id": "s", "label": "R", "when": {"type": "idle", "minutes": 1}, "do": []})",
       "duplicate field `id` at line 1 column 16"},
      {refusal<Rule>, R"({"id": "r", "label": "R", "enabled": null, "when": {"type": "idle", "minutes": 1}, "do": []})",
       "invalid type: null, expected a boolean at line 1 column 41"},
      {refusal<Rule>, R"({"id": "r", "label": "R", "when": {"type": "clock", "days": [7, 256]}, "do": []})",
       "invalid value: integer `256`, expected u8 at line 1 column 67"},
      {refusal<Rule>, R"({"id": "r", "label": "R", "when": {"type": "clock", "days": [1]}, "do": []})",
       "missing field `at` at line 1 column 64"},
      {refusal<Trigger>, R"({"minutes": 5, "type": "sleepy"})",
       "unknown variant \"sleepy\", expected one of `clock`, `every`, `random`, `event`, `pet-idle`, `idle`, "
       "`active` at line 1 column 31"},
      {refusal<Trigger>, R"({"minutes": 5})", "missing field `type` at line 1 column 14"},
      {refusal<Trigger>, R"({"type": "idle", "minutes": 5, "type": "idle"})",
       "duplicate field `type` at line 1 column 37"},
      {refusal<Trigger>, R"({"type": "every", "minutes": 5, "at": "09:00"})",
       "unknown field `at`, expected `minutes` at line 1 column 36"},
      {refusal<Trigger>, R"({"type": "event", "event": 3})",
       "invalid type: integer `3`, expected a string at line 1 column 28"},
      {refusal<Step>, R"({"play": "x", "times": 2})", "unknown field `times`, expected one of `play`, `repeat`, "
                                                     "`wait` at line 1 column 21"},
      {refusal<Step>, R"({"repeat": -0.5})", "invalid type: floating point `-0.5`, expected u32 at line 1 column 15"},
      {refusal<Removals>, R"({"actions": null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {refusal<Removals>, R"({"action": []})",
       "unknown field `action`, expected one of `actions`, `rules` at line 1 column 9"},
      {refusal<Teaching>, R"({"kind": "pet-teaching", "schemaVersion": 1.0, "petId": "p", "summary": "s"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 45"},
      {refusal<Teaching>, R"({"kind": "pet-teaching", "schemaVersion": 1, "petId": "p", "summary": "s", "remove": null})",
       "invalid type: null, expected struct Removals at line 1 column 89"},
      {refusal<Teaching>, R"({"kind": "pet-teaching", "schemaVersion": 1, "petId": "p", "summary": "s", "extra": 1})",
       "unknown field `extra`, expected one of `kind`, `schemaVersion`, `petId`, `summary`, `replaceActions`, "
       "`baseVersion`, `actions`, `rules`, `remove`, `notes` at line 1 column 82"},
      {refusal<Teaching>, R"({"kind": "pet-teaching", "schemaVersion": 1, "petId": "p", "summary": "s",
                              "notes": {"a": 1, "a": 2}})",
       "duplicate field `a` at line 2 column 51"},
      {refusal<Teaching>, R"({"kind": "pet-teaching", "schemaVersion": 1, "petId": "p", "summary": "s", "actions": []})",
       "invalid type: sequence, expected a map at line 1 column 87"},
      {refusal<Version>, R"({"version": 1, "summary": "s", "acceptedAt": -1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 47"},
      {refusal<History>, R"({"current": 1})", "missing field `versions` at line 1 column 14"},
  };
  for (const Case& c : cases) {
    // Compares the full message with its position, and prints the input text, as the rows carry no
    // names.
    EXPECT_EQ(c.read(c.text), c.error) << c.text;
  }
}

// Null counts as absent just for fields that may be missing from the record. In the refusal table,
// "enabled": null is an error, although leaving "enabled" out gives true, as here.
TEST(TeachingRecords, NullsOfOptionalKeysReadAsAbsent) {
  auto rule = json::read_text<Rule>(R"({"id": "r", "label": "R", "chance": null,
      "when": {"type": "clock", "at": "09:00", "days": null, "windowMinutes": null}, "do": [{"play": null}]})");
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_TRUE(rule->enabled);
  EXPECT_EQ(rule->when, (Trigger{ClockTrigger{"09:00", std::nullopt, std::nullopt}}));
  // A step whose "play" is null equals an empty step, so the step itself stays in the list.
  EXPECT_EQ(rule->steps, std::vector<Step>{Step{}});
  EXPECT_FALSE(rule->chance.has_value());
  // An absent optional differs from a present one, so an archive can tell the rules apart.
  Rule other = *rule;
  // A chance of 1.0 and no chance are kept apart, even though neither is below certainty.
  other.chance = 1.0;
  EXPECT_NE(other, *rule);
  // Undone before the next change, so that the second inequality rests on the days alone.
  other.chance.reset();
  // An empty list of days is present, and so differs from the absent list it is compared with.
  other.when = Trigger{ClockTrigger{"09:00", std::vector<std::uint8_t>{}, std::nullopt}};
  EXPECT_NE(other, *rule);
}

}  // namespace
}  // namespace quimbly::teaching
