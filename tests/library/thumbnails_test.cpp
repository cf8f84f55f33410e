// Asset paths and thumbnails over real pet folders: what a page may reach, and when a sheet is read.
#include "library/thumbnails.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.h"
#include "base/image.h"
#include "base/json_files.h"
#include "library/package_fixtures.h"
#include "library/store.h"
#include "testing/temp_dir.h"

namespace quimbly::library {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A library with the fixture pet "tangerine" (sheet, sleep strip, outfit "moon" with its strip, an
// activity with a variant) stored the ordinary way.
class AssetsTest : public testing::EnglishTest {
 protected:
  // Import runs for each test on a fresh fixture object, so a test may delete or rewrite files in
  // the pet folder without affecting another. A failed assertion here keeps the test body from
  // running, so the tests can rely on `pet_` and the stored files.
  void SetUp() override {
    EnglishTest::SetUp();
    auto stored = import(data_dir(), testing::package_fixtures() / "good.zip");
    ASSERT_TRUE(stored) << stored.error();
    pet_ = stored->pet;
  }

  fs::path data_dir() const { return temp_.path(); }
  fs::path folder() const { return temp_ / "pets/tangerine"; }

  // Rewrites pet.json with `change` applied.
  void edit_pet(const std::function<void(Pet&)>& change) {
    // Reads the file rather than `pet_`, so a second edit builds on the first. A failed assertion
    // only leaves this helper; the calling test carries on.
    auto pet = read_pet(data_dir(), "tangerine");
    ASSERT_TRUE(pet) << pet.error();
    change(*pet);
    ASSERT_TRUE(json_files::write_json(folder() / "pet.json", *pet));
  }

  testing::TempDir temp_;
  // The pet as the import returned it. `edit_pet` changes only pet.json, so this copy keeps the
  // imported paths.
  Pet pet_;
};

TEST_F(AssetsTest, RefusesPathsThatLeaveThePetFolderWithoutReadingThem) {
  write_file(temp_ / "settings.json", "{\"secret\": true}");
  // A declared outfit sheet that is a link to a file outside, and one to a file inside.
  edit_pet([](Pet& pet) {
    // Both sheets are declared in pet.json, so the two cases differ only in where their links
    // lead.
    pet.wardrobe->outfits.push_back({"escape", "Escape", "outfits/escape.png", std::nullopt});
    pet.wardrobe->outfits.push_back({"alias", "Alias", "outfits/alias.png", std::nullopt});
  });
  fs::create_symlink(temp_ / "settings.json", folder() / "outfits/escape.png");
  // A relative link target counts from the link's own folder, so this one means outfits/moon.png.
  fs::create_symlink("moon.png", folder() / "outfits/alias.png");

  struct Case {
    std::string path;
    std::string error;
  };
  // Only the declared link gets the second message: its text stays inside the folder and its
  // target does not. The last row is the name of the cached thumbnail, which lies in the folder
  // but is no declared picture.
  const Case refused[] = {
      {"../settings.json", "Asset paths must be inside the pet package"},
      {(temp_ / "settings.json").string(), "Asset paths must be inside the pet package"},
      {"outfits/escape.png", "An asset path points outside the pet package"},
      {"pet.json", "Asset paths must be inside the pet package"},  // exists, but not a picture it declares
      {thumbnail_path(".", pet_.spritesheetPath).filename().string(), "Asset paths must be inside the pet package"},
  };
  for (const auto& c : refused) {
    auto path = pet_asset_path(data_dir(), "tangerine", c.path);
    ASSERT_FALSE(path) << c.path << " resolved to " << *path;
    EXPECT_EQ(path.error(), c.error) << c.path;
  }
  // This ID would lead back to the same folder and a real sheet, so only the check of the ID
  // itself can refuse it.
  EXPECT_EQ(pet_asset_path(data_dir(), "../pets/tangerine", "outfits/moon.png").error(), "Invalid pet ID");

  auto alias = pet_asset_path(data_dir(), "tangerine", "outfits/alias.png");
  ASSERT_TRUE(alias) << alias.error();
  // The answer is the resolved file, so the alias comes back as moon.png and not under its link
  // name.
  EXPECT_EQ(*alias, fs::canonical(folder() / "outfits/moon.png"));
}

TEST_F(AssetsTest, ResolvesOutfitSheetsAndSleepStripsWithTheDefaultOutfit) {
  const fs::path main_sheet = fs::canonical(folder() / pet_.spritesheetPath);
  EXPECT_EQ(outfit_sheet_path(data_dir(), "tangerine", "default").value(), main_sheet);
  EXPECT_EQ(outfit_sheet_path(data_dir(), "tangerine", "").value(), main_sheet);
  EXPECT_EQ(outfit_sheet_path(data_dir(), "tangerine", "moon").value(), fs::canonical(folder() / "outfits/moon.png"));
  // Outfit IDs are exact: "default" and the empty string mean the main sheet, while "Default" is
  // looked up as an outfit and not found.
  EXPECT_EQ(outfit_sheet_path(data_dir(), "tangerine", "Default").error(), "Unknown wardrobe outfit: Default");

  const fs::path own_sleep = fs::canonical(folder() / *pet_.sleepStrip);
  EXPECT_EQ(outfit_sleep_path(data_dir(), "tangerine", "moon").value(),
            fs::canonical(folder() / "outfits/moon-sleep.png"));
  EXPECT_EQ(outfit_sleep_path(data_dir(), "tangerine", std::nullopt).value(), own_sleep);
  // An unknown outfit is no error here, unlike for the sheet above: the pet's own strip answers.
  EXPECT_EQ(outfit_sleep_path(data_dir(), "tangerine", "nobody").value(), own_sleep);
  // An outfit whose strip file is gone falls back to the pet's own strip.
  fs::remove(folder() / "outfits/moon-sleep.png");
  EXPECT_EQ(outfit_sleep_path(data_dir(), "tangerine", "moon").value(), own_sleep);

  // The pet's own strip file stays on disk; with both declarations gone, it is no longer found.
  edit_pet([](Pet& pet) {
    pet.sleepStrip.reset();
    pet.wardrobe->outfits[0].sleepStrip.reset();
  });
  EXPECT_EQ(outfit_sleep_path(data_dir(), "tangerine", "moon").error(), "The sleep animation is missing");
  EXPECT_EQ(outfit_sleep_path(data_dir(), "tangerine", std::nullopt).error(), "The sleep animation is missing");
}

TEST_F(AssetsTest, ThumbnailIsTheFirstCellMadeOnceAndRemadeWhenDeleted) {
  // The digest is of the sheet's path text, not of its pixels.
  const fs::path expected = folder() / ("thumbnail-" + digest::sha256_hex(pet_.spritesheetPath) + ".png");
  ASSERT_TRUE(fs::exists(expected));  // cached by the store
  fs::remove(expected);

  auto made = thumbnail(data_dir(), "tangerine");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, expected);
  auto cell = image::decode(read_file(*made));
  ASSERT_TRUE(cell) << cell.error();
  EXPECT_EQ(cell->width, CELL_WIDTH);
  EXPECT_EQ(cell->height, CELL_HEIGHT);

  // Cached: the sheet is not read again, so its absence goes unnoticed.
  const std::string sheet = read_file(folder() / pet_.spritesheetPath);
  // The sheet's bytes are held in `sheet`, so it can be put back below.
  fs::remove(folder() / pet_.spritesheetPath);
  EXPECT_EQ(thumbnail(data_dir(), "tangerine").value(), expected);

  fs::remove(expected);
  // With thumbnail and sheet both gone the call fails, which shows that the success above came
  // from the cached file. The failure is not remembered: once the sheet is back, the same call
  // succeeds.
  EXPECT_FALSE(thumbnail(data_dir(), "tangerine"));
  write_file(folder() / pet_.spritesheetPath, sheet);
  EXPECT_EQ(thumbnail(data_dir(), "tangerine").value(), expected);
  EXPECT_TRUE(fs::exists(expected));
}

TEST_F(AssetsTest, OutfitThumbnailIsNamedAfterItsPathAndNeedsAPassingSheet) {
  const fs::path expected = folder() / ("thumbnail-outfit-" + digest::sha256_hex("outfits/moon.png") + ".png");
  // A thumbnail left by the import would spoil the check below that nothing was cached. Removing a
  // file that does not exist is no error.
  fs::remove(expected);
  // A sheet that fails the atlas check caches nothing.
  const std::string sheet = read_file(folder() / "outfits/moon.png");
  write_file(folder() / "outfits/moon.png", "not a picture");
  EXPECT_EQ(outfit_thumbnail(data_dir(), "tangerine", "moon").error(), "The sheet must be PNG or WebP");
  EXPECT_FALSE(fs::exists(expected));

  write_file(folder() / "outfits/moon.png", sheet);
  EXPECT_EQ(outfit_thumbnail(data_dir(), "tangerine", "moon").value(), expected);
  // The default outfit shares the pet's own thumbnail file instead of getting one with the outfit
  // prefix.
  EXPECT_EQ(outfit_thumbnail(data_dir(), "tangerine", "default").value(), thumbnail(data_dir(), "tangerine").value());
  EXPECT_EQ(outfit_thumbnail(data_dir(), "tangerine", "sun").error(), "Unknown wardrobe outfit: sun");
}

TEST(CacheThumbnail, KeepsAnExistingFileAndLeavesNoTemporaryFileOnFailure) {
  testing::TempDir temp;
  const image::Picture cell = image::Picture::blank(CELL_WIDTH, CELL_HEIGHT);
  write_file(temp / "kept.png", "old");
  // An existing file counts as success and is left as it is, even though its content is no
  // picture.
  ASSERT_TRUE(cache_thumbnail(temp / "kept.png", cell));
  EXPECT_EQ(read_file(temp / "kept.png"), "old");

  // A folder in the thumbnail's place: the rename fails after the temporary file was written.
  fs::create_directory(temp / "taken.png");
  write_file(temp / "taken.png/inside", "x");
  auto cached = cache_thumbnail(temp / "taken.png", cell);
  ASSERT_FALSE(cached);
  EXPECT_TRUE(cached.error().starts_with("failed to persist temporary file: ")) << cached.error();
  // Both targets lie directly in this folder, so a listing without subfolders is enough to find a
  // leftover beside them.
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST(ThumbnailPath, DependsOnlyOnThePathText) {
  // Different folders, same sheet path, same name. The refusal test above relies on this when it
  // passes "." as the folder to get the thumbnail's name.
  EXPECT_EQ(thumbnail_path("/a/pets/x", "s.webp").filename(), thumbnail_path("/b/pets/y", "s.webp").filename());
  EXPECT_EQ(thumbnail_path("/a", "s.webp"), fs::path("/a") / ("thumbnail-" + digest::sha256_hex("s.webp") + ".png"));
  EXPECT_EQ(outfit_thumbnail_path("/a", "outfits/m.webp"),
            fs::path("/a") / ("thumbnail-outfit-" + digest::sha256_hex("outfits/m.webp") + ".png"));
}

}  // namespace
}  // namespace quimbly::library
