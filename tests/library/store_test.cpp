// Storing packages into a real library folder: checks before writes, content names, merging with the
// pet already there, and the sample pet.
#include "library/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include "base/digest.h"
#include "base/files.h"
#include "base/image.h"
#include "base/resources.h"
#include "library/atlas.h"
#include "base/json_files.h"
#include "library/package_fixtures.h"
#include "library/teaching_strip.h"
#include "library/thumbnails.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::library {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

using testing::sheet_png;
using testing::strip_png;

// This file's strips have a red pixel in each cell.
constexpr std::uint8_t kStripShade = 90;
// A 16-frame sleep strip, drawn once for the whole test program.
const std::string& sleep_png() {
  // A function-local static is built on the first call and lives until the program ends, so the
  // returned reference stays valid; callers copy the bytes before altering them.
  static const std::string bytes = strip_png(library::kSleepFrames, kStripShade);
  return bytes;
}

// A version 2 pet with no sleep strip and no wardrobe. The tests add those before calling
// package_of, which decides from the description which pictures to pack.
Pet pet_named(std::string id) {
  Pet pet;
  pet.id = std::move(id);
  pet.displayName = "Plum";
  pet.spriteVersionNumber = 2;
  pet.spritesheetPath = "spritesheet.png";
  pet.revision = "1.0.0";
  return pet;
}

// Paths follow from the id alone, so an outfit built again later compares equal to the stored one.
// With "a" and a strip they are outfits/a.png and outfits/a-sleep.png.
wardrobe::PetOutfit outfit(const std::string& id, bool with_sleep = false) {
  return {id, id, "outfits/" + id + ".png",
          with_sleep ? std::optional<std::string>("outfits/" + id + "-sleep.png") : std::nullopt};
}

// A package of `pet` with every picture its description declares.
Package package_of(Pet pet) {
  // Sheets and strips are added in wardrobe order, so index 2 of outfitSheets is the third outfit,
  // but outfitSleeps has entries only for outfits with a strip. The pet is moved in last because
  // the loop still reads it.
  Package package;
  package.sheet = sheet_png();
  if (pet.sleepStrip) package.sleep = sleep_png();
  if (pet.wardrobe) {
    for (const auto& o : pet.wardrobe->outfits) {
      package.outfitSheets.push_back({o.spritesheetPath, sheet_png()});
      if (o.sleepStrip) package.outfitSleeps.push_back({*o.sleepStrip, sleep_png()});
    }
  }
  package.pet = std::move(pet);
  return package;
}

class StoreTest : public testing::EnglishTest {
 protected:
  fs::path data_dir() const { return temp_.path(); }
  fs::path folder(std::string_view id) const { return temp_ / "pets" / std::string(id); }

  // An existing pet written as a library would hold it, with placeholder files for its outfits.
  void existing(const Pet& pet, const std::vector<std::string>& files) {
    // Writes the record directly instead of through store_package, so nothing is checked. The
    // caller can leave a declared file out of the list to imitate a picture that has gone from the
    // disk.
    fs::create_directories(folder(pet.id));
    ASSERT_TRUE(json_files::write_json(folder(pet.id) / "pet.json", pet));
    for (const auto& file : files) write_file(folder(pet.id) / file, "old picture");
  }

  testing::TempDir temp_;
};

