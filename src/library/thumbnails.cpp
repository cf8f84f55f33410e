/*
 * Turns a pet id and a declared path or outfit id into a real file in the pet's folder, and makes
 * thumbnails from the sheets found that way. The lookups by id read the pet afresh and pass
 * through `resolve_asset`, which checks the declaration first and the location on disk second. A
 * missing thumbnail goes on through `make_thumbnail` to `cache_thumbnail` and
 * `cache_png_thumbnail`, while a cached one is returned without touching the sheet.
 */
#include "library/thumbnails.h"

#include <algorithm>
#include <system_error>

#include "base/digest.h"
#include "base/files.h"
#include "library/atlas.h"
#include "library/package.h"
#include "locale/locale.h"
#include "wardrobe/validate.h"

namespace quimbly::library {
namespace {

namespace fs = std::filesystem;

// Matches the text as written, without normalizing: "./a.png" does not match a declared "a.png",
// though both would name the same file.
bool declares(const Pet& pet, std::string_view path) {
  if (pet.spritesheetPath == path) return true;
  if (pet.sleepStrip && *pet.sleepStrip == path) return true;
  if (pet.wardrobe) {
    for (const auto& outfit : pet.wardrobe->outfits) {
      if (outfit.spritesheetPath == path) return true;
      if (outfit.sleepStrip && *outfit.sleepStrip == path) return true;
    }
  }
  if (pet.activities) {
    for (const auto& activity : *pet.activities) {
      for (const auto& [strip, frames] : wardrobe::activity_strip_specs(activity)) {
        if (strip == path) return true;
      }
    }
  }
  return false;
}

// Component-wise: "/a/bc" is not inside "/a/b".
bool is_inside(const fs::path& file, const fs::path& folder) {
  // For folder /a/b and file /a/b/c the folder runs out first and "c" is left over, so the file is
  // inside. The folder itself leaves nothing over and is refused.
  auto [folder_end, file_end] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return folder_end == folder.end() && file_end != file.end();
}

// The result points into `pet`, so it is valid only while that pet lives unchanged. Of outfits
// sharing an id, the first wins; a pet without a wardrobe gives null, just like an unknown id.
const wardrobe::PetOutfit* find_outfit(const Pet& pet, std::string_view outfit_id) {
  if (!pet.wardrobe) return nullptr;
  for (const auto& outfit : pet.wardrobe->outfits) {
    if (outfit.id == outfit_id) return &outfit;
  }
  return nullptr;
}

std::string unknown_outfit(std::string_view outfit_id) {
  return fmt::format("Unknown wardrobe outfit: {}", outfit_id);
}

fs::path pet_folder(const fs::path& data_dir, const Pet& pet) { return data_dir / "pets" / pet.id; }

// Reads the sheet at `path`, checks it as an atlas and caches its first cell at `target`.
Result<fs::path> make_thumbnail(const fs::path& sheet, std::uint8_t sprite_version, const fs::path& target) {
  std::string bytes = QUIMBLY_TRY(bounded(sheet, kSheetLimit, locale::t("host.pkgOutside")));
  CheckedSheet checked = QUIMBLY_TRY(validate(bytes, sprite_version));
  // A failure to cache fails the whole request here, since the caller is promised a path to an
  // existing file.
  QUIMBLY_TRY(cache_thumbnail(target, checked.thumbnail));
  return target;
}

}  // namespace

bool is_default_outfit(std::string_view outfit_id) { return outfit_id.empty() || outfit_id == "default"; }

Result<fs::path> resolve_asset(const fs::path& data_dir, const Pet& pet, std::string_view path) {
  // Must come before the join below: appending an absolute path with `/` would discard the folder.
  QUIMBLY_TRY(relative(path));
  if (!declares(pet, path)) return fail(locale::t("host.pkgAssetPath"));
  std::error_code error;
  // Both sides are made canonical, so links are followed before the comparison and a library that
  // is itself reached through a link still matches. `canonical` needs an existing path, so a
  // missing file ends with the system's text.
  fs::path folder = fs::canonical(pet_folder(data_dir, pet), error);
  if (error) return fail(files::os_error(error));
  fs::path file = fs::canonical(folder / fs::path(path), error);
  if (error) return fail(files::os_error(error));
  if (!is_inside(file, folder) || !fs::is_regular_file(file, error)) return fail(locale::t("host.pkgOutside"));
  return file;
}

Result<fs::path> pet_asset_path(const fs::path& data_dir, std::string_view id, std::string_view path) {
  Pet pet = QUIMBLY_TRY(read_pet(data_dir, id));
  return resolve_asset(data_dir, pet, path);
}

Result<fs::path> outfit_sheet_path(const fs::path& data_dir, std::string_view pet_id, std::string_view outfit_id) {
  Pet pet = QUIMBLY_TRY(read_pet(data_dir, pet_id));
  // Decided before the wardrobe is searched, so a wardrobe outfit whose id is "default" is not
  // reached here.
  if (is_default_outfit(outfit_id)) return resolve_asset(data_dir, pet, pet.spritesheetPath);
  const wardrobe::PetOutfit* outfit = find_outfit(pet, outfit_id);
  if (outfit == nullptr) return fail(unknown_outfit(outfit_id));
  return resolve_asset(data_dir, pet, outfit->spritesheetPath);
}

Result<fs::path> outfit_sleep_path(const fs::path& data_dir, std::string_view pet_id,
                                   const std::optional<std::string>& outfit_id) {
  Pet pet = QUIMBLY_TRY(read_pet(data_dir, pet_id));
  if (outfit_id && !is_default_outfit(*outfit_id)) {
    const wardrobe::PetOutfit* outfit = find_outfit(pet, *outfit_id);
    if (outfit != nullptr && outfit->sleepStrip) {
      // Only success returns; the error is dropped so that a missing outfit strip falls back to
      // the pet's own.
      if (auto path = resolve_asset(data_dir, pet, *outfit->sleepStrip)) return path;
    }
  }
  if (!pet.sleepStrip) return fail(locale::t("host.noSleep"));
  return resolve_asset(data_dir, pet, *pet.sleepStrip);
}

fs::path thumbnail_path(const fs::path& pet_folder, std::string_view sheet_path) {
  // Hashing turns a path with slashes, such as "outfits/a.png", into one file name of fixed
  // length.
  return pet_folder / ("thumbnail-" + digest::sha256_hex(sheet_path) + ".png");
}

fs::path outfit_thumbnail_path(const fs::path& pet_folder, std::string_view sheet_path) {
  // The separate prefix keeps the two kinds apart even when an outfit declares the same path as
  // the main sheet.
  return pet_folder / ("thumbnail-outfit-" + digest::sha256_hex(sheet_path) + ".png");
}

Status cache_thumbnail(const fs::path& thumbnail, const image::Picture& cell) {
  std::error_code error;
  // Checked before encoding to spare that work on a cached thumbnail; `cache_png_thumbnail` checks
  // again because it is also called directly. A failed check counts as not cached, and the write
  // then reports any real trouble.
  if (fs::is_regular_file(thumbnail, error)) return ok();
  std::string png = QUIMBLY_TRY(image::encode_png(cell));
  return cache_png_thumbnail(thumbnail, png);
}

Status cache_png_thumbnail(const fs::path& thumbnail, std::string_view png) {
  std::error_code error;
  if (fs::is_regular_file(thumbnail, error)) return ok();
  auto written = files::write_atomic(thumbnail, png, files::Permissions{.bits = 0644, .masked = true});
  if (!written && written.error().step == files::WriteStep::rename) {
    return fail("failed to persist temporary file: {}", written.error().text());
  }
  if (!written) return fail(written.error().text());
  return ok();
}

Result<fs::path> thumbnail(const fs::path& data_dir, std::string_view id) {
  Pet pet = QUIMBLY_TRY(read_pet(data_dir, id));
  fs::path target = thumbnail_path(pet_folder(data_dir, pet), pet.spritesheetPath);
  std::error_code error;
  // A cached thumbnail is returned even if the sheet itself has gone missing.
  if (fs::exists(target, error)) return target;
  // The sheet is resolved like any other declared picture, so a link planted in the pet folder cannot
  // make a thumbnail of a file elsewhere.
  fs::path sheet = QUIMBLY_TRY(resolve_asset(data_dir, pet, pet.spritesheetPath));
  return make_thumbnail(sheet, pet.spriteVersionNumber, target);
}

Result<fs::path> outfit_thumbnail(const fs::path& data_dir, std::string_view pet_id, std::string_view outfit_id) {
  // The default outfit shares the pet's own thumbnail, so no second file is cached for it.
  if (is_default_outfit(outfit_id)) return thumbnail(data_dir, pet_id);
  Pet pet = QUIMBLY_TRY(read_pet(data_dir, pet_id));
  const wardrobe::PetOutfit* outfit = find_outfit(pet, outfit_id);
  if (outfit == nullptr) return fail(unknown_outfit(outfit_id));
  fs::path target = outfit_thumbnail_path(pet_folder(data_dir, pet), outfit->spritesheetPath);
  std::error_code error;
  // The name depends on the sheet's path, not its content, so a sheet replaced under the same path
  // keeps its old thumbnail until that file is deleted.
  if (fs::is_regular_file(target, error)) return target;
  fs::path sheet = QUIMBLY_TRY(resolve_asset(data_dir, pet, outfit->spritesheetPath));
  return make_thumbnail(sheet, pet.spriteVersionNumber, target);
}

}  // namespace quimbly::library
