// The pet settings record (`Settings`) and its file, the data directory's "settings.json".
//
// One reader serves the file and the `settings` argument of the pages alike; one writer produces the
// file (pretty, through json_files::write_json) and the pages' form (compact). Key order of the written
// record: activeId, visible, paused, size, position, positionScale, behaviors, theme, skin, homeCards,
// petWardrobePreferences, petHorizontalFlip, petActivityPreferences.
//
// Plain values and pure functions: any thread may use them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "wardrobe/records.h"

namespace quimbly {

// One card of the main window's home page.
struct HomeCard {
  std::string id;

  // {"id"}; other keys are skipped.
  static Result<HomeCard> from_node(const json::Node& node);
  bool operator==(const HomeCard&) const = default;
};

struct Settings {
  std::optional<std::string> activeId;  // folder name of the active pet under "pets/"
  bool visible = false;
  bool paused = false;
  std::uint32_t size = 160;  // pet window width in logical pixels; height is size × 208 / 192
  std::optional<std::array<std::int32_t, 2>> position;  // top-left corner, physical pixels
  std::optional<double> positionScale;                  // display scale when `position` was stored
  json::Value behaviors = json::Value::object();        // the pages' free-form settings
  std::string theme = "system";                         // "day", "night", "clock", "system"
  std::string skin = "native";                          // "native", "quimbly"
  std::optional<std::vector<HomeCard>> homeCards;
  std::map<std::string, wardrobe::PetWardrobePreference> petWardrobePreferences;
  std::map<std::string, bool> petHorizontalFlip;
  std::map<std::string, std::vector<std::string>> petActivityPreferences;

  // Reads a record with the JSON reader (base/json_reader.h). Keys are matched exactly; unknown keys
  // are skipped; a missing key takes its default. Null is accepted only for activeId, position,
  // positionScale and homeCards (read as absent). `size` is a whole number from 0 to 4294967295, read as
  // 280 when above 280. Any violation rejects the whole record. Errors: the reader's texts ("invalid
  // type: null, expected a boolean", "invalid value: integer `-1`, expected u32", "missing field `id`",
  // "duplicate field `size`"), and "invalid length <n>, expected a tuple of size 2" for a position.
  static Result<Settings> from_node(const json::Node& node);

  // The same from a value in memory (a page's argument): no position in the errors.
  static Result<Settings> from_json(const json::Value& value);

  // The same from a whole file's text: syntax errors come first, and every error ends with " at line
  // <L> column <C>".
  static Result<Settings> from_text(std::string_view text);

  bool operator==(const Settings&) const = default;
};

// The record in key order; the three per-pet maps are left out when empty, `behaviors` is always
// written, absent optional values are written as null.
json::Record to_json(const Settings& settings);

// "<data dir>/settings.json".
std::filesystem::path settings_path(const std::filesystem::path& data_dir);

// The settings of `data_dir` as start-up reads them: the file read whole and parsed, or the defaults
// when it is missing, unreadable or rejected. Never writes.
Settings load_settings(const std::filesystem::path& data_dir);

}  // namespace quimbly
