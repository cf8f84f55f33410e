/*
 * Loads pet records from the data directory and turns them into what the user sees. An id must
 * pass the character rule before it becomes part of a path; the bytes then come through
 * `files::kept_reads()`, are parsed by the field table, and are refused unless they name the same
 * id and declare only paths inside the folder. Localizing comes last and works on a copy, so the
 * stored record keeps its own texts. Listing runs the same chain over the entries of `pets/` and
 * sorts what passed.
 */
#include "library/pets.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "base/files.h"
#include "base/utf8.h"
#include "locale/locale.h"
#include "wardrobe/validate.h"

namespace quimbly::library {
namespace {

namespace fs = std::filesystem;
using json::field;
using json::Presence;

// The sample pet's stock texts, replaced by the user's language while they are unchanged.
constexpr std::string_view kStockName = "Pimsy";
// Matched byte for byte against the record: a single differing character makes the text count as
// the user's own, and it is then shown untranslated.
constexpr std::string_view kStockDescription = "一只温暖的原创橘白小猫，安静陪伴，也会好奇地四处走走。";
constexpr std::string_view kStockOutfitId = "moon-pajamas";
constexpr std::string_view kStockOutfitName = "月牙睡衣";

constexpr std::size_t kMaxPetIdLength = 80;

// Reading and writing share this table, so a member of `Pet` left out of it would be neither
// loaded nor saved.
const auto kPetShape = json::shape(
    "Pet", false,
    std::tuple{field("id", &Pet::id),
               field("displayName", &Pet::displayName),
               field("description", &Pet::description, Presence::defaulted),
               field("spriteVersionNumber", &Pet::spriteVersionNumber, Presence::defaulted),
               field("spritesheetPath", &Pet::spritesheetPath),
               field("sleepStrip", &Pet::sleepStrip, Presence::optional),
               field("revision", &Pet::revision, Presence::defaulted),
               field("behavior", &Pet::behavior, Presence::optional_null),
               field("fingerprint", &Pet::fingerprint, Presence::defaulted),
               field("gazeAnchor", &Pet::gazeAnchor, Presence::optional),
               field("wardrobe", &Pet::wardrobe, Presence::optional),
               field("activities", &Pet::activities, Presence::optional)});

std::string text_of(std::string_view key) { return locale::t_in(locale::current(), key); }

// Joins the id unchecked; `read_pet` applies `is_pet_id` before calling this.
fs::path pet_json_path(const fs::path& data_dir, std::string_view id) {
  return data_dir / "pets" / std::string(id) / "pet.json";
}

}  // namespace

Result<Pet> Pet::from_node(const json::Node& node) { return json::read_record<Pet>(node, kPetShape); }

Result<Pet> Pet::from_json(const json::Value& value) { return json::read<Pet>(value); }

json::Record to_json(const Pet& pet) { return json::write_record(pet, kPetShape); }

std::string localize_pimsy_desc(std::string_view id, std::string_view description, std::string_view locale_id) {
  if (id == kSamplePetId && description == kStockDescription) return locale::t_in(locale_id, "pet.pimsy.desc");
  return std::string(description);
}

Pet Pet::localized() const {
  Pet out = *this;
  if (id != kSamplePetId) return out;
  // Taken once, so that name, description and outfit label all come out in the same language.
  const std::string locale_id(locale::current());
  if (displayName == kStockName) out.displayName = locale::t_in(locale_id, "pet.pimsy.name");
  out.description = localize_pimsy_desc(id, description, locale_id);
  if (out.wardrobe) {
    for (auto& outfit : out.wardrobe->outfits) {
      // Both id and label must match: a renamed pajama outfit keeps the name it was given.
      if (outfit.id == kStockOutfitId && outfit.displayName == kStockOutfitName) {
        outfit.displayName = locale::t_in(locale_id, "pet.pimsy.outfit.moonPajamas");
      }
    }
  }
  return out;
}

bool is_pet_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxPetIdLength) return false;
  // Dots and slashes fail here, so "..", "a/b" or "pet.json" can never pass as an id, and a
  // passing id is always a single path component.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<std::string> bounded(const fs::path& file, std::uint64_t limit, std::string not_file) {
  return files::read_bounded(file, limit, {.not_file = std::move(not_file), .too_big = text_of("host.pkgFileSize")});
}

