#include "core/settings.h"

#include <algorithm>

#include "base/files.h"

namespace quimbly {
namespace {

constexpr std::uint32_t kLargestSize = 280;

// Reads member `key` into `target` with `read` when it is present; errors name the key.
template <class T, class Read>
Status member(const json::Fields& fields, std::string_view key, T& target, Read read) {
  const json::Value* value = fields.find(key);
  if (value == nullptr) return ok();
  auto result = read(*value);
  if (!result) return fail("{} at `{}`", result.error(), key);
  target = std::move(*result);
  return ok();
}

template <class T>
Status member(const json::Fields& fields, std::string_view key, T& target) {
  return member(fields, key, target, [](const json::Value& value) { return json::read<T>(value); });
}

Result<std::array<std::int32_t, 2>> read_position(const json::Value& value) {
  auto numbers = json::read<std::vector<std::int32_t>>(value);
  if (!numbers) return fail(std::move(numbers).error());
  if (numbers->size() != 2) return fail("invalid length {}, expected a tuple of size 2", numbers->size());
  return std::array<std::int32_t, 2>{(*numbers)[0], (*numbers)[1]};
}

Result<HomeCard> read_card(const json::Value& value) {
  auto fields = json::Fields::of(value, "struct HomeCard");
  if (!fields) return fail(std::move(fields).error());
  auto id = fields->get<std::string>("id");
  if (!id) return fail(std::move(id).error());
  return HomeCard{std::move(*id)};
}

}  // namespace

Result<Settings> Settings::from_json(const json::Value& value) {
  auto fields = json::Fields::of(value, "struct Settings");
  if (!fields) return fail(std::move(fields).error());
  Settings settings;
  QUIMBLY_TRY(member(*fields, "activeId", settings.activeId));
  QUIMBLY_TRY(member(*fields, "visible", settings.visible));
  QUIMBLY_TRY(member(*fields, "paused", settings.paused));
  QUIMBLY_TRY(member(*fields, "size", settings.size, [](const json::Value& v) -> Result<std::uint32_t> {
    auto size = json::read<std::uint32_t>(v);
    if (!size) return size;
    return std::min(*size, kLargestSize);
  }));
  QUIMBLY_TRY(member(*fields, "position", settings.position,
                     [](const json::Value& v) -> Result<std::optional<std::array<std::int32_t, 2>>> {
                       if (v.is_null()) return std::nullopt;
                       auto position = read_position(v);
                       if (!position) return fail(std::move(position).error());
                       return *position;
                     }));
  QUIMBLY_TRY(member(*fields, "positionScale", settings.positionScale));
  QUIMBLY_TRY(member(*fields, "behaviors", settings.behaviors, [](const json::Value& v) -> Result<json::Value> {
    if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
    return v;
  }));
  QUIMBLY_TRY(member(*fields, "theme", settings.theme));
  QUIMBLY_TRY(member(*fields, "skin", settings.skin));
  QUIMBLY_TRY(member(*fields, "homeCards", settings.homeCards,
                     [](const json::Value& v) -> Result<std::optional<std::vector<HomeCard>>> {
                       if (v.is_null()) return std::nullopt;
                       if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
                       std::vector<HomeCard> cards;
                       for (const auto& card : v) cards.push_back(QUIMBLY_TRY(read_card(card)));
                       return cards;
                     }));
  QUIMBLY_TRY(member(*fields, "petWardrobePreferences", settings.petWardrobePreferences));
  QUIMBLY_TRY(member(*fields, "petHorizontalFlip", settings.petHorizontalFlip));
  QUIMBLY_TRY(member(*fields, "petActivityPreferences", settings.petActivityPreferences));
  return settings;
}

Result<Settings> Settings::from_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value).error());
  return from_json(*value);
}

json::Record to_json(const Settings& settings) {
  json::Record record = json::Record::object();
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

Settings load_settings(const std::filesystem::path& data_dir) {
  auto text = files::read(settings_path(data_dir));
  if (!text) return Settings{};
  auto settings = Settings::from_text(*text);
  return settings ? std::move(*settings) : Settings{};
}

}  // namespace quimbly
