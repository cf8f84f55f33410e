/*
 * Converts the settings record between JSON and memory, and loads it at start-up.
 * Settings::from_node holds the reading rules, while from_json and from_text hand their input to
 * the JSON reader for the same type. to_json goes the other way and writes a form that from_node
 * reads back to the same settings, as long as the size is within its limit. load_settings joins
 * the path, the file read and the parse, and turns a failure of either into the defaults.
 */
#include "core/settings.h"

#include <algorithm>
#include <tuple>

#include "base/files.h"

namespace quimbly {
namespace {

// Upper limit only: a stored 500 is read as 280, while 0 stays 0.
constexpr std::uint32_t kLargestSize = 280;

const auto kHomeCard = json::shape("HomeCard", false, std::tuple{json::field("id", &HomeCard::id)});

// Two whole numbers. Error: "invalid length <n>, expected a tuple of size 2" after the array, or the
// reader's text for an element.
Result<std::array<std::int32_t, 2>> read_position(const json::Node& node) {
  // The elements are read before they are counted, so [1, "a", 3] fails on "a" and not on its
  // length.
  auto numbers = QUIMBLY_TRY(json::read<std::vector<std::int32_t>>(node));
  if (numbers.size() != 2) {
    return fail(json::located(fmt::format("invalid length {}, expected a tuple of size 2", numbers.size()), node.end));
  }
  return std::array<std::int32_t, 2>{numbers[0], numbers[1]};
}

}  // namespace

Result<HomeCard> HomeCard::from_node(const json::Node& node) { return json::read_record<HomeCard>(node, kHomeCard); }

// Fields are read in the order below and the first failure returns, so a record with a bad
// "visible" and a bad "theme" reports "visible". Nothing of a half-read record gets out.
Result<Settings> Settings::from_node(const json::Node& node) {
  const auto fields = QUIMBLY_TRY(json::Fields::of(node, "struct Settings"));
  Settings settings;
  // Passing the member's own value as the fallback keeps each default in one place, the struct's
  // declaration.
  settings.activeId = QUIMBLY_TRY(fields.get_or("activeId", settings.activeId));
  settings.visible = QUIMBLY_TRY(fields.get_or("visible", settings.visible));
  settings.paused = QUIMBLY_TRY(fields.get_or("paused", settings.paused));
  const auto size = QUIMBLY_TRY(fields.get_or("size", settings.size));
  // Lowered only after a successful read: 4000 becomes 280, but -1 has already failed as no u32.
  settings.size = std::min(size, kLargestSize);
  // Handled by hand because the pair has its own length check. A missing key and a null both leave
  // the position absent.
  if (const json::Node* position = fields.find("position"); position && position->kind != json::Node::Kind::null) {
    settings.position = QUIMBLY_TRY(read_position(*position));
  }
  settings.positionScale = QUIMBLY_TRY(fields.get_or("positionScale", settings.positionScale));
  if (const json::Node* behaviors = fields.find("behaviors")) {
    // A free-form value would take other kinds too, so the kind is checked first. Null fails here,
    // unlike for the position; a missing key keeps the empty object.
    if (behaviors->kind != json::Node::Kind::object) return fail(json::invalid_type(*behaviors, "a map"));
    settings.behaviors = QUIMBLY_TRY(json::read<json::Value>(*behaviors));
  }
  settings.theme = QUIMBLY_TRY(fields.get_or("theme", settings.theme));
  settings.skin = QUIMBLY_TRY(fields.get_or("skin", settings.skin));
  settings.homeCards = QUIMBLY_TRY(fields.get_or("homeCards", settings.homeCards));
  settings.petWardrobePreferences =
      QUIMBLY_TRY(fields.get_or("petWardrobePreferences", settings.petWardrobePreferences));
  settings.petHorizontalFlip = QUIMBLY_TRY(fields.get_or("petHorizontalFlip", settings.petHorizontalFlip));
  settings.petActivityPreferences =
      QUIMBLY_TRY(fields.get_or("petActivityPreferences", settings.petActivityPreferences));
  return settings;
}

Result<Settings> Settings::from_json(const json::Value& value) { return json::read<Settings>(value); }

Result<Settings> Settings::from_text(std::string_view text) { return json::read_text<Settings>(text); }

json::Record to_json(const Settings& settings) {
  json::Record record = json::Record::object();
  // Both arms must be a json::Record, since a string and nullptr share no common type.
  record["activeId"] = settings.activeId ? json::Record(*settings.activeId) : json::Record(nullptr);
  record["visible"] = settings.visible;
  record["paused"] = settings.paused;
  record["size"] = settings.size;
  record["position"] = settings.position ? json::Record::array({(*settings.position)[0], (*settings.position)[1]})
                                         : json::Record(nullptr);
  record["positionScale"] = settings.positionScale ? json::Record(*settings.positionScale) : json::Record(nullptr);
  record["behaviors"] = json::Record(settings.behaviors);
  record["theme"] = settings.theme;
  record["skin"] = settings.skin;
  // Absent and empty stay distinct: no list is written as null, an empty one as [].
  if (settings.homeCards) {
    json::Record cards = json::Record::array();
    for (const auto& card : *settings.homeCards) {
      json::Record entry = json::Record::object();
      entry["id"] = card.id;
      cards.push_back(std::move(entry));
    }
    record["homeCards"] = std::move(cards);
  } else {
    record["homeCards"] = nullptr;
  }
  // An omitted map comes back as the empty default, so leaving it out loses nothing.
  if (!settings.petWardrobePreferences.empty()) {
    json::Record map = json::Record::object();
    for (const auto& [pet, preference] : settings.petWardrobePreferences) map[pet] = wardrobe::to_json(preference);
    record["petWardrobePreferences"] = std::move(map);
  }
  if (!settings.petHorizontalFlip.empty()) {
    json::Record map = json::Record::object();
    for (const auto& [pet, flipped] : settings.petHorizontalFlip) map[pet] = flipped;
    record["petHorizontalFlip"] = std::move(map);
  }
  if (!settings.petActivityPreferences.empty()) {
    json::Record map = json::Record::object();
    for (const auto& [pet, enabled] : settings.petActivityPreferences) map[pet] = enabled;
    record["petActivityPreferences"] = std::move(map);
  }
  return record;
}

std::filesystem::path settings_path(const std::filesystem::path& data_dir) { return data_dir / "settings.json"; }

// One bad field costs the whole record: with "size": -1 the theme in the file is ignored too. The
// caller cannot tell a missing file from a rejected one.
Settings load_settings(const std::filesystem::path& data_dir) {
  auto text = files::read(settings_path(data_dir));
  if (!text) return Settings{};
  auto settings = Settings::from_text(*text);
  return settings ? std::move(*settings) : Settings{};
}

}  // namespace quimbly
