#include "teaching/archive/migration.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/image.h"
#include "base/json_reader.h"
#include "base/resources.h"
#include "base/utf8.h"
#include "library/atlas.h"
#include "library/outfits.h"
#include "library/package.h"
#include "library/pets.h"
#include "library/teaching_strip.h"
#include "locale/locale.h"
#include "teaching/contract.h"
#include "teaching/folders.h"

namespace quimbly::teaching::archive::migration {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSleepName = "sleep";

// The largest sheet there is: a version 2 atlas. Decoding never takes more.
constexpr std::uint64_t kMaxSheetPixels = std::uint64_t{library::ATLAS_WIDTH} * library::ATLAS_HEIGHT_V2;

// ---- The sprite-atlas contract ----------------------------------------------------------------------

// One animation of the packed sprite-atlas contract, as far as the archive cares.
struct AtlasRow {
  std::string label;
  std::uint32_t row = 0;
  std::vector<std::uint32_t> durations;

  static Result<AtlasRow> from_node(const json::Node& node);
};

constexpr auto kAtlasRow = json::shape("AtlasAnimation", false,
                                       std::make_tuple(json::field("label", &AtlasRow::label),
                                                       json::field("row", &AtlasRow::row),
                                                       json::field("durations", &AtlasRow::durations)));

Result<AtlasRow> AtlasRow::from_node(const json::Node& node) { return json::read_record<AtlasRow>(node, kAtlasRow); }

struct AtlasContract {
  std::map<std::string, AtlasRow> animations;

