// Where a stored pet's pictures are, and the thumbnails made from them.
//
// Pages never see file paths: they name a pet and a path the pet declares (or an outfit), and this
// module resolves that to a regular file inside the pet's folder. Every reader of pet pictures goes
// through `pet_asset_path`, so a path from a page or a package can never reach a file outside the
// pet's folder, not by "..", not as an absolute path and not through a symbolic link.
//
// Thumbnails are PNGs of a sheet's first cell (192 × 208), cached in the pet folder's top level under a
// name derived from the sheet's declared path text:
//   "thumbnail-" + SHA-256 hex of the main sheet's path + ".png"
//   "thumbnail-outfit-" + SHA-256 hex of the outfit sheet's path + ".png"
// A main sheet's path carries a digest of its content, so its thumbnail name follows the picture; an
// outfit sheet keeps its path when its picture changes, so whoever rewrites or removes outfit sheets
// deletes the outfit thumbnails first.
//
// All operations block on the disk and may run on any thread. No lock is taken: two requests making the
// same missing thumbnail both write a temporary file and rename it into place; either way the file is
// whole. Texts marked "localized" are looked up in the current locale at the moment of failure.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/image.h"
#include "base/result.h"
#include "library/pets.h"

namespace quimbly::library {

// True for the outfit id that stands for the pet's own sheet and sleep strip: "" or exactly "default".
bool is_default_outfit(std::string_view outfit_id);

// The canonical path of the file `path` declared by pet `id`. Errors, the first that applies:
//   those of `read_pet` ("host.petIdBad" for a bad id, ...)
//   "host.pkgAssetPath" (localized)   `path` fails `relative`, or the pet does not declare it (as its
//                                     sheet, its sleep strip, an outfit's sheet or sleep strip, or an
//                                     activity's or activity variant's strip), compared as exact text
//   the system's text                 the pet folder or the file cannot be resolved (missing, say)
//   "host.pkgOutside" (localized)     the resolved file is not a regular file inside the pet folder
Result<std::filesystem::path> pet_asset_path(const std::filesystem::path& data_dir, std::string_view id,
                                             std::string_view path);

// The same for a pet already read from `<data_dir>/pets/<pet.id>`; errors from "host.pkgAssetPath" on.
Result<std::filesystem::path> resolve_asset(const std::filesystem::path& data_dir, const Pet& pet,
                                            std::string_view path);

// The sheet of outfit `outfit_id`: the pet's own for the default outfit, else the first wardrobe
// outfit of that id. Errors: those of `read_pet` and `pet_asset_path`; "Unknown wardrobe outfit: <id>"
// when the wardrobe has no such outfit.
Result<std::filesystem::path> outfit_sheet_path(const std::filesystem::path& data_dir, std::string_view pet_id,
                                                std::string_view outfit_id);

// The sleep strip for outfit `outfit_id`: the outfit's own when it declares one that resolves, else
// the pet's own (an unknown outfit, an outfit without a strip and a strip that fails to resolve all fall
// through silently). Errors: those of `read_pet`; "host.noSleep" (localized) when the pet declares no
// sleep strip; those of `pet_asset_path` for the pet's own strip.
Result<std::filesystem::path> outfit_sleep_path(const std::filesystem::path& data_dir, std::string_view pet_id,
                                                const std::optional<std::string>& outfit_id);

// `pet_folder` / ("thumbnail-" + SHA-256 hex of `sheet_path` + ".png"). No file access.
std::filesystem::path thumbnail_path(const std::filesystem::path& pet_folder, std::string_view sheet_path);
// `pet_folder` / ("thumbnail-outfit-" + SHA-256 hex of `sheet_path` + ".png"). No file access.
std::filesystem::path outfit_thumbnail_path(const std::filesystem::path& pet_folder, std::string_view sheet_path);

// Writes `cell` as PNG to `thumbnail` unless a regular file is there already (then nothing is
// written: a cached thumbnail is never rewritten here), with `files::write_atomic` and permissions
// 0644 under the process's creation mask. Errors: the image library's text when encoding fails; the
// system's text when the temporary file cannot be made, written or flushed, or the folder cannot be
// flushed; "failed to persist temporary file: <system text>" when the rename fails. No temporary file
// is left behind on failure.
Status cache_thumbnail(const std::filesystem::path& thumbnail, const image::Picture& cell);

// The same with the thumbnail already encoded as `png` (nothing is checked or decoded). Errors: the
// writing ones of `cache_thumbnail`.
Status cache_png_thumbnail(const std::filesystem::path& thumbnail, std::string_view png);

// The path of pet `id`'s thumbnail, made from its sheet when it is not cached yet (the sheet is then
// read up to 32 MiB and passes the whole atlas check before anything is written). Errors: those of
// `read_pet`, `pet_asset_path`, `bounded` ("host.pkgFileSize"), `validate` and `cache_thumbnail`.
Result<std::filesystem::path> thumbnail(const std::filesystem::path& data_dir, std::string_view id);

// The path of outfit `outfit_id`'s thumbnail (the pet's own for the default outfit), made on first use
// like `thumbnail`. Errors: those of `thumbnail` and "Unknown wardrobe outfit: <id>".
Result<std::filesystem::path> outfit_thumbnail(const std::filesystem::path& data_dir, std::string_view pet_id,
                                               std::string_view outfit_id);

}  // namespace quimbly::library
