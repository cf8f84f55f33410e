// Writing a stored pet out as a ZIP pet package that the import reads back to the same pet.
//
// Archive members, in order: "pet.json" (the description, pretty JSON), "spritesheet.<png|webp>", then
// "sleep.<webp|png>" when the pet has a sleep strip, then each outfit's sheet and sleep strip under the
// paths the description declares, then each activity's strips (its own, then its variants'). The
// content-derived names of the library become these fixed names; the exported description says so and
// carries an empty `fingerprint` (the import computes it again from the sheet). Every member is
// deflated at the default level and dated 1980-01-01 00:00, so the same pet always exports to the same
// bytes.
//
// Every picture is resolved inside the pet's folder (`pet_asset_path`) and read within its limit before
// the archive is started; the archive is written with `files::write_atomic` (under the process's
// creation mask), so the output path holds either what it held before or the whole archive.
//
// Blocking; any thread. The library itself is not changed.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace quimbly::library {

// Exports pet `id` of `data_dir` to `output`. Errors: those of `read_pet`, `pet_asset_path`
// ("host.pkgAssetPath", "host.pkgOutside", the system's text for a missing picture) and `bounded`
// ("host.pkgFileSize": sheets over 32 MiB, strips over 4 MiB); "文件位置无效" when `output` has no
// parent folder; the system's text when that folder cannot be made, or the temporary file cannot be
// made, written, flushed or renamed, or the folder cannot be flushed; libzip's text when the archive cannot be built (for example two
// declared paths that are the same member name).
Status export_pet(const std::filesystem::path& data_dir, std::string_view id, const std::filesystem::path& output);

}  // namespace quimbly::library
