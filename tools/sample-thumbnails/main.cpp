// sample-thumbnails: makes the sample pet's thumbnails with the library's own code, so that a first
// start can store the sample pet without decoding its sheets.
//
// For the main sheet and the Moon Pajamas sheet packed into this build, it runs the atlas check and
// encodes the first cell as PNG, exactly as storing a pet does, and writes the result under the folder
// given (normally this repository's root) at the packed thumbnails' paths. The outputs are committed;
// run it after a sample sheet changes (the library's tests fail until then):
//   cmake --build build --target sample-thumbnails && build/tools/sample-thumbnails/sample-thumbnails .
// then build again so the new thumbnails are packed.
#include <filesystem>
#include <iostream>
#include <utility>

#include "base/files.h"
#include "base/image.h"
#include "base/resources.h"
#include "library/atlas.h"
#include "library/store.h"

namespace {

namespace fs = std::filesystem;
using namespace quimbly;

Status write_thumbnail(const fs::path& root, std::string_view sheet_path, std::string_view thumbnail_path,
                       std::uint8_t sprite_version) {
  auto sheet = resources::find(sheet_path);
  if (!sheet) return fail("this build lacks the packed {}", sheet_path);
  library::CheckedSheet checked = QUIMBLY_TRY(library::validate(*sheet, sprite_version));
  std::string png = QUIMBLY_TRY(image::encode_png(checked.thumbnail));
  fs::path target = root / fs::path(thumbnail_path);
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) return fail(files::os_error(error));
  auto written = files::write_atomic(target, png, files::Permissions{.bits = 0644, .masked = true});
  if (!written) return fail("{}: {}", target.string(), written.error().text());
  std::cout << "wrote " << target.string() << "\n";
  return ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sample-thumbnails <repository root>\n";
    return 2;
  }
  const fs::path root = argv[1];
  auto done = [&]() -> Status {
    library::Package sample = QUIMBLY_TRY(library::sample_package());
    const std::uint8_t version = sample.pet.spriteVersionNumber;
    QUIMBLY_TRY(write_thumbnail(root, library::kSampleSheet, library::kSampleThumbnail, version));
    return write_thumbnail(root, library::kSampleOutfitSheet, library::kSampleOutfitThumbnail, version);
  }();
  if (!done) {
    std::cerr << "sample-thumbnails: " << done.error() << "\n";
    return 1;
  }
  return 0;
}
