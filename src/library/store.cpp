#include "library/store.h"

#include <cerrno>
#include <map>
#include <memory>
#include <system_error>
#include <variant>

#include "base/digest.h"
#include "base/files.h"
#include "base/image.h"
#include "base/resources.h"
#include "library/atlas.h"
#include "base/json_files.h"
#include "library/parse.h"
#include "library/teaching_strip.h"
#include "library/thumbnails.h"
#include "locale/locale.h"
#include "wardrobe/validate.h"

namespace quimbly::library {
namespace {

namespace fs = std::filesystem;

std::string short_hex(std::string_view hex, std::size_t digits) { return std::string(hex.substr(0, digits)); }

// A declared path that stays inside the folder by its text and names a regular file there now.
bool names_file(const fs::path& folder, std::string_view path) {
  if (!relative(path)) return false;
  std::error_code error;
  return fs::is_regular_file(folder / fs::path(path), error);
}

Result<std::string> check_sleep_strip(std::string_view bytes) {
  if (bytes.size() > kSleepLimit) return fail(locale::t("host.pkgSleepBig"));
  return library::validate_strip(bytes, library::kSleepFrames);
}

// The package's wardrobe with what the existing pet's wardrobe lends it: sleep strips its outfits lack
// and the outfits it does not bring, while their files are still in the folder. Schedule rules of the
// existing wardrobe never carry over.
std::optional<wardrobe::PetWardrobe> merge_wardrobe(const fs::path& folder,
                                                    const std::optional<wardrobe::PetWardrobe>& incoming,
                                                    const wardrobe::PetWardrobe& existing) {
  wardrobe::PetWardrobe merged = incoming.value_or(wardrobe::PetWardrobe{});
  for (auto& outfit : merged.outfits) {
    if (outfit.sleepStrip) continue;
    for (const auto& old : existing.outfits) {
      if (old.id != outfit.id) continue;
      if (old.sleepStrip && names_file(folder, *old.sleepStrip)) outfit.sleepStrip = old.sleepStrip;
      break;
    }
  }
  for (const auto& old : existing.outfits) {
    if (merged.outfits.size() >= kMaxMergedOutfits) break;
    bool held = false;
    for (const auto& outfit : merged.outfits) held = held || outfit.id == old.id;
    if (held || !names_file(folder, old.spritesheetPath)) continue;
    wardrobe::PetOutfit copy = old;
    if (copy.sleepStrip && !names_file(folder, *copy.sleepStrip)) copy.sleepStrip.reset();
    merged.outfits.push_back(std::move(copy));
  }
  if (merged.outfits.empty()) return std::nullopt;
  return merged;
}

// Outfit thumbnails are named after the outfit's path, not its picture; a store may change the
// picture behind a path, so every one of them goes.
void delete_outfit_thumbnails(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("thumbnail-outfit-") && name.ends_with(".png")) fs::remove(entry.path(), error);
  }
}

}  // namespace

std::mutex& library_lock(const fs::path& data_dir) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code error;
  fs::path absolute = fs::absolute(data_dir, error);
  std::string key = (error ? data_dir : absolute).lexically_normal().string();
  while (key.size() > 1 && key.ends_with('/')) key.pop_back();
  std::lock_guard lock(guard);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

namespace {

Result<std::string_view> packed(std::string_view path) {
  auto bytes = resources::find(path);
  if (!bytes) return fail("the program lacks its packed file {}", path);
  return *bytes;
}

}  // namespace

json::Record to_json(const ImportResult& result) {
  json::Record record = json::Record::object();
  record["pet"] = to_json(result.pet);
  record["updated"] = result.updated;
  return record;
}

namespace {

// A thumbnail to cache: a checked sheet's first cell, encoded as it is written, or a PNG made ahead.
using ThumbnailSource = std::variant<image::Picture, std::string_view>;

Status cache(const fs::path& target, const ThumbnailSource& source) {
  if (const auto* cell = std::get_if<image::Picture>(&source)) return cache_thumbnail(target, *cell);
  return cache_png_thumbnail(target, std::get<std::string_view>(source));
}

// What the checks of a package found, which writing it needs.
struct Checked {
  std::string sheet_extension;
  std::optional<std::string> sleep_extension;
  ThumbnailSource thumbnail;
  std::vector<ThumbnailSource> outfit_thumbnails;  // one per outfit sheet, in order
  // Files made ahead for the pet's folder of learned things, by their paths below "custom/".
  std::vector<std::pair<std::string_view, std::string_view>> learned;
};

// Whether `folder` is missing or holds nothing.
bool empty_or_missing(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) return !error;
  return fs::is_empty(folder, error) && !error;
}