  static Result<AtlasContract> from_node(const json::Node& node);
};

constexpr auto kAtlasContract =
    json::shape("SpriteAtlas", false, std::make_tuple(json::field("animations", &AtlasContract::animations)));

Result<AtlasContract> AtlasContract::from_node(const json::Node& node) {
  return json::read_record<AtlasContract>(node, kAtlasContract);
}

// The rows of the nine base actions, in BASE_ACTIONS order. The contract is packed with the program,
// so a failure here is a defect of the build, reported rather than guessed around.
Result<std::vector<AtlasRow>> base_rows() {
  const auto text = resources::find(library::kAtlasContractPath);
  if (!text) return fail("{} is not packed", library::kAtlasContractPath);
  auto contract = json::read_text<AtlasContract>(*text);
  if (!contract) return fail("{}: {}", library::kAtlasContractPath, contract.error());
  std::vector<AtlasRow> rows;
  for (std::string_view name : library::BASE_ACTIONS) {
    auto found = contract->animations.find(std::string(name));
    if (found == contract->animations.end()) return fail("{} has no \"{}\"", library::kAtlasContractPath, name);
    rows.push_back(found->second);
  }
  return rows;
}

// ---- The pet's own pictures -------------------------------------------------------------------------

// The pet's sheet, decoded. Its path stays inside the pet's folder with no link on the way.
Result<image::Picture> read_sheet(const fs::path& data_dir, const library::Pet& pet) {
  const fs::path path = QUIMBLY_TRY(library::inside_pet_folder(data_dir, pet.id, pet.spritesheetPath));
  const std::string bytes = QUIMBLY_TRY(library::bounded(path, library::kSheetLimit, locale::t("host.pkgOutside")));
  return image::decode(bytes, kMaxSheetPixels);
}

// The PNG strip of one base action's row: its frames from the left, one cell high. A sheet too small for
// the row is refused before anything is cropped.
Result<std::string> cut_row(const image::Picture& sheet, std::string_view name, const AtlasRow& row) {
  const std::uint64_t width = std::uint64_t{library::CELL_WIDTH} * row.durations.size();
  const std::uint64_t bottom = (std::uint64_t{row.row} + 1) * library::CELL_HEIGHT;
  if (sheet.width < width || sheet.height < bottom) {
    return fail("The sprite sheet of {} × {} is too small for the row of \"{}\", which needs {} × {}", sheet.width,
                sheet.height, name, width, bottom);
  }
  return image::encode_png(image::crop(sheet, 0, row.row * library::CELL_HEIGHT, static_cast<std::uint32_t>(width),
                                       library::CELL_HEIGHT));
}

// The bytes of the pet's sleep original: its own sleep strip, or for the sample pet without one the
// packed sample strip; none for any other pet without one.
Result<std::optional<std::string>> sleep_strip(const fs::path& data_dir, const library::Pet& pet) {
  if (pet.sleepStrip) {
    const fs::path path = QUIMBLY_TRY(library::inside_pet_folder(data_dir, pet.id, *pet.sleepStrip));
    std::string bytes = QUIMBLY_TRY(library::bounded(path, limits().max_image_bytes, locale::t("host.pkgOutside")));
    return bytes;
  }
  if (pet.id != library::kSamplePetId) return std::optional<std::string>{};
  const auto packed = resources::find(kSampleSleepPath);
  if (!packed) return fail("{} is not packed", kSampleSleepPath);
  return std::string(*packed);
}

// ---- The legacy teaching files ----------------------------------------------------------------------

// `<data_dir>/pets/<pet_id>/custom/<below>` with no link on the way. Error: "<path>：<text>".
Result<fs::path> custom_file(const fs::path& data_dir, std::string_view pet_id, const fs::path& below) {
  auto path = files::without_links(data_dir / "pets", fs::path(pet_id) / "custom" / below, kOffPath);
  if (!path) return fail("{}：{}", (custom_dir(data_dir, pet_id) / below).string(), path.error());
  return path;
}

Result<Layer> read_version(const fs::path& data_dir, std::string_view pet_id, const std::string& file_name) {
  const fs::path file = QUIMBLY_TRY(custom_file(data_dir, pet_id, fs::path("versions") / file_name));
  return read_json<Layer>(file);
}

std::string version_file(std::uint32_t revision) { return std::to_string(revision) + ".json"; }

// The revision a file of versions/ holds: its extension exactly "json" and its stem a whole number that
// fits 32 bits, in decimal digits after one optional "+". None for any other name.
std::optional<std::uint32_t> revision_of(const fs::path& name) {
  if (name.extension() != ".json") return std::nullopt;
  const std::string stem = name.stem().string();
  std::string_view digits = stem;
  if (!utf8::is_valid(digits)) return std::nullopt;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The names in a folder, in byte order; none when it cannot be listed, and entries that cannot be read
// are left out.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return names;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    names.push_back(entries->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One version the build takes its actions from.
struct VersionSource {
  std::string summary;
  std::uint64_t accepted_at = 0;
  std::string file;          // its file in versions/
  bool listed = false;       // the history lists it
};

// Every version the build reads, by revision: those the history lists (a revision listed twice keeps
// its later entry), then the files of versions/ it does not list, with no summary and acceptedAt 0. An
// unlisted revision whose file is not named plainly ("007.json") is read from that file; when several
// files name one revision, its plain name wins, else the first in byte order.
std::map<std::uint32_t, VersionSource> versions(const fs::path& data_dir, std::string_view pet_id,
                                                const History& history) {
  std::map<std::uint32_t, VersionSource> found;
  for (const Version& version : history.versions) {
    found.insert_or_assign(version.version,
                           VersionSource{version.summary, version.accepted_at, version_file(version.version), true});
  }
  auto folder = files::without_links(data_dir / "pets", fs::path(pet_id) / "custom" / "versions", kOffPath);
  if (!folder) return found;
  for (const std::string& name : names_in(*folder)) {
    const auto revision = revision_of(name);
    if (!revision) continue;
    auto [at, added] = found.try_emplace(*revision, VersionSource{"", 0, name, false});
    if (!added && !at->second.listed && name == version_file(*revision)) at->second.file = name;
  }
  return found;
}

// The ids of the drafts waiting under drafts/ (their folder names, invalid UTF-8 replaced), in byte order,
// each once, without the intakes under way (".").
std::vector<std::string> draft_ids(const fs::path& data_dir) {
  std::vector<std::string> ids;
  for (const std::string& name : names_in(data_dir / "drafts")) {
    std::string id = utf8::sanitize(name);
    if (!id.starts_with('.')) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// `action` pointing at its stored copy under assets/: the strip it names in the custom folder, checked,
// gives the content-addressed name remember_bytes stored it under.
Result<CustomAction> stored_copy(const fs::path& data_dir, std::string_view pet_id, const CustomAction& action) {
  QUIMBLY_TRY(library::relative(action.image));
  const fs::path path = QUIMBLY_TRY(custom_file(data_dir, pet_id, fs::path(action.image)));
  const std::string bytes = QUIMBLY_TRY(library::bounded(path, limits().max_image_bytes));
  const std::string extension = QUIMBLY_TRY(library::validate_strip(bytes, static_cast<std::uint32_t>(action.durations.size())));
  CustomAction copy = action;
  copy.image = asset_image(bytes, extension);
  return copy;
}

// ---- The build --------------------------------------------------------------------------------------

Result<Collection> build(const fs::path& data_dir, const library::Pet& pet, const clock::Clock& clock) {
  const std::string& pet_id = pet.id;
  const History history = QUIMBLY_TRY(legacy_history(data_dir, pet_id));
  Collection collection;
  collection.revision = history.current;
  if (history.current != 0) collection.layer = QUIMBLY_TRY(read_version(data_dir, pet_id, version_file(history.current)));

  // The pet's own rows and sleep strip, as they are now.
  const std::vector<AtlasRow> rows = QUIMBLY_TRY(base_rows());
  const image::Picture sheet = QUIMBLY_TRY(read_sheet(data_dir, pet));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view name = library::BASE_ACTIONS[i];
    const std::string strip = QUIMBLY_TRY(cut_row(sheet, name, rows[i]));
    const CustomAction action{rows[i].label, "", rows[i].durations, std::nullopt};
    QUIMBLY_TRY(remember_bytes(data_dir, pet_id, collection, name, action, strip, "", true, 0, true));
  }
  const auto strip = QUIMBLY_TRY(sleep_strip(data_dir, pet));
  if (strip) {
    QUIMBLY_TRY(remember_bytes(data_dir, pet_id, collection, kSleepName, sample_sleep_action(), *strip, "", true, 0, true));
  }

  // Every accepted version, oldest first, so an action keeps the date it was first accepted.
  const fs::path custom = custom_dir(data_dir, pet_id);
  for (const auto& [revision, version] : versions(data_dir, pet_id, history)) {
    const Layer layer = QUIMBLY_TRY(read_version(data_dir, pet_id, version.file));
    for (const auto& [name, action] : layer.actions) {
      QUIMBLY_TRY(remember(data_dir, pet_id, collection, name, action, custom, version.summary, true, version.accepted_at));
    }
  }

  // The drafts still waiting for the user. One that cannot be read is not this build's to judge.
  for (const std::string& id : draft_ids(data_dir)) {
    const auto draft = load_draft(data_dir, id);
    if (!draft || draft->first.pet_id != pet_id) continue;
    QUIMBLY_TRY(collect_draft(data_dir, collection, id));
  }

  // The layer the pet plays now, then pointed at the stored strips: from here on the archive alone
  // keeps it.
  const std::uint64_t built_at = now(clock);
  for (const auto& [name, action] : collection.layer.actions) {
    QUIMBLY_TRY(remember(data_dir, pet_id, collection, name, action, custom, "", true, built_at));
  }
  for (auto& [name, action] : collection.layer.actions) action = QUIMBLY_TRY(stored_copy(data_dir, pet_id, action));

  QUIMBLY_TRY(write(data_dir, pet_id, collection));
  return collection;
}

}  // namespace

CustomAction sample_sleep_action() {
  return CustomAction{
      "睡觉", "", {160, 220, 300, 180, 175, 175, 175, 175, 175, 175, 175, 175, 140, 320, 290, 220}, {{5, 12}}};
}

Result<Collection> load(const fs::path& data_dir, std::string_view pet_id, const clock::Clock& clock) {
  const library::Pet pet = QUIMBLY_TRY(library::read_pet(data_dir, pet_id));
  const fs::path archive = QUIMBLY_TRY(custom_file(data_dir, pet.id, kFileName));
  std::error_code error;
  if (fs::symlink_status(archive, error).type() != fs::file_type::not_found) return read_json<Collection>(archive);
  return build(data_dir, pet, clock);
}

}  // namespace quimbly::teaching::archive::migration
