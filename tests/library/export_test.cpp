// Export over real pet folders and real ZIP files, read back by the import.
#include "library/export.h"

#include <zip.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "base/digest.h"
#include "base/json.h"
#include "base/json_files.h"
#include "library/package_fixtures.h"
#include "library/store.h"
#include "testing/temp_dir.h"

namespace quimbly::library {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

struct Member {
  std::string name;
  std::string bytes;
  time_t mtime;
  zip_uint16_t method;
};

std::vector<Member> members_of(const fs::path& zip_path) {
  std::vector<Member> members;
  int error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << error;
  if (archive == nullptr) return members;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    std::string bytes(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    zip_fread(file, bytes.data(), bytes.size());
    zip_fclose(file);
    members.push_back({stat.name, bytes, stat.mtime, stat.comp_method});
  }
  zip_discard(archive);
  return members;
}

// What must survive a round trip: the stored description and every stored file by digest, except the
// cached thumbnails and the previous description.
struct StoredPet {
  Pet pet;
  std::map<std::string, std::string> files;  // path in the pet folder -> SHA-256
  bool operator==(const StoredPet&) const = default;
};

StoredPet stored(const fs::path& data_dir, std::string_view id) {
  StoredPet result;
  auto pet = read_pet(data_dir, id);
  EXPECT_TRUE(pet) << pet.error();
  if (pet) result.pet = *pet;
  const fs::path folder = data_dir / "pets" / std::string(id);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().lexically_relative(folder).string();
    if (name.starts_with("thumbnail-") || name == "pet.prev.json") continue;
    result.files[name] = digest::sha256_hex(read_file(entry.path()));
  }
  return result;
}

class ExportTest : public testing::EnglishTest {
 protected:
  // As the program does at its start: libzip reads the local time zone on the threads that export, and
  // the C library's first read of it must not happen on two threads at once.
  static void SetUpTestSuite() { ::tzset(); }

  testing::TempDir temp_;
};

TEST_F(ExportTest, RoundTripFromZipFolderAndBarePetJsonGivesTheSamePet) {
  const fs::path fixtures = testing::package_fixtures();
  const fs::path sources[] = {fixtures / "good.zip", fixtures / "good", fixtures / "good/pet.json"};
  std::optional<StoredPet> first;
  for (const auto& source : sources) {
    SCOPED_TRACE(source.string());
    const fs::path library = temp_ / ("from-" + source.filename().string());
    auto imported = import(library, source);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_FALSE(imported->updated);
    StoredPet before = stored(library, "tangerine");
    if (!first) first = before;
    EXPECT_EQ(before, *first);  // the three kinds of source store the same pet

    const fs::path zip = temp_ / "exports" / (source.filename().string() + ".zip");
    ASSERT_TRUE(export_pet(library, "tangerine", zip));

    // Imported into a library of its own, the export gives the same pet...
    const fs::path again = temp_ / ("again-" + source.filename().string());
    auto reimported = import(again, zip);
    ASSERT_TRUE(reimported) << reimported.error();
    EXPECT_EQ(stored(again, "tangerine"), before);
    // ...and imported over the pet it came from, it updates that pet to the same.
    auto over = import(library, zip);
    ASSERT_TRUE(over) << over.error();
    EXPECT_TRUE(over->updated);
    EXPECT_EQ(stored(library, "tangerine"), before);
  }
}

TEST_F(ExportTest, ArchiveHasFixedNamesInOrderDeflatedAndDatedTheZipEpoch) {
  ASSERT_TRUE(import(temp_.path(), testing::package_fixtures() / "good"));
  const fs::path zip = temp_ / "out/tangerine.zip";
  ASSERT_TRUE(export_pet(temp_.path(), "tangerine", zip));
  auto members = members_of(zip);
  std::vector<std::string> names;
  for (const auto& member : members) names.push_back(member.name);
  EXPECT_EQ(names, (std::vector<std::string>{"pet.json", "spritesheet.png", "sleep.png", "outfits/moon.png",
                                             "outfits/moon-sleep.png", "activities/wave.png",
                                             "activities/wave.moon.png"}));
  struct tm epoch{};
  epoch.tm_year = 80, epoch.tm_mon = 0, epoch.tm_mday = 1, epoch.tm_isdst = -1;
  for (const auto& member : members) {
    EXPECT_EQ(member.method, ZIP_CM_DEFLATE) << member.name;
    EXPECT_EQ(member.mtime, mktime(&epoch)) << member.name;
  }
  auto description = json::parse(members[0].bytes);
  ASSERT_TRUE(description);
  EXPECT_EQ((*description)["spritesheetPath"], "spritesheet.png");
  EXPECT_EQ((*description)["sleepStrip"], "sleep.png");
  EXPECT_EQ((*description)["fingerprint"], "");
  EXPECT_TRUE(members[0].bytes.starts_with("{\n  \"id\": \"tangerine\",\n  \"displayName\"")) << members[0].bytes;
}

TEST_F(ExportTest, NamesFollowTheStoredExtensionsAndASleeplessPetHasNoSleepMember) {
  ASSERT_TRUE(import(temp_.path(), testing::package_fixtures() / "good"));
  const fs::path folder = temp_ / "pets/tangerine";
  auto pet = read_pet(temp_.path(), "tangerine");
  ASSERT_TRUE(pet);
  // A sheet stored under a name without an extension is exported as WebP by name.
  fs::rename(folder / pet->spritesheetPath, folder / "sheet-without-extension");
  pet->spritesheetPath = "sheet-without-extension";
  pet->sleepStrip.reset();
  ASSERT_TRUE(json_files::write_json(folder / "pet.json", *pet));

  ASSERT_TRUE(export_pet(temp_.path(), "tangerine", temp_ / "t.zip"));
  auto members = members_of(temp_ / "t.zip");
  ASSERT_GE(members.size(), 3u);
  EXPECT_EQ(members[1].name, "spritesheet.webp");
  EXPECT_EQ(members[2].name, "outfits/moon.png");
  auto description = json::parse(members[0].bytes);
  ASSERT_TRUE(description);
  EXPECT_FALSE(description->contains("sleepStrip"));
}

TEST_F(ExportTest, FailureLeavesTheOutputAsItWas) {
  ASSERT_TRUE(import(temp_.path(), testing::package_fixtures() / "good"));
  const fs::path output = temp_ / "out.zip";
  write_file(output, "previous export");

  fs::remove(temp_ / "pets/tangerine/outfits/moon.png");
  EXPECT_EQ(export_pet(temp_.path(), "tangerine", output).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(output), "previous export");

  EXPECT_EQ(export_pet(temp_.path(), "nobody", temp_ / "nobody.zip").error(),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(temp_ / "nobody.zip"));
  write_file(temp_ / "pets/tangerine/outfits/moon.png", read_file(testing::package_fixtures() / "good/outfits/moon.png"));
  EXPECT_EQ(export_pet(temp_.path(), "tangerine", "no-folder.zip").error(), "文件位置无效");

  // Two outfits declaring one sheet make two members of one name: the ZIP writer refuses.
  auto pet = read_pet(temp_.path(), "tangerine");
  ASSERT_TRUE(pet);
  pet->wardrobe->outfits.push_back({"twin", "Twin", "outfits/moon.png", std::nullopt});
  ASSERT_TRUE(json_files::write_json(temp_ / "pets/tangerine/pet.json", *pet));
  auto twin = export_pet(temp_.path(), "tangerine", output);
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error(), "File already exists");
  EXPECT_EQ(read_file(output), "previous export");
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace quimbly::library