// Copies the ready-made files of learned things into the pet's "custom/" folder when the pet has none
// yet and no draft waits that a build would fold in. Files in subfolders (the strips) come first, each
// written once under its content's name; the folder's own files (the archive naming them) after them,
// so that an archive on the disk never names a strip that is not there.
Status place_learned(const fs::path& data_dir, const fs::path& folder, const Checked& checked) {
  if (checked.learned.empty()) return ok();
  const fs::path custom = folder / "custom";
  std::error_code error;
  if (fs::symlink_status(custom, error).type() != fs::file_type::not_found) return ok();
  if (!empty_or_missing(data_dir / "drafts")) return ok();
  // The strips first, folder by folder, each folder flushed once for all its files.
  std::map<fs::path, std::vector<files::NewFile>> strips;
  for (const auto& [below, bytes] : checked.learned) {
    if (below.find('/') == std::string_view::npos) continue;
    const fs::path relative(below);
    strips[relative.parent_path()].push_back({relative.filename(), bytes});
  }
  for (const auto& [below, written_together] : strips) {
    fs::create_directories(custom / below, error);
    if (error) return fail(files::os_error(error));
    auto written = files::write_new_together(custom / below, written_together, files::Permissions{.bits = 0644, .masked = true});
    if (!written) return fail(written.error().text());
  }
  for (const auto& [below, bytes] : checked.learned) {
    if (below.find('/') == std::string_view::npos) QUIMBLY_TRY(json_files::write_file_atomic(custom / fs::path(below), bytes));
  }
  return ok();
}

Result<Checked> check(const Package& package) {
  const Pet& pet = package.pet;
  CheckedSheet main = QUIMBLY_TRY(validate(package.sheet, pet.spriteVersionNumber));
  Checked checked{.sheet_extension = std::move(main.extension), .thumbnail = std::move(main.thumbnail)};
  if (package.sleep) {
    checked.sleep_extension = QUIMBLY_TRY(check_sleep_strip(*package.sleep));
  } else if (pet.sleepStrip) {
    return fail(locale::t("host.noSleep"));
  }
  for (const auto& outfit : package.outfitSheets) {
    CheckedSheet sheet = QUIMBLY_TRY(validate(outfit.bytes, pet.spriteVersionNumber));
    checked.outfit_thumbnails.emplace_back(std::move(sheet.thumbnail));
  }
  for (const auto& strip : package.outfitSleeps) QUIMBLY_TRY(check_sleep_strip(strip.bytes));
  for (const auto& strip : package.activityStrips) {
    QUIMBLY_TRY(wardrobe::validate_activity_strip(strip.bytes, strip.frameCount));
  }
  // The pictures are written under the paths they came with: each must stay inside the pet's folder,
  // whoever built the package.
  for (const auto& file : package.outfitSheets) QUIMBLY_TRY(relative(file.path));
  for (const auto& file : package.outfitSleeps) QUIMBLY_TRY(relative(file.path));
  for (const auto& file : package.activityStrips) QUIMBLY_TRY(relative(file.path));
  return checked;
}

