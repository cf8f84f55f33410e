// The pet settings record and its file, and the root state that keeps them.
#include "core/settings.h"

#include <gtest/gtest.h>

#include "core/state.h"
#include "locale/locale.h"
#include "platform/sim/services.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

// Parses text that must be valid. A parse error fails the calling test with the text and the
// error, and the defaults come back so the caller's comparison can go on without dereferencing an
// empty result.
Settings read_ok(std::string_view text) {
  auto settings = Settings::from_text(text);
  EXPECT_TRUE(settings) << text << ": " << settings.error();
  return settings ? *settings : Settings{};
}

TEST(SettingsTest, ReadsValidFiles) {
  struct Case {
    std::string_view text;
    std::function<void(Settings&)> expected;  // applied to the defaults
  };
  // Size is capped at 280 on reading, so 500 and 4294967295, the largest u32, both become 280,
  // while 50 is kept. Null is accepted for activeId, position, positionScale and homeCards and
  // means the same as leaving the key out.
  const Case cases[] = {
      {"{}", [](Settings&) {}},
      {" {\"size\": 500}\n ", [](Settings& s) { s.size = 280; }},
      {R"({"size": 50})", [](Settings& s) { s.size = 50; }},
      {R"({"size": 4294967295})", [](Settings& s) { s.size = 280; }},
      {R"({"activeId": null, "position": null, "positionScale": null, "homeCards": null})", [](Settings&) {}},
      {R"({"position": [10, 20], "positionScale": 2})",
       [](Settings& s) {
         s.position = std::array<std::int32_t, 2>{10, 20};
         s.positionScale = 2.0;
       }},
      {R"({"position": [-2147483648, 2147483647], "positionScale": 1.25})",
       [](Settings& s) {
         // The minimum is written as a subtraction because 2147483648 doesn't fit a 32-bit int, so
         // the literal would take a wider type before the minus sign applies.
         s.position = std::array<std::int32_t, 2>{-2147483647 - 1, 2147483647};
         s.positionScale = 1.25;
       }},
      {R"({"theme": "sepia", "skin": "", "Visible": 7, "unknown": {"deep": [1]}})",
       [](Settings& s) {
         // Key names match by case: "Visible" counts as unknown, so its 7 is ignored where
         // "visible" would demand a boolean. The empty skin is kept and not replaced by the
         // default "native".
         s.theme = "sepia";
         s.skin = "";
       }},
      {R"({"homeCards": [{"id": "memory", "extra": 1}, {"id": "weather"}], "behaviors": {"b": [1], "a": null}})",
       [](Settings& s) {
         s.homeCards = std::vector<HomeCard>{{"memory"}, {"weather"}};
         s.behaviors = json::Value{{"a", nullptr}, {"b", {1}}};
       }},
      {R"({"activeId": "pimsy", "visible": true, "paused": true,
           "petWardrobePreferences": {"pimsy": {"outfit": "raincoat"}},
           "petHorizontalFlip": {"pimsy": true}, "petActivityPreferences": {"pimsy": ["nap", "walk"]}})",
       [](Settings& s) {
         s.activeId = "pimsy";
         s.visible = true;
         s.paused = true;
         s.petWardrobePreferences["pimsy"] = *wardrobe::PetWardrobePreference::from_json({{"outfit", "raincoat"}});
         s.petHorizontalFlip["pimsy"] = true;
         s.petActivityPreferences["pimsy"] = {"nap", "walk"};
       }},
  };
  for (const auto& c : cases) {
    Settings expected;
    c.expected(expected);
    EXPECT_EQ(read_ok(c.text), expected) << c.text;
  }
}

