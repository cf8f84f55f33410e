// sample-thumbnails: makes the sample pet's thumbnails and its folder of learned things with the
// library's and the teaching archive's own code, so that a first start can store the sample pet without
// decoding, cutting or encoding a picture.
//
// For the main sheet and the Moon Pajamas sheet packed into this build, it runs the atlas check and
// encodes the first cell as PNG, exactly as storing a pet does, and writes the result under the folder
// given (normally this repository's root) at the packed thumbnails' paths. Then it stores the sample pet
// the long way (every picture decoded and checked) into a temporary data folder, lets the saved-action
// archive build itself there, and copies the pet's "custom/" folder it made to the packed
// kSampleCustomFolder, replacing what was there. The outputs are committed; run it after a sample sheet
// changes (the library's and the archive's tests fail until then):
//   cmake --build build --target sample-thumbnails && build/tools/sample-thumbnails/sample-thumbnails .
// then build again so the new thumbnails are packed.
#include <filesystem>
#include <iostream>
#include <utility>

#include <cstdlib>

#include "base/clock.h"
#include "base/files.h"
#include "base/image.h"
#include "base/resources.h"
#include "library/atlas.h"
#include "library/store.h"
#include "teaching/archive/operations.h"
#include "teaching/folders.h"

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

// The sample pet's "custom/" folder as a first reading of its layer builds it, copied to `root`.
Status write_learned(const fs::path& root, const library::Package& sample) {
  std::string pattern = (fs::temp_directory_path() / "sample-learned-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("no temporary folder");
  const fs::path data_dir = pattern;
  auto made = [&]() -> Status {
    auto stored = QUIMBLY_TRY(library::store_package(data_dir, sample));
    // Nothing but the pet's own rows and sleep strip goes in, so no date is read from the clock.
    clock::TestClock clock;
    QUIMBLY_TRY(teaching::archive::current(data_dir, stored.pet.id, clock));
    const fs::path target = root / fs::path(library::kSampleCustomFolder);
    std::error_code error;
    fs::remove_all(target, error);
    fs::create_directories(target.parent_path(), error);
    fs::copy(teaching::custom_dir(data_dir, stored.pet.id), target, fs::copy_options::recursive, error);
    if (error) return fail("{}: {}", target.string(), files::os_error(error));
    std::cout << "wrote " << target.string() << "\n";
    return ok();
  }();
  std::error_code error;
  fs::remove_all(data_dir, error);
  return made;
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
    QUIMBLY_TRY(write_thumbnail(root, library::kSampleOutfitSheet, library::kSampleOutfitThumbnail, version));
    return write_learned(root, sample);
  }();
  if (!done) {
    std::cerr << "sample-thumbnails: " << done.error() << "\n";
    return 1;
  }
  return 0;
}
