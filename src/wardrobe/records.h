// The wardrobe records: what a pet can wear and do, as plain values with their JSON forms.
//
// They live inside a pet's `pet.json` ("gazeAnchor", "wardrobe", "activities"), the root
// `settings.json` ("petWardrobePreferences") and an outfit package's `outfit.json`. This module only
// reads and writes them; whether a record makes sense (id forms, lengths, paths, limits) is checked
// separately by the wardrobe checks, and a record that reads correctly may still fail those.
//
// Every record type T offers:
//   static Result<T> from_json(const json::Value&)      read from a value in memory (no positions)
//   static Result<T> from_node(const json::Node&)  read from a node (from text: with positions)
//   json::Record to_json(const T&)                      its JSON form, fields in order, except the two
//                                                       package records, which are never written
// and `json::read_text<T>(text)` reads one from JSON text. The reading rules and every error text are
// those of the JSON reader (base/json_reader.h): unknown keys skipped, repeated keys refused ("duplicate field `<key>`"),
// required keys named when absent ("missing field `<key>`"), exact kinds, u32 range-checked, and the
// array form (field values in field order) accepted for every record here; the array form is only read,
// never written. An optional field reads JSON null as none and is left out when writing while none;
// "schedule" of a wardrobe and "activities" of an outfit package are empty when absent but refuse null.
//
// Write compact with `json::compact(to_json(r))` (for pages), pretty with `json::pretty(to_json(r))`
// (for files). Plain values: copies are deep; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"

namespace quimbly::wardrobe {

// A daily time window, {"from": "HH:MM", "to": "HH:MM"}.
struct OutfitTimeRange {
  std::string from;
  std::string to;

  static Result<OutfitTimeRange> from_json(const json::Value& value);
  static Result<OutfitTimeRange> from_node(const json::Node& node);
  bool operator==(const OutfitTimeRange&) const = default;
};
json::Record to_json(const OutfitTimeRange& range);

// A yearly date window, {"from": "MM-DD", "to": "MM-DD"}.
struct OutfitDateRange {
  std::string from;
  std::string to;

  static Result<OutfitDateRange> from_json(const json::Value& value);
  static Result<OutfitDateRange> from_node(const json::Node& node);
  bool operator==(const OutfitDateRange&) const = default;
};
json::Record to_json(const OutfitDateRange& range);

// The conditions of a schedule rule, all optional: {"time", "days", "dates"}. With none of them it is
// read from {} or [] and written as {}. "days" holds weekday names ("sun" .. "sat").
struct OutfitScheduleWhen {
  std::optional<OutfitTimeRange> time;
  std::optional<std::vector<std::string>> days;
  std::optional<OutfitDateRange> dates;

  static Result<OutfitScheduleWhen> from_json(const json::Value& value);
  static Result<OutfitScheduleWhen> from_node(const json::Node& node);
  bool operator==(const OutfitScheduleWhen&) const = default;
};
json::Record to_json(const OutfitScheduleWhen& when);

// One rule of a schedule: {"outfit", "when", "enabled"?}. "outfit" names the outfit the rule puts on.
// Reading gives "enabled" no default: a rule without it keeps none and is written without it.
struct OutfitScheduleRule {
  std::string outfit;
  OutfitScheduleWhen when;
  std::optional<bool> enabled;

  static Result<OutfitScheduleRule> from_json(const json::Value& value);
  static Result<OutfitScheduleRule> from_node(const json::Node& node);
  bool operator==(const OutfitScheduleRule&) const = default;
};
json::Record to_json(const OutfitScheduleRule& rule);

// One outfit of a pet's wardrobe: {"id", "displayName", "spritesheetPath", "sleepStrip"?}; the two
// paths are relative to the pet's folder.
struct PetOutfit {
  std::string id;
  std::string displayName;
  std::string spritesheetPath;
  std::optional<std::string> sleepStrip;