TEST(SettingsTest, RejectsInvalidFilesWhole) {
  struct Case {
    std::string_view text;
    // Empty where the row checks just the rejection and not the wording.
    std::string_view error;
  };
  // The column is that of the last character read when the error is found: in {"size": 1, "size":
  // 2} the second key ends at column 18. Two rows sit one past the accepted range, 4294967296 for
  // u32 and 2147483648 for a signed 32-bit integer. Null fails for fields with a non-null default,
  // such as visible, theme and behaviors.
  const Case cases[] = {
      {"not json", ""},
      {R"({"visible": true} x)", ""},
      {"[]", "invalid type: sequence, expected struct Settings at line 1 column 1"},
      {R"({"size": 1, "size": 2})", "duplicate field `size` at line 1 column 18"},
      {R"({"visible": null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"paused": null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"theme": null})", ""},
      {R"({"behaviors": null})", ""},
      {R"({"petHorizontalFlip": null})", ""},
      {R"({"size": 160.5})", "invalid type: floating point `160.5`, expected u32 at line 1 column 14"},
      {R"({"size": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"size": 4294967296})", ""},
      {R"({"position": [1, 2, 3]})", "invalid length 3, expected a tuple of size 2 at line 1 column 22"},
      {R"({"position": [1]})", ""},
      {R"({"position": [1, 2147483648]})", ""},
      {R"({"position": [1.5, 2]})", ""},
      {R"({"positionScale": "2"})", ""},
      {R"({"homeCards": [{"name": "memory"}]})", "missing field `id` at line 1 column 33"},
      {R"({"homeCards": [{"id": "a", "id": "b"}]})", "duplicate field `id` at line 1 column 31"},
      {R"({"homeCards": [{"id": 1}]})", ""},
      {R"({"petHorizontalFlip": {"pimsy": "yes"}})", ""},
      {R"({"petActivityPreferences": {"pimsy": [1]}})", ""},
      {R"({"petWardrobePreferences": {"pimsy": 5}})", ""},
      {R"({"activeId": 7})", ""},
  };
  for (const auto& c : cases) {
    auto settings = Settings::from_text(c.text);
    ASSERT_FALSE(settings) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(settings.error(), c.error) << c.text;
    }
  }
  // A page's argument has no text, so its errors have no place.
  EXPECT_EQ(Settings::from_json(json::Value{{"visible", nullptr}}).error(), "invalid type: null, expected a boolean");
  EXPECT_EQ(Settings::from_json(json::Value{{"position", {1, 2, 3}}}).error(),
            "invalid length 3, expected a tuple of size 2");
  // A value built in memory is held to the reader's nesting limit too, before anything copies it.
  json::Value deep = json::Value::array();
  // Each turn wraps the value in one more array, giving 60001 levels with the innermost. Moving
  // avoids walking the growing nest on each turn, where a recursive copy could exhaust the stack.
  for (int i = 0; i < 60000; ++i) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  json::Value sent = json::Value::object();
  sent["behaviors"]["a"] = std::move(deep);
  EXPECT_EQ(Settings::from_json(sent).error(), "recursion limit exceeded");
}

TEST(SettingsTest, WritesEveryKeyInOrderAndLeavesOutEmptyPerPetMaps) {
  // The three per-pet maps vanish when empty, while behaviors stays as {} and the unset fields as
  // null.
  EXPECT_EQ(json::compact(to_json(Settings{})),
            R"({"activeId":null,"visible":false,"paused":false,"size":160,"position":null,"positionScale":null,)"
            R"("behaviors":{},"theme":"system","skin":"native","homeCards":null})");

  // The keys come in the exact reverse of the written order, with "b" before "a" and "z" before
  // "a" inside the maps, so the order below can't be carried over from the input.
  Settings full = read_ok(R"({"petActivityPreferences": {"b": ["walk"], "a": []}, "petHorizontalFlip": {"pimsy": false},
      "petWardrobePreferences": {"pimsy": {"outfit": "raincoat"}}, "homeCards": [{"id": "today"}], "skin": "quimbly",
      "theme": "night", "behaviors": {"z": 1, "a": 2}, "positionScale": 1.5, "position": [-5, 7], "size": 200,
      "paused": true, "visible": true, "activeId": "pimsy"})");
  // Keys inside the maps are sorted. The activity list "a" is empty but still written, because
  // leaving out applies to a whole empty map and not to its entries.
  EXPECT_EQ(json::pretty(to_json(full)), R"({
  "activeId": "pimsy",
  "visible": true,
  "paused": true,
  "size": 200,
  "position": [
    -5,
    7
  ],
  "positionScale": 1.5,
  "behaviors": {
    "a": 2,
    "z": 1
  },
  "theme": "night",
  "skin": "quimbly",
  "homeCards": [
    {
      "id": "today"
    }
  ],
  "petWardrobePreferences": {
    "pimsy": {
      "outfit": "raincoat"
    }
  },
  "petHorizontalFlip": {
    "pimsy": false
  },
  "petActivityPreferences": {
    "a": [],
    "b": [
      "walk"
    ]
  }
})");
  EXPECT_EQ(read_ok(json::pretty(to_json(full))), full);
}