TEST_F(StoreTest, SamplePetOnAFreshLibraryIsStoredValidWithItsThumbnails) {
  auto stored = store_example(data_dir());
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(stored->updated);
  const std::string sheet(*resources::find(kSampleSheet));
  // The fingerprint is the SHA-256 of the main sheet's bytes in hex; its first 16 digits go into
  // the file name. The same sheet therefore keeps its name, and a changed one gets a new file
  // instead of overwriting the old.
  const std::string fingerprint = digest::sha256_hex(sheet);

  auto pet = read_pet(data_dir(), "pimsy");
  ASSERT_TRUE(pet) << pet.error();
  EXPECT_EQ(pet->displayName, "Pimsy");
  EXPECT_EQ(pet->description, "一只温暖的原创橘白小猫，安静陪伴，也会好奇地四处走走。");
  EXPECT_EQ(pet->revision, "0.1.5");
  EXPECT_EQ(pet->fingerprint, fingerprint);
  EXPECT_EQ(pet->spritesheetPath, "spritesheet-" + fingerprint.substr(0, 16) + ".webp");
  EXPECT_FALSE(pet->sleepStrip);
  ASSERT_TRUE(pet->wardrobe);
  ASSERT_EQ(pet->wardrobe->outfits.size(), 1u);
  EXPECT_EQ(pet->wardrobe->outfits[0].sleepStrip, "outfits/moon-pajamas-sleep.png");
  // The caller gets the translated pet while the disk keeps the stock wording, as the Chinese
  // description read back above shows.
  EXPECT_EQ(stored->pet, pet->localized());

  // Every stored picture passes its check again, read back from the disk.
  auto main_sheet = validate(read_file(folder("pimsy") / pet->spritesheetPath), 2);
  ASSERT_TRUE(main_sheet) << main_sheet.error();
  EXPECT_EQ(main_sheet->extension, "webp");
  ASSERT_TRUE(validate(read_file(folder("pimsy") / "outfits/moon-pajamas.webp"), 2));
  ASSERT_TRUE(library::validate_strip(read_file(folder("pimsy") / "outfits/moon-pajamas-sleep.png"), 16));

  EXPECT_TRUE(fs::is_regular_file(thumbnail_path(folder("pimsy"), pet->spritesheetPath)));
  EXPECT_TRUE(fs::is_regular_file(outfit_thumbnail_path(folder("pimsy"), "outfits/moon-pajamas.webp")));
  // The previous record is written only when a pet is updated, so a first store must leave none.
  EXPECT_FALSE(fs::exists(folder("pimsy") / "pet.prev.json"));
}

// The sample pet is stored at first start without a picture decoded; what makes that safe is this
// check of the very bytes packed into the program, run with every build.
TEST_F(StoreTest, PackedSamplePassesEveryCheckAndItsPackedThumbnailsAreTheOnesAStoreMakes) {
  auto sample = sample_package();
  ASSERT_TRUE(sample) << sample.error();
  const std::uint8_t version = sample->pet.spriteVersionNumber;
  ASSERT_EQ(sample->outfitSleeps.size(), 1u);
  EXPECT_LE(sample->outfitSleeps[0].bytes.size(), kSleepLimit);
  EXPECT_TRUE(library::validate_strip(sample->outfitSleeps[0].bytes, library::kSleepFrames));
  // Each packed sheet is paired with its packed thumbnail; a new sheet in the sample needs its own
  // pair here to be covered.
  const std::pair<std::string_view, std::string_view> sheets[] = {{kSampleSheet, kSampleThumbnail},
                                                                  {kSampleOutfitSheet, kSampleOutfitThumbnail}};
  for (const auto& [sheet, thumbnail] : sheets) {
    // The thumbnail that comes out of the full check is encoded and compared with the packed file
    // byte for byte, so a different PNG encoding fails just as different pixels do.
    auto checked = validate(*resources::find(sheet), version);
    ASSERT_TRUE(checked) << sheet << ": " << checked.error();
    auto packed = resources::find(thumbnail);
    ASSERT_TRUE(packed) << thumbnail;
    // Stale after a sheet changed: run tools/sample-thumbnails.
    EXPECT_TRUE(*packed == image::encode_png(checked->thumbnail).value()) << thumbnail;
  }
  // The whole checked store accepts it as well.
  EXPECT_TRUE(store_package(data_dir(), *std::move(sample)));
}

TEST_F(StoreTest, StoringTwiceUpdatesKeepsThePreviousRecordAndRemakesOutfitThumbnails) {
  ASSERT_TRUE(store_example(data_dir()));
  const Pet first = read_pet(data_dir(), "pimsy").value();
  const fs::path outfit_thumb = outfit_thumbnail_path(folder("pimsy"), "outfits/moon-pajamas.webp");
  // Marker text instead of a picture: if it is still there after the second store, the thumbnail
  // was not made again. The next file belongs to no outfit of the pet and has to be removed.
  write_file(outfit_thumb, "stale");
  write_file(folder("pimsy") / "thumbnail-outfit-gone.png", "stale");

  auto again = store_example(data_dir());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->updated);
  // The earlier record must be kept in exactly the pretty form of to_json. The sheet's path stays
  // the same because its name depends on its content, which has not changed.
  EXPECT_EQ(read_file(folder("pimsy") / "pet.prev.json"), json::pretty(to_json(first)));
  EXPECT_EQ(read_pet(data_dir(), "pimsy").value().spritesheetPath, first.spritesheetPath);
  EXPECT_NE(read_file(outfit_thumb), "stale");
  EXPECT_FALSE(fs::exists(folder("pimsy") / "thumbnail-outfit-gone.png"));
}

