// The data-directory guard and the first run, on real folders.
#include "app/profile.h"

#include <gtest/gtest.h>

#include <map>

#include "base/clock.h"
#include "base/json.h"
#include "base/json_files.h"
#include "core/settings.h"
#include "library/pets.h"
#include "library/store.h"
#include "teaching/archive/operations.h"
#include "testing/temp_dir.h"

namespace quimbly::profile {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLinked = "试玩数据目录不能指向另一份数据";

TEST(ProfileCheck, RefusesForeignIdentifiersPathsAndLinks) {
  testing::TempDir dir;
  const fs::path data = dir / "app.quimbly.desktop";
  fs::create_directories(data);
  EXPECT_TRUE(check(window_configuration::kIdentifier, data));
  EXPECT_TRUE(check(window_configuration::kIdentifier, data / ""));  // a trailing separator names the same folder

  EXPECT_EQ(check("app.quimbly.other", data).error(), "文件中转集成小样的应用标识不符");
  EXPECT_EQ(check(window_configuration::kIdentifier, dir / "somewhere-else").error(), "试玩数据路径不属于试玩版");

  // Each guarded entry, when it is a link, stops start-up even when its target is sound.
  fs::create_directories(dir / "elsewhere" / "pets");
  testing::write_file(dir / "elsewhere" / "settings.json", "{}");
  for (const char* entry : {"pets", "settings.json", "brain", "library", "inbox"}) {
    testing::TempDir case_dir;
    const fs::path d = case_dir / "app.quimbly.desktop";
    fs::create_directories(d);
    fs::create_symlink(dir / "elsewhere" / entry, d / entry);
    EXPECT_EQ(check(window_configuration::kIdentifier, d).error(), kLinked) << entry;
  }

  // The data directory itself as a link.
  testing::TempDir linked;
  fs::create_symlink(data, linked / "app.quimbly.desktop");
  EXPECT_EQ(check(window_configuration::kIdentifier, linked / "app.quimbly.desktop").error(), kLinked);
}

TEST(ProfileSeed, AFreshDirectoryGetsTheSamplePetActiveAndShown) {
  testing::TempDir dir;
  const fs::path data = dir / "app.quimbly.desktop";
  fs::create_directories(data / "pets");
  ASSERT_TRUE(seed_first_run(data));
  auto settings = *json::parse(testing::read_file(data / "settings.json"));
  EXPECT_EQ(settings["activeId"], "pimsy");
  EXPECT_EQ(settings["visible"], true);
  EXPECT_EQ(settings["size"], 160);
  ASSERT_TRUE(library::read_pet(data, "pimsy").has_value());

  // Not a first run any more: nothing is written again, even after the pets are gone.
  fs::remove_all(data / "pets" / "pimsy");
  testing::write_file(data / "settings.json", "not json");
  ASSERT_TRUE(seed_first_run(data));
  EXPECT_EQ(testing::read_file(data / "settings.json"), "not json");
  EXPECT_FALSE(fs::exists(data / "pets" / "pimsy"));
}

// Every file below `root`, by its path from there, with its bytes and permission bits.
std::map<std::string, std::pair<std::string, unsigned>> files_below(const fs::path& root) {
  std::map<std::string, std::pair<std::string, unsigned>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), root).string()] = {testing::read_file(entry.path()), testing::mode_of(entry.path())};
  }
  return files;
}

TEST(ProfileSeed, AFirstRunWritesWhatTheCheckedStoreOfTheSamplePetWrites) {
  // The reference: the sample pet through every check of an import, its saved-action archive as the
  // first look at its layer builds it, then the first settings, as a first run and its first snapshot
  // wrote them when they still decoded the sample and cut its strips.
  testing::TempDir reference;
  const fs::path expected = reference / "app.quimbly.desktop";
  auto sample = library::sample_package();
  ASSERT_TRUE(sample) << sample.error();
  auto stored = library::store_package(expected, *std::move(sample));
  ASSERT_TRUE(stored) << stored.error();
  clock::TestClock clock;
  auto built = teaching::archive::current(expected, stored->pet.id, clock);
  ASSERT_TRUE(built) << built.error();
  Settings settings;
  settings.activeId = stored->pet.id;
  settings.visible = true;
  ASSERT_TRUE(json_files::write_json(expected / "settings.json", settings));

  testing::TempDir dir;
  const fs::path data = dir / "app.quimbly.desktop";
  fs::create_directories(data / "pets");
  ASSERT_TRUE(seed_first_run(data));
  EXPECT_EQ(files_below(data), files_below(expected));
}

TEST(ProfileSeed, AnExistingLibraryGivesItsFirstPetAndNoSamplePet) {
  testing::TempDir dir;
  const fs::path data = dir / "app.quimbly.desktop";
  fs::create_directories(data / "pets");
  // A first start that stored the sample pet but failed before writing the settings: the next start
  // finds it and does not store it twice.
  ASSERT_TRUE(library::store_example(data).has_value());
  auto before = library::list(data);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 1u);
  ASSERT_TRUE(seed_first_run(data));
  EXPECT_EQ((*json::parse(testing::read_file(data / "settings.json")))["activeId"], before->front().id);
  EXPECT_EQ(library::list(data)->size(), 1u);
}

}  // namespace
}  // namespace quimbly::profile