  static Result<PetOutfit> from_json(const json::Value& value);
  static Result<PetOutfit> from_node(const json::Node& node);
  bool operator==(const PetOutfit&) const = default;
};
json::Record to_json(const PetOutfit& outfit);

// A pet's wardrobe: {"outfits", "schedule"}; "schedule" is empty when absent and always written.
struct PetWardrobe {
  std::vector<PetOutfit> outfits;
  std::vector<OutfitScheduleRule> schedule;

  static Result<PetWardrobe> from_json(const json::Value& value);
  static Result<PetWardrobe> from_node(const json::Node& node);
  bool operator==(const PetWardrobe&) const = default;
};
json::Record to_json(const PetWardrobe& wardrobe);

// The anchor of the pet's gaze in normalized coordinates: {"x", "y"}, any JSON numbers.
struct GazeAnchor {
  double x = 0;
  double y = 0;

  static Result<GazeAnchor> from_json(const json::Value& value);
  static Result<GazeAnchor> from_node(const json::Node& node);
  bool operator==(const GazeAnchor&) const = default;
};
json::Record to_json(const GazeAnchor& anchor);

// The strip of an activity drawn for one more outfit: {"outfitId", "spritesheetPath", "frameCount",
// "fps"}.
struct PetActivityAnimation {
  std::string outfitId;
  std::string spritesheetPath;
  std::uint32_t frameCount = 0;
  std::uint32_t fps = 0;

  static Result<PetActivityAnimation> from_json(const json::Value& value);
  static Result<PetActivityAnimation> from_node(const json::Node& node);
  bool operator==(const PetActivityAnimation&) const = default;
};
json::Record to_json(const PetActivityAnimation& animation);

// One extra animation of a pet: {"id", "displayName", "outfitId", "spritesheetPath", "frameCount",
// "fps", "outfitVariants"?}. A present empty "outfitVariants" is written as [].
struct PetActivity {
  std::string id;
  std::string displayName;
  std::string outfitId;
  std::string spritesheetPath;
  std::uint32_t frameCount = 0;
  std::uint32_t fps = 0;
  std::optional<std::vector<PetActivityAnimation>> outfitVariants;

  static Result<PetActivity> from_json(const json::Value& value);
  static Result<PetActivity> from_node(const json::Node& node);
  bool operator==(const PetActivity&) const = default;
};
json::Record to_json(const PetActivity& activity);

// The user's outfit choice for one pet: {"outfit"?, "schedule"?}; with both none it is read from {} or
// [] and written as {}. A command argument that is absent or null means no preference at all: read it
// as std::optional<PetWardrobePreference>.
struct PetWardrobePreference {
  std::optional<std::string> outfit;
  std::optional<std::vector<OutfitScheduleRule>> schedule;

  static Result<PetWardrobePreference> from_json(const json::Value& value);
  static Result<PetWardrobePreference> from_node(const json::Node& node);
  bool operator==(const PetWardrobePreference&) const = default;
};
json::Record to_json(const PetWardrobePreference& preference);

// The outfit inside an outfit package: the keys of PetOutfit, only "id" required. Read only.
struct OutfitPackageOutfit {
  std::string id;
  std::optional<std::string> displayName;
  std::optional<std::string> spritesheetPath;
  std::optional<std::string> sleepStrip;

  static Result<OutfitPackageOutfit> from_json(const json::Value& value);
  static Result<OutfitPackageOutfit> from_node(const json::Node& node);
  bool operator==(const OutfitPackageOutfit&) const = default;
};

// The whole of an outfit package's `outfit.json`: {"petId", "outfit", "activities", "scheduleRule"?};
// "activities" is empty when absent. Read only.
struct OutfitPackageManifest {
  std::string petId;
  OutfitPackageOutfit outfit;
  std::vector<PetActivity> activities;
  std::optional<OutfitScheduleRule> scheduleRule;

  static Result<OutfitPackageManifest> from_json(const json::Value& value);
  static Result<OutfitPackageManifest> from_node(const json::Node& node);
  bool operator==(const OutfitPackageManifest&) const = default;
};

}  // namespace quimbly::wardrobe