// The sample's ready-made folder of learned things goes only where the archive's build would have made
// exactly it: into a pet without a "custom/" folder while no draft waits. Whatever else is there is the
// user's, and is left for the build to take in.
TEST_F(StoreTest, TheSamplesReadyMadeLearnedThingsGoOnlyWhereNothingWasLearnedYet) {
  // Lists regular files by their path relative to the folder. A missing folder gives an empty set,
  // so an absent custom/ and one holding no files look the same to the cases below.
  auto files_in = [](const fs::path& folder) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), folder).string());
    }
    return names;
  };
  std::set<std::string> packed;
  for (std::string_view path : resources::list(kSampleCustomFolder)) {
    // Cutting off the folder prefix makes these names comparable with the relative paths from
    // files_in.
    packed.insert(std::string(path.substr(kSampleCustomFolder.size())));
  }
  // Guards the table below: if the packed folder were empty, the fresh library case would pass
  // without anything having been copied.
  ASSERT_TRUE(packed.contains("action-library.json"));
  struct Case {
    std::string what;
    std::function<void()> before;
    std::set<std::string> custom;  // the files of pets/pimsy/custom/ after the store
  };
  const fs::path custom = folder("pimsy") / "custom";
  const Case cases[] = {
      {"a fresh library", [] {}, packed},
      {"a pet folder left with older teaching files", [&] { write_file(custom / "history.json", "{}"); },
       {"history.json"}},
      {"a draft waiting for the user", [&] { write_file(data_dir() / "drafts" / "d1" / "manifest.json", "{}"); }, {}},
      {"a sample pet that has learned things",
       [&] {
         // The first store puts the ready-made files in place; then one is changed and the assets
         // are deleted. The second store must neither restore the assets nor overwrite the changed
         // file.
         ASSERT_TRUE(store_example(data_dir()));
         write_file(custom / "action-library.json", "taught");
         fs::remove_all(custom / "assets");
       },
       {"action-library.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty data folder, and the last one's files stay behind. The read
    // after the loop depends on this, so the case that writes "taught" has to remain last.
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    c.before();
    auto stored = store_example(data_dir());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(files_in(custom), c.custom);
  }
  EXPECT_EQ(read_file(custom / "action-library.json"), "taught");

  // A copy cut short leaves no archive file naming strips that are not there; the pet itself is stored.
  fs::remove_all(data_dir());
  fs::create_directories(data_dir());
  files::detail::set_write_hook([&](files::WriteStep step, const fs::path& temporary) {
    // A nonzero errno from the hook makes that step fail, and 0 lets it go on. Just the files
    // placed directly in custom/ fail here; those in its subfolders and the pet's own files are
    // renamed as usual.
    return step == files::WriteStep::rename && temporary.parent_path() == custom ? EIO : 0;
  });
  auto cut_short = store_example(data_dir());
  // Cleared before the ASSERT, which may leave the test: the hook refers to local variables and
  // would otherwise outlive them.
  files::detail::set_write_hook(nullptr);
  ASSERT_TRUE(cut_short) << cut_short.error();
  EXPECT_TRUE(fs::exists(folder("pimsy") / "pet.json"));
  EXPECT_FALSE(fs::exists(custom / "action-library.json"));
}

TEST_F(StoreTest, PetWithoutIdIsNamedAfterItsSheetAndUpdatedByTheSameSheet) {
  // The id "imported-pet" counts as no id. The store replaces it with "pet-" and the first 12 hex
  // digits of the sheet's SHA-256, so importing the same sheet again finds the same folder and
  // updates it.
  auto first = store_package(data_dir(), package_of(pet_named("imported-pet")));
  ASSERT_TRUE(first) << first.error();
  const std::string id = "pet-" + digest::sha256_hex(sheet_png()).substr(0, 12);
  EXPECT_EQ(first->pet.id, id);
  EXPECT_FALSE(first->updated);
  auto second = store_package(data_dir(), package_of(pet_named("imported-pet")));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->pet.id, id);
  EXPECT_TRUE(second->updated);
}

