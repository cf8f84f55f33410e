/*
 * Writes one pet as a zip archive: it reads the pet's record, gathers the pictures it refers to,
 * adjusts the manifest to the archive's member names, builds the zip in memory and writes the
 * result atomically. Nothing is created on disk until all the pictures have been read within their
 * limits.
 */
#include "library/export.h"

#include <zip.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "library/package.h"
#include "library/pets.h"
#include "library/thumbnails.h"
#include "locale/locale.h"
#include "wardrobe/validate.h"

namespace quimbly::library {
namespace {

namespace fs = std::filesystem;

// The MS-DOS date of 1980-01-01 (year offset 0, month 1, day 1) at 00:00.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// Members all get this one fixed moment, so the time of the export does not show in the archive.
constexpr zip_uint16_t kDosTime = 0;

// Gives the extension without its dot and with its case kept: "a/b.png" gives "png". The test for
// empty is needed because `substr(1)` throws on an empty string.
std::string extension_of(std::string_view path) {
  std::string ext = fs::path(path).extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

// Returns a copy, since libzip's text belongs to the error object and may not be used after
// `zip_error_fini`.
std::string zip_text(zip_error_t* error) { return zip_error_strerror(error); }

struct SourceDeleter {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// Builds the archive in memory, members in the order given. Error: libzip's text.
Result<std::string> build_zip(const std::vector<PackageFile>& members) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceDeleter> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) {
    std::string text = zip_text(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  // Raises the reference count from 1 to 2: the opened archive gives up one when it is closed or
  // discarded, and `buffer` gives up the other at the end.
  zip_source_keep(buffer.get());  // it must outlive the archive so its bytes can be read back
  zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    std::string text = zip_text(&error);
    zip_error_fini(&error);
    return fail(std::move(text));
  }
  zip_error_fini(&error);
  for (const PackageFile& member : members) {
    // The last argument, 0, leaves the bytes owned by `members`. libzip reads them only in
    // `zip_close`, so the list must stay unchanged until then.
    zip_source_t* data = zip_source_buffer(archive, member.bytes.data(), member.bytes.size(), 0);
    // No overwrite flag is given, so a second member with the same name is an error.
    zip_int64_t index = data == nullptr ? -1 : zip_file_add(archive, member.path.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // `zip_file_add` takes over the source only when it succeeds; after a failure it must be
      // freed here.
      if (data != nullptr) zip_source_free(data);
      std::string text = zip_strerror(archive);
      zip_discard(archive);
      return fail(std::move(text));
    }
    auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive, at, kDosTime, kDosDate, 0) != 0) {
      std::string text = zip_strerror(archive);
      zip_discard(archive);
      return fail(std::move(text));
    }
  }
  // The members are compressed and written into the buffer here. A failed close leaves the archive
  // open, which is why it is still discarded below.
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return fail(std::move(text));
  }
  zip_source_t* source = buffer.get();
  if (zip_source_open(source) != 0) return fail(zip_text(zip_source_error(source)));
  std::string bytes;
  char chunk[65536];
  for (;;) {
    // Returns the number of bytes read, 0 at the end and a negative number on error.
    zip_int64_t n = zip_source_read(source, chunk, sizeof chunk);
    if (n < 0) {
      std::string text = zip_text(zip_source_error(source));
      zip_source_close(source);
      return fail(std::move(text));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  zip_source_close(source);
  return bytes;
}

}  // namespace

Status export_pet(const fs::path& data_dir, std::string_view id, const fs::path& output) {
  Pet pet = QUIMBLY_TRY(read_pet(data_dir, id));
  // What `resolve_asset` says of a path that is not a regular file, should one be swapped in after it.
  const std::string outside = locale::t("host.pkgOutside");

  // Every picture first: a missing or oversized one must not leave a partial archive.
  std::vector<PackageFile> members;
  // Keeps the first place for the manifest, whose bytes can be made only once the picture names
  // are settled; `front()` fills it below.
  members.push_back({"pet.json", {}});
  // The main sheet gets a fixed name whatever its stored path: "art/cat.webp" becomes
  // "spritesheet.webp".
  std::string sheet_ext = extension_of(pet.spritesheetPath) == "png" ? "png" : "webp";
  fs::path sheet = QUIMBLY_TRY(resolve_asset(data_dir, pet, pet.spritesheetPath));
  std::string sheet_bytes = QUIMBLY_TRY(bounded(sheet, kSheetLimit, outside));
  members.push_back({"spritesheet." + sheet_ext, std::move(sheet_bytes)});
  std::optional<std::string> sleep_name;
  if (pet.sleepStrip) {
    sleep_name = "sleep." + std::string(extension_of(*pet.sleepStrip) == "webp" ? "webp" : "png");
    fs::path sleep = QUIMBLY_TRY(resolve_asset(data_dir, pet, *pet.sleepStrip));
    std::string sleep_bytes = QUIMBLY_TRY(bounded(sleep, kSleepLimit, outside));
    members.push_back({*sleep_name, std::move(sleep_bytes)});
  }
  if (pet.wardrobe) {
    for (const auto& outfit : pet.wardrobe->outfits) {
      fs::path file = QUIMBLY_TRY(resolve_asset(data_dir, pet, outfit.spritesheetPath));
      std::string outfit_bytes = QUIMBLY_TRY(bounded(file, kSheetLimit, outside));
      // Outfit pictures keep their stored paths as member names, because the exported manifest
      // repeats those paths unchanged.
      members.push_back({outfit.spritesheetPath, std::move(outfit_bytes)});
      if (outfit.sleepStrip) {
        fs::path strip = QUIMBLY_TRY(resolve_asset(data_dir, pet, *outfit.sleepStrip));
        std::string strip_bytes = QUIMBLY_TRY(bounded(strip, kSleepLimit, outside));
        members.push_back({*outfit.sleepStrip, std::move(strip_bytes)});
      }
    }
  }
  if (pet.activities) {
    for (const auto& activity : *pet.activities) {
      for (const auto& [path, frames] : wardrobe::activity_strip_specs(activity)) {
        fs::path strip = QUIMBLY_TRY(resolve_asset(data_dir, pet, path));
        std::string strip_bytes = QUIMBLY_TRY(bounded(strip, kActivityStripLimit, outside));
        members.push_back({path, std::move(strip_bytes)});
      }
    }
  }

  // The changes go into a copy: its sheet and sleep paths must equal the member names chosen
  // above, or the archive's manifest would point to pictures it does not hold.
  Pet exported = pet;
  exported.spritesheetPath = "spritesheet." + sheet_ext;
  exported.sleepStrip = sleep_name;
  exported.fingerprint.clear();
  members.front().bytes = json::pretty(to_json(exported));

  fs::path folder = output.parent_path();
  // Both a folder and a file name are required: "cat.zip" has no parent path and "out/" has no
  // file name, so both are refused.
  if (folder.empty() || !output.has_filename()) return fail("文件位置无效");
  std::error_code error;
  fs::create_directories(folder, error);
  // A folder that already exists is not an error.
  if (error) return fail(files::os_error(error));

  std::string archive = QUIMBLY_TRY(build_zip(members));
  // An export is the user's own file: ordinary permissions under the creation mask.
  auto written = files::write_atomic(output, archive, files::Permissions{.bits = 0666, .masked = true});
  if (!written) return fail(written.error().text());
  return ok();
}

}  // namespace quimbly::library