// Writes a package whose pictures have passed their checks (see `store_package`).
Result<ImportResult> write(const fs::path& data_dir, Package package, const Checked& checked) {
  Pet& pet = package.pet;
  const std::string fingerprint = digest::sha256_hex(package.sheet);
  if (pet.id == kImportedPetId) pet.id = "pet-" + short_hex(fingerprint, 12);
  // The id names a folder: only an id of the id rule may (a package's was checked when it was parsed).
  if (!is_pet_id(pet.id)) return fail(locale::t("host.petIdBad"));

  std::lock_guard writing(library_lock(data_dir));
  const fs::path folder = data_dir / "pets" / pet.id;
  std::error_code error;
  const bool updated = fs::exists(folder / "pet.json", error);
  std::optional<Pet> existing;
  if (updated) {
    if (auto old = read_pet(data_dir, pet.id)) existing = std::move(*old);
  }

  fs::create_directories(folder, error);
  if (error) return fail(files::os_error(error));

  if (package.sleep) {
    std::string name = "sleep-" + short_hex(digest::sha256_hex(*package.sleep), 16) + "." + *checked.sleep_extension;
    QUIMBLY_TRY(json_files::write_file_atomic(folder / name, *package.sleep));
    pet.sleepStrip = name;
  } else if (existing && existing->sleepStrip && names_file(folder, *existing->sleepStrip)) {
    pet.sleepStrip = existing->sleepStrip;
  }

  if (existing && existing->wardrobe) pet.wardrobe = merge_wardrobe(folder, pet.wardrobe, *existing->wardrobe);

  if (updated) delete_outfit_thumbnails(folder);

  for (std::size_t i = 0; i < package.outfitSheets.size(); ++i) {
    const PackageFile& outfit = package.outfitSheets[i];
    QUIMBLY_TRY(json_files::write_file_atomic(folder / fs::path(outfit.path), outfit.bytes));
    (void)cache(outfit_thumbnail_path(folder, outfit.path), checked.outfit_thumbnails[i]);
  }
  for (const PackageFile& strip : package.outfitSleeps) {
    QUIMBLY_TRY(json_files::write_file_atomic(folder / fs::path(strip.path), strip.bytes));
  }
  for (const ActivityStripFile& strip : package.activityStrips) {
    QUIMBLY_TRY(json_files::write_file_atomic(folder / fs::path(strip.path), strip.bytes));
  }

  pet.fingerprint = fingerprint;
  pet.spritesheetPath = "spritesheet-" + short_hex(fingerprint, 16) + "." + checked.sheet_extension;
  QUIMBLY_TRY(json_files::write_file_atomic(folder / pet.spritesheetPath, package.sheet));
  (void)cache(thumbnail_path(folder, pet.spritesheetPath), checked.thumbnail);

  // Cut short, it leaves no archive file: the archive is then built from the pet's files, as for any pet.
  (void)place_learned(data_dir, folder, checked);

  if (existing) (void)json_files::write_json(folder / "pet.prev.json", *existing);
  QUIMBLY_TRY(json_files::write_json(folder / "pet.json", pet));
  return ImportResult{pet.localized(), updated};
}

}  // namespace

Result<ImportResult> store_package(const fs::path& data_dir, Package package) {
  // Checks: nothing is written before all of them have passed.
  Checked checked = QUIMBLY_TRY(check(package));
  return write(data_dir, std::move(package), checked);
}

Result<Package> sample_package() {
  std::string_view description = QUIMBLY_TRY(packed(kSamplePetJson));
  std::string_view sheet = QUIMBLY_TRY(packed(kSampleSheet));
  std::string_view outfit_sheet = QUIMBLY_TRY(packed(kSampleOutfitSheet));
  std::string_view outfit_sleep = QUIMBLY_TRY(packed(kSampleOutfitSleep));
  Package package;
  package.outfitSheets.push_back({"outfits/moon-pajamas.webp", std::string(outfit_sheet)});
  package.outfitSleeps.push_back({"outfits/moon-pajamas-sleep.png", std::string(outfit_sleep)});
  package.pet = QUIMBLY_TRY(parse(description));
  package.sheet = std::string(sheet);
  return package;
}

Result<ImportResult> store_example(const fs::path& data_dir) {
  Package package = QUIMBLY_TRY(sample_package());
  // The packed pictures passed the atlas and strip checks when the program was built (the library's
  // tests run them on these very bytes), and their thumbnails were packed ready-made; only the sheet's
  // format is read again, from its first bytes.
  auto format = image::detect(package.sheet);
  if (!format) return fail(locale::t("host.pkgSheetType"));
  const std::string_view thumbnail = QUIMBLY_TRY(packed(kSampleThumbnail));
  const std::string_view outfit_thumbnail = QUIMBLY_TRY(packed(kSampleOutfitThumbnail));
  Checked checked{.sheet_extension = std::string(image::extension(*format)),
                  .thumbnail = thumbnail,
                  .outfit_thumbnails = {outfit_thumbnail},
                  .learned = {}};
  for (std::string_view path : resources::list(kSampleCustomFolder)) {
    const std::string_view bytes = QUIMBLY_TRY(packed(path));
    checked.learned.emplace_back(path.substr(kSampleCustomFolder.size()), bytes);
  }
  return write(data_dir, std::move(package), checked);
}

Result<ImportResult> import(const fs::path& data_dir, const fs::path& source) {
  Package package = QUIMBLY_TRY(read_package(source));
  return store_package(data_dir, std::move(package));
}

Result<ImportResult> import_delivery(const fs::path& data_dir, const fs::path& folder) {
  Package package = QUIMBLY_TRY(read_delivered_package(folder));
  return store_package(data_dir, std::move(package));
}

}  // namespace quimbly::library