TEST_F(StoreTest, FailedChecksWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(Package&)> spoil;
    std::string error;
  };
  // Each case spoils one thing in a package that is otherwise complete. The first breaks the last
  // of three outfits, so two good ones come before it and would be on disk already if checking and
  // writing were mixed. In the strip case a frame is 192 pixels wide: 15 frames make 2880, 16 make
  // 3072. The last case changes the path in the package but not in the record, so that path needs
  // its own check.
  const Case cases[] = {
      {"third outfit sheet empty",
       [](Package& p) { p.outfitSheets[2].bytes = testing::png_of(image::Picture::blank(ATLAS_WIDTH, ATLAS_HEIGHT_V2)); },
       "Row 1, frame 1 is empty"},
      {"sleep strip declared but missing", [](Package& p) { p.sleep.reset(); }, "The sleep animation is missing"},
      {"sleep strip one byte over 4 MiB", [](Package& p) { p.sleep->resize(kSleepLimit + 1); },
       "The sleep asset is over 4 MiB"},
      {"outfit sleep strip of 15 frames",
       [](Package& p) { p.outfitSleeps[0].bytes = strip_png(15, kStripShade); },
       "16 帧的动作图应为 3072 × 208，实际为 2880 × 208"},
      {"outfit written outside the folder", [](Package& p) { p.outfitSheets[0].path = "../escape.png"; },
       "Asset paths must be inside the pet package"},
  };
  for (const auto& c : cases) {
    Pet pet = pet_named("plum");
    pet.sleepStrip = "sleep.png";
    pet.wardrobe = wardrobe::PetWardrobe{{outfit("a", true), outfit("b"), outfit("c")}, {}};
    // The package is built anew for each case, so no damage carries over. All cases share one data
    // folder, which works because none of them may create plum.
    Package package = package_of(pet);
    c.spoil(package);
    auto stored = store_package(data_dir(), std::move(package));
    ASSERT_FALSE(stored) << c.name;
    // Only the beginning is compared, so a message may carry further detail after the expected
    // text.
    EXPECT_EQ(stored.error().substr(0, c.error.size()), c.error) << c.name << ": " << stored.error();
    EXPECT_FALSE(fs::exists(folder("plum"))) << c.name;
  }
}

TEST_F(StoreTest, SleepStripOfExactlyTheLimitPassesTheSizeTest) {
  Pet pet = pet_named("plum");
  pet.sleepStrip = "sleep.png";
  // Zero bytes after the end of the PNG do not stop it from being read, so the strip can reach the
  // exact limit and still pass the check of its picture. The size on disk shows that the padding
  // is stored too.
  Package package = package_of(pet);
  package.sleep->resize(kSleepLimit, '\0');  // padding after the picture's end
  auto stored = store_package(data_dir(), std::move(package));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(fs::file_size(folder("plum") / *read_pet(data_dir(), "plum").value().sleepStrip), kSleepLimit);
}

TEST_F(StoreTest, ExistingOutfitsAndSleepStripsCarryOverWhileTheirFilesExist) {
  // Four old outfits cover the ways files can be lost: kept has its sheet and strip, strip-gone
  // just its sheet, sheet-gone neither, and shared has both but also comes in the new package,
  // there without a strip.
  Pet old = pet_named("plum");
  old.sleepStrip = "sleep-old.png";
  old.revision = "1.0.0+outfit-0a1b2c3d";
  old.wardrobe = wardrobe::PetWardrobe{{outfit("kept", true), outfit("strip-gone", true), outfit("sheet-gone"),
                                        outfit("shared", true)},
                                       {}};
  old.wardrobe->schedule.push_back(wardrobe::OutfitScheduleRule{"kept", {}, std::nullopt});
  existing(old, {"sleep-old.png", "outfits/kept.png", "outfits/kept-sleep.png", "outfits/strip-gone.png",
                 "outfits/shared.png", "outfits/shared-sleep.png"});

  Pet incoming = pet_named("plum");
  incoming.revision = "1.1.0";
  // The new package has shared only, without a strip, and the pet itself has no strip either;
  // whatever else the merged record shows comes from the library.
  incoming.wardrobe = wardrobe::PetWardrobe{{outfit("shared")}, {}};
  auto stored = store_package(data_dir(), package_of(incoming));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->updated);

  Pet pet = read_pet(data_dir(), "plum").value();
  EXPECT_EQ(pet.revision, "1.1.0");
  EXPECT_EQ(pet.sleepStrip, "sleep-old.png");
  ASSERT_TRUE(pet.wardrobe);
  // The package's outfits come first and surviving old ones follow in their old order. Shared
  // regains its strip because that file still exists, strip-gone stays without one, and sheet-gone
  // is dropped since an outfit needs its sheet.
  EXPECT_EQ(pet.wardrobe->outfits,
            (std::vector<wardrobe::PetOutfit>{outfit("shared", true), outfit("kept", true), outfit("strip-gone")}));
  // The old rule is not carried over, even though the outfit it names, kept, survives the merge.
  EXPECT_TRUE(pet.wardrobe->schedule.empty());

  // Without the old strip's file, and without a wardrobe in the package or the library: nothing left.
  fs::remove(folder("plum") / "sleep-old.png");
  fs::remove_all(folder("plum") / "outfits");
  ASSERT_TRUE(store_package(data_dir(), package_of(pet_named("plum"))));
  pet = read_pet(data_dir(), "plum").value();
  EXPECT_FALSE(pet.sleepStrip);
  // The wardrobe is absent altogether, not present with an empty list.
  EXPECT_FALSE(pet.wardrobe);
}