Status relative(std::string_view path) {
  auto refused = [] { return fail(text_of("host.pkgAssetPath")); };
  if (path.empty() || path.find('\\') != std::string_view::npos || path.front() == '/') return refused();
  bool first = true;
  std::size_t start = 0;
  // Walks the components between slashes. For "a/../b" the first slash is at 1, giving "a"; the
  // next search starts at 2, finds the slash at 4 and gives "..", which is refused. With "a/" the
  // last start equals the size and yields an empty component, which passes.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view component = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (component == "..") return refused();
    if (component == "." && first) return refused();
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return ok();
}

Status check_declared_paths(const Pet& pet) {
  QUIMBLY_TRY(relative(pet.spritesheetPath));
  if (pet.sleepStrip) QUIMBLY_TRY(relative(*pet.sleepStrip));
  if (pet.wardrobe) {
    for (const auto& outfit : pet.wardrobe->outfits) {
      QUIMBLY_TRY(relative(outfit.spritesheetPath));
      if (outfit.sleepStrip) QUIMBLY_TRY(relative(*outfit.sleepStrip));
    }
  }
  if (pet.activities) {
    for (const auto& activity : *pet.activities) {
      // Only the paths matter here; the frame counts are ignored and no picture is opened.
      for (const auto& [path, frames] : wardrobe::activity_strip_specs(activity)) {
        QUIMBLY_TRY(relative(path));
      }
    }
  }
  return ok();
}

Result<Pet> read_pet(const fs::path& data_dir, std::string_view id) {
  if (!is_pet_id(id)) return fail(text_of("host.petIdBad"));
  // A pet.json reached through a link is read as the file it leads to (the id check below keeps it
  // to this pet); what is opened is then that file itself. Every chat turn reads the active pet's
  // record: an unchanged one is not read again.
  const fs::path record = pet_json_path(data_dir, id);
  const std::string bytes = QUIMBLY_TRY(files::kept_reads().read(record, [&]() -> Result<std::string> {
    std::error_code error;
    // `bounded` refuses a final link, so the path is resolved first; a missing file already fails
    // at this step.
    const fs::path file = fs::canonical(record, error);
    if (error) return fail(files::os_error(error));
    return bounded(file, kPetJsonLimit);
  }));
  // Only the bytes may be reused between calls: parsing, the id check and the path check run every
  // time.
  Pet pet = QUIMBLY_TRY(json::read_text<Pet>(bytes));
  // Commands address a pet's files by the record's id; a record that names another pet than its
  // folder (a copied folder, a link to another pet) would let them act on that other pet's files.
  if (pet.id != id) return fail(text_of("host.petIdBad"));
  QUIMBLY_TRY(check_declared_paths(pet));
  return pet;
}

Result<Pet> pet(const fs::path& data_dir, std::string_view id) {
  Pet stored = QUIMBLY_TRY(read_pet(data_dir, id));
  // For display only: saved back, a translated text would no longer equal the stock text and would
  // stay in that language.
  return stored.localized();
}

Result<std::vector<Pet>> list(const fs::path& data_dir) {
  std::error_code error;
  fs::directory_iterator entries(data_dir / "pets", error);
  if (error) return fail(files::os_error(error));
  std::vector<Pet> pets;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return fail(files::os_error(error));
    const std::string name = entries->path().filename().string();
    if (!utf8::is_valid(name)) continue;
    auto stored = read_pet(data_dir, name);
    if (stored) pets.push_back(stored->localized());
  }
  // A failed increment turns the iterator into the end iterator and the loop simply stops; this
  // test tells a broken listing from a finished one.
  if (error) return fail(files::os_error(error));
  // Sorts after localizing, so the sample pet is placed by its translated name.
  std::stable_sort(pets.begin(), pets.end(),
                   [](const Pet& a, const Pet& b) { return a.displayName < b.displayName; });
  return pets;
}

}  // namespace quimbly::library