// ---- The file at start-up ------------------------------------------------------------------------------

TEST(SettingsTest, ABrokenOrMissingFileGivesTheDefaultsAndStaysUntouched) {
  testing::TempDir dir;
  EXPECT_EQ(load_settings(dir.path()), Settings{});
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));

  // The damage is JSON cut short, a wrong type in one field, an empty file and bytes that aren't
  // UTF-8. A load that rewrote or cleared the file would fail the second check.
  for (std::string_view broken : {"{\"size\": 160", "{\"visible\": null}", "", "\xff\xfe"}) {
    testing::write_file(dir / "settings.json", broken);
    EXPECT_EQ(load_settings(dir.path()), Settings{}) << broken;
    EXPECT_EQ(testing::read_file(dir / "settings.json"), broken);
  }
  testing::write_file(dir / "settings.json", R"({"activeId": "pimsy", "stale": true})");
  EXPECT_EQ(load_settings(dir.path()).activeId, "pimsy");
}

// ---- The root state ------------------------------------------------------------------------------------

TEST(StateTest, AChangeIsWrittenThenKeptAndAFailedWriteKeepsTheOldSettings) {
  testing::TempDir dir;
  testing::write_file(dir / "settings.json", "this is not json");
  State state(dir.path(), load_settings(dir.path()));

  ASSERT_TRUE(state.update_settings([](Settings& s) { s.activeId = "pimsy"; }));
  EXPECT_EQ(get_settings(state)->activeId, "pimsy");
  // The whole record replaces whatever the file held.
  EXPECT_EQ(load_settings(dir.path()).activeId, "pimsy");
  EXPECT_TRUE(testing::read_file(dir / "settings.json").starts_with("{\n  \"activeId\": \"pimsy\",\n  \"visible\": false"));
  EXPECT_EQ(testing::mode_of(dir / "settings.json"), 0600u);

  State homeless(dir / "gone", *get_settings(state));
  auto written = homeless.update_settings([](Settings& s) { s.visible = true; });
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  // The change set visible to true, but since the write failed the state must still answer the old
  // value. Keeping the new settings before writing them could break this.
  EXPECT_EQ(get_settings(homeless)->visible, false);
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

TEST(StateTest, ConcurrentChangesApplyOneAfterTheOther) {
  testing::TempDir dir;
  State state(dir.path(), Settings{});
  std::vector<testing::Thread> threads;
  // Eight threads make five updates each, so size goes from 160 to 200 if no update works on an
  // outdated copy; a lost one would leave it lower. i is captured by value because it changes
  // while the threads run.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&state, i] {
      for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(state.update_settings([&](Settings& s) {
          s.petHorizontalFlip["pet-" + std::to_string(i)] = round % 2 == 0;
          s.size += 1;
        }));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Settings settings = *get_settings(state);
  EXPECT_EQ(settings.size, 200u);
  EXPECT_EQ(settings.petHorizontalFlip.size(), 8u);
  // The last record on disk must be the last one kept in memory; writing outside the lock could
  // leave an older one there. At 200 the size is under the cap of 280, so reading doesn't alter
  // it.
  EXPECT_EQ(load_settings(dir.path()), settings);
}

TEST(StateTest, AChangeThatFailsInsideTheLockPoisonsIt) {
  testing::TempDir dir;
  State state(dir.path(), Settings{});
  // The exception doesn't leave update_settings: its text becomes the error. The lock then stays
  // poisoned, so later reads and updates fail, even one that changes nothing, and the half-made
  // change isn't handed out. No file appears because the throw comes before the write.
  auto failed = state.update_settings([](Settings& s) {
    s.visible = true;
    throw std::runtime_error("broken change");
  });
  EXPECT_EQ(failed.error(), "broken change");
  EXPECT_EQ(get_settings(state).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(state.update_settings([](Settings&) {}).error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

}  // namespace
}  // namespace quimbly