TEST_F(StoreTest, MergedWardrobeStopsAtSixteenOutfits) {
  std::vector<wardrobe::PetOutfit> old_outfits, new_outfits;
  std::vector<std::string> files;
  for (int i = 0; i < 10; ++i) {
    old_outfits.push_back(outfit("old" + std::to_string(i)));
    // Every old sheet exists on disk, so an old outfit missing from the result was dropped by the
    // limit and not for lack of its file.
    files.push_back(old_outfits.back().spritesheetPath);
    new_outfits.push_back(outfit("new" + std::to_string(i)));
  }
  Pet old = pet_named("plum");
  old.wardrobe = wardrobe::PetWardrobe{old_outfits, {}};
  existing(old, files);

  Pet incoming = pet_named("plum");
  incoming.wardrobe = wardrobe::PetWardrobe{new_outfits, {}};
  ASSERT_TRUE(store_package(data_dir(), package_of(incoming)));
  auto outfits = read_pet(data_dir(), "plum").value().wardrobe->outfits;
  // The ten new outfits take indexes 0 to 9, which leaves six places for old0 to old5; old6 to
  // old9 are dropped. An update can thus push out old outfits but not new ones.
  ASSERT_EQ(outfits.size(), 16u);
  EXPECT_EQ(outfits[9].id, "new9");
  EXPECT_EQ(outfits[10].id, "old0");
  EXPECT_EQ(outfits[15].id, "old5");
}

TEST_F(StoreTest, WritesHappenUnderTheLibraryLock) {
  // At every file the store renames into place, another thread asks for this library's lock.
  std::vector<bool> taken;
  files::detail::set_write_hook([&](files::WriteStep step, const fs::path&) {
    if (step != files::WriteStep::rename) return 0;
    // The attempt needs a thread of its own, because try_lock on a std::mutex the calling thread
    // already holds is undefined behaviour. std::launch::async forces that thread; a deferred task
    // would run on the storing one.
    bool got = testing::get(std::async(std::launch::async, [&] {
      // The folder is spelled differently on purpose: both spellings must lead to the same mutex,
      // or two callers could write to one library at once.
      std::mutex& lock = library_lock(data_dir() / "." / "");
      if (!lock.try_lock()) return false;
      // Released straight away, so that an attempt that does get the lock shows up as a failed
      // check and does not leave the mutex locked for good.
      lock.unlock();
      return true;
    }));
    taken.push_back(got);
    return 0;
  });
  auto stored = store_example(data_dir());
  files::detail::set_write_hook(nullptr);
  ASSERT_TRUE(stored) << stored.error();
  // Every attempt must have failed. With no attempts at all this would hold too, which is why a
  // minimum count follows.
  EXPECT_EQ(taken, std::vector<bool>(taken.size(), false));
  EXPECT_GE(taken.size(), 4u);  // outfit sheet and strip, main sheet, pet.json
  // Another library has a lock of its own.
  std::lock_guard mine(library_lock(data_dir()));
  // Tried while this thread holds the first library's lock, so success shows that the two mutexes
  // are separate. It must be unlocked again before the test ends.
  EXPECT_TRUE(library_lock(temp_ / "other").try_lock());
  library_lock(temp_ / "other").unlock();
}

}  // namespace
}  // namespace quimbly::library
