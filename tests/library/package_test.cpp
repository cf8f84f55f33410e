/*
 * Reads pet packages from ZIPs, folders and bare description files, and checks either the content
 * or the exact text of the refusal. Most tests take a small valid package, change one thing, write
 * it to a temporary folder and call read_package; the committed fixtures add ready-made good and
 * bad ones. ZIP and folder forms must agree on what they read, though their error texts may
 * differ. Links are judged by two rules: read_package follows those that stay inside the package,
 * while read_delivery_file refuses them all.
 */
#include "library/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library/package_fixtures.h"
#include "testing/fifo.h"
#include "testing/temp_dir.h"

namespace quimbly::library {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::package_fixtures;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_zip;

// Adds nothing of its own: the base gives the English locale that the whole-text error checks
// depend on.
class PackageTest : public testing::EnglishTest {};

// Names and sizes of every file under `root`, to show that reading extracted or changed nothing.
std::map<std::string, std::uintmax_t> tree(const fs::path& root) {
  // Folders are listed with size 0, so even an empty folder left behind shows up. The map sorts by
  // path, which makes two listings comparable whatever order the disk returns.
  std::map<std::string, std::uintmax_t> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return out;
}

std::string minimal_pet(std::string_view extra = "") {
  // Doubled braces print as single ones, and the lone pair takes the extra text. That text must
  // start with its own comma, and braces inside it are safe because it is an argument, not part of
  // the format.
  return fmt::format(R"({{"id":"tiny","displayName":"Tiny","spriteVersionNumber":2,"spritesheetPath":"sheet.png"{}}})",
                     extra);
}

TEST_F(PackageTest, GoodPackagesInAllThreeFormsReadToTheSamePackage) {
  const fs::path good = package_fixtures() / "good";
  TempDir temp;
  // The mixed-case ending checks that a ZIP is recognised whatever the case of its extension.
  fs::copy_file(package_fixtures() / "good.zip", temp / "pet.Zip");

  // The folder form is the yardstick: the other forms are compared with it as a whole, so the
  // detailed checks below need to look at one package only.
  auto folder = read_package(good);
  ASSERT_TRUE(folder) << folder.error();
  for (const fs::path& source : {good / "pet.json", package_fixtures() / "good.zip", temp / "pet.Zip",
                                 package_fixtures() / "good-streamed.zip"}) {
    auto other = read_package(source);
    ASSERT_TRUE(other) << source << ": " << other.error();
    EXPECT_EQ(*other, *folder) << source;
  }

  const Package& package = *folder;
  EXPECT_EQ(package.pet.id, "tangerine");
  EXPECT_EQ(package.pet.spriteVersionNumber, 2);
  EXPECT_EQ(package.sheet, read_file(good / "spritesheet.png"));
  EXPECT_EQ(package.sleep, read_file(good / "sleep.png"));
  ASSERT_EQ(package.outfitSheets.size(), 1u);
  EXPECT_EQ(package.outfitSheets[0].path, "outfits/moon.png");
  EXPECT_EQ(package.outfitSheets[0].bytes, read_file(good / "outfits/moon.png"));
  ASSERT_EQ(package.outfitSleeps.size(), 1u);
  EXPECT_EQ(package.outfitSleeps[0].path, "outfits/moon-sleep.png");
  std::vector<std::pair<std::string, std::uint32_t>> strips;
  for (const auto& strip : package.activityStrips) {
    strips.emplace_back(strip.path, strip.frameCount);
    EXPECT_EQ(strip.bytes, read_file(good / strip.path));
  }
  // The order is part of the check: the activity's own strip comes first, then the variant for the
  // outfit, and both carry the frame count 8.
  EXPECT_THAT(strips, ElementsAre(std::pair{"activities/wave.png", 8u}, std::pair{"activities/wave.moon.png", 8u}));
}

TEST_F(PackageTest, BadInputFromOutsideFailsClearlyAndExtractsNothing) {
  const fs::path bad = package_fixtures() / "bad";
  // Covers the whole fixture set, not just the bad part, so a file that escaped into a
  // neighbouring folder would be seen too.
  const auto before = tree(package_fixtures());
  struct Case {
    std::string source;
    std::string expected;
  };
  // The oversized description appears as a folder, as the file itself and as a ZIP. The first two
  // share the general size text, while the ZIP form names pet.json.
  const Case cases[] = {
      {"bomb.zip", "The sheet is over 32 MiB"},
      // Claims 1000 bytes and inflates to 64 MiB: reading stops one byte past the sheet limit.
      {"bomb-lying.zip", "The sheet is over 32 MiB"},
      {"bomb-total.zip", "The file is over the size limit"},
      {"zip-slip.zip", "Asset paths must be inside the pet package"},
      {"absolute.zip", "Asset paths must be inside the pet package"},
      {"absolute-json.zip", "Asset paths must be inside the pet package"},
      {"symlink.zip", "An asset path points outside the pet package"},
      {"truncated.zip", "Not a zip archive"},  // libzip's own text
      {"big-pet-json", "The file is over the size limit"},
      {"big-pet-json/pet.json", "The file is over the size limit"},
      {"big-pet-json.zip", "pet.json is too large"},
  };
  for (const auto& c : cases) {
    auto package = read_package(bad / c.source);
    ASSERT_FALSE(package) << c.source;
    EXPECT_EQ(package.error(), c.expected) << c.source;
  }
  // Compared once after all cases: a leftover from any of them makes the two listings differ.
  EXPECT_EQ(tree(package_fixtures()), before);
}


// A pet declaring one of every kind of file, and small stand-ins for those files (nothing is decoded
// while reading).
const std::string kFullPet =
    R"({"id":"tiny","displayName":"Tiny","spriteVersionNumber":2,"spritesheetPath":"sheet.png","sleepStrip":"sleep.png",)"
    R"("wardrobe":{"outfits":[{"id":"moon","displayName":"Moon","spritesheetPath":"outfits/moon.png","sleepStrip":"outfits/moon-sleep.png"}]},)"
    R"("activities":[{"id":"wave","displayName":"Wave","outfitId":"default","spritesheetPath":"activities/wave.png","frameCount":8,"fps":8}]})";

// Must list the same paths that kFullPet declares. The contents differ from file to file, so bytes
// read into the wrong place are noticed.
std::map<std::string, std::string> full_files() {
  return {{"pet.json", kFullPet},
          {"sheet.png", "sheet"},
          {"sleep.png", "sleep"},
          {"outfits/moon.png", "moon"},
          {"outfits/moon-sleep.png", "moon sleep"},
          {"activities/wave.png", "wave"}};
}

// What the package holds for one declared path.
std::string bytes_read_for(const Package& package, std::string_view path) {
  // Looks the path up in the order sheet, sleep strip, outfit files, activity strips. An unknown
  // path gives an empty string, so compare it with content that is not empty.
  if (path == package.pet.spritesheetPath) return package.sheet;
  if (path == package.pet.sleepStrip) return package.sleep.value_or("");
  for (const auto& file : package.outfitSheets) if (file.path == path) return file.bytes;
  for (const auto& file : package.outfitSleeps) if (file.path == path) return file.bytes;
  for (const auto& strip : package.activityStrips) if (strip.path == path) return strip.bytes;
  return "";
}

void write_folder(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [name, bytes] : files) write_file(root / name, bytes);
}

void write_zip_of(const fs::path& path, const std::map<std::string, std::string>& files) {
  // The map hands over its members sorted by name, so activities/wave.png comes before pet.json.
  // Reading must therefore find the description wherever it stands in the archive.
  write_zip(path, {files.begin(), files.end()});
}

// A description two folders down, or one under __MACOSX, does not count. With one at the top and
// another one folder down, neither is preferred and the ZIP is refused.
TEST_F(PackageTest, ZipDescriptionIsTheOnePetJsonAtTheTopOrOneFolderDown) {
  TempDir temp;
  struct Case {
    std::vector<std::string> names;
    std::string expected;  // empty: read
  };
  const Case cases[] = {
      {{"pet.json", "sheet.png"}, ""},
      {{"mypet/pet.json", "__MACOSX/mypet/pet.json", "mypet/sheet.png"}, ""},
      {{"pet.json", "mypet/pet.json", "sheet.png"}, "The ZIP must contain exactly one pet.json"},
      {{"a/b/pet.json", "a/b/sheet.png"}, "The ZIP must contain exactly one pet.json"},
      {{"__MACOSX/pet.json", "sheet.png"}, "The ZIP must contain exactly one pet.json"},
      {{"../pet.json", "sheet.png"}, "Asset paths must be inside the pet package"},
      // The sheet is looked up next to the description, not at the top.
      {{"mypet/pet.json", "sheet.png"}, "The ZIP is missing the animation sheet"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> members;
    // Every name ending in pet.json gets a valid description, even the ones to be ignored, so a
    // case turns on where the file lies and not on what is in it.
    for (const auto& name : c.names) members.emplace_back(name, name.ends_with("pet.json") ? minimal_pet() : "sheet");
    const fs::path zip = temp / fmt::format("case{}.zip", n++);
    write_zip(zip, members);
    auto package = read_package(zip);
    // Success is turned into an empty string, the same mark the table uses for a package that
    // reads.
    EXPECT_EQ(package ? "" : package.error(), c.expected) << c.names[0];
    if (package) {
      EXPECT_EQ(package->sheet, "sheet");
    }
  }
}

// The bytes of a ZIP with `members`, where every `placeholder` in a name then becomes `name`: libzip
// refuses to write one name twice, so the members are written under distinct names of the same length
// and renamed in place, in the local headers and the central directory alike (the member contents
// hold no placeholder).
std::string zip_repeating(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& members,
                          std::string_view placeholder, std::string_view name) {
  // A ZIP stores the length of each name and the offsets of its records. A name of another length
  // would shift the bytes and leave those numbers wrong.
  EXPECT_EQ(placeholder.size(), name.size());
  write_zip(scratch, members);
  std::string bytes = read_file(scratch);
  // The search goes on from the same position. This ends because the text just put there no longer
  // matches the placeholder.
  for (std::size_t at = bytes.find(placeholder); at != std::string::npos; at = bytes.find(placeholder, at)) {
    bytes.replace(at, placeholder.size(), name);
  }
  return bytes;
}

TEST_F(PackageTest, ArchivesWithoutMembersOrWithARepeatedNameAreRefusedClearly) {
  TempDir temp;
  using namespace std::string_literals;
  struct Case {
    std::string what;
    std::string bytes;
    std::string expected;
  };
  // The shortest ZIP is the end record alone: a 4-byte signature and 18 zero bytes, 22 in all. It
  // has no members and is refused like plain text. For the repeated names, the last letter is
  // changed to Q while writing and then put back.
  const Case cases[] = {
      // How any unreadable ZIP is refused (libzip's own text), and so the empty ones too.
      {"text", "plain text, not an archive", "Not a zip archive"},
      {"an empty file", "", "Not a zip archive"},
      {"an end-of-directory record alone", "PK\x05\x06"s + std::string(18, '\0'), "Not a zip archive"},
      {"two sheets",
       zip_repeating(temp / "sheets.zip", {{"pet.json", minimal_pet()}, {"sheet.png", "one"}, {"sheet.pnQ", "two"}},
                     "sheet.pnQ", "sheet.png"),
       "The ZIP has more than one file named sheet.png"},
      {"two descriptions in a folder",
       zip_repeating(temp / "descriptions.zip",
                     {{"tiny/pet.json", minimal_pet()}, {"tiny/sheet.png", "sheet"}, {"tiny/pet.jsoQ", minimal_pet()}},
                     "pet.jsoQ", "pet.json"),
       "The ZIP has more than one file named tiny/pet.json"},
  };
  for (const auto& c : cases) {
    // One path serves all cases, each overwriting the last; the scratch files made for the table
    // have names of their own.
    const fs::path zip = temp / "package.zip";
    write_file(zip, c.bytes);
    auto package = read_package(zip);
    ASSERT_FALSE(package) << c.what;
    EXPECT_EQ(package.error(), c.expected) << c.what;
  }

  // The repeated name is told in the user's language.
  locale::set("ja");
  // Index 3 is the "two sheets" case, so keep it fourth in the table or change the number here.
  write_file(temp / "package.zip", cases[3].bytes);
  // The sentence is translated, while the file name is put in as it stands in the archive.
  EXPECT_EQ(read_package(temp / "package.zip").error(), "ZIP 内に同じ名前のファイルが複数あります：sheet.png");
}

// One file of the full pet changed to a size at or past its limit, or left out: the ZIP and the
// folder form read it, or refuse it with their own texts. Each case is a test of its own: together they
// write and read hundreds of megabytes.
struct MemberCase {
  // Becomes part of the test's name, so it must be unique in the table and hold letters and digits
  // only.
  const char* label;                  // the test's name
  const char* name;                   // the file changed
  std::optional<std::uint64_t> size;  // its new size, or none to leave it out
  const char* zip_error;              // empty: read
  // Empty means read here too. The folder form has one text for any file that is too big and the
  // system's text for a missing one, while the ZIP form names the kind of file.
  const char* folder_error;
};

// Limits are inclusive: a file of exactly the limit is read and one byte more is refused. For the
// sheet that is 33,554,432 against 33,554,433 bytes.
const MemberCase kMemberCases[] = {
    {"SheetAtItsLimit", "sheet.png", kSheetLimit, "", ""},
    {"SheetOverItsLimit", "sheet.png", kSheetLimit + 1, "The sheet is over 32 MiB", "The file is over the size limit"},
    {"SheetMissing", "sheet.png", std::nullopt, "The ZIP is missing the animation sheet",
     "No such file or directory (os error 2)"},
    {"SleepAtItsLimit", "sleep.png", kSleepLimit, "", ""},
    {"SleepOverItsLimit", "sleep.png", kSleepLimit + 1, "The sleep asset is over 4 MiB", "The file is over the size limit"},
    {"SleepMissing", "sleep.png", std::nullopt, "The sleep animation is missing", "No such file or directory (os error 2)"},
    {"OutfitSheetOverItsLimit", "outfits/moon.png", kSheetLimit + 1, "The sheet is over 32 MiB",
     "The file is over the size limit"},
    {"OutfitSheetMissing", "outfits/moon.png", std::nullopt, "Missing outfit spritesheet: outfits/moon.png",
     "No such file or directory (os error 2)"},
    {"OutfitSleepOverItsLimit", "outfits/moon-sleep.png", kSleepLimit + 1, "The sleep asset is over 4 MiB",
     "The file is over the size limit"},
    {"OutfitSleepMissing", "outfits/moon-sleep.png", std::nullopt, "Missing outfit sleepStrip: outfits/moon-sleep.png",
     "No such file or directory (os error 2)"},
    {"ActivityStripAtItsLimit", "activities/wave.png", kActivityStripLimit, "", ""},
    {"ActivityStripOverItsLimit", "activities/wave.png", kActivityStripLimit + 1,
     "Activity spritesheet exceeds size limit: activities/wave.png", "The file is over the size limit"},
    {"ActivityStripMissing", "activities/wave.png", std::nullopt, "Missing activity spritesheet: activities/wave.png",
     "No such file or directory (os error 2)"},
};

// The parameter is one row of the table, and the base again supplies the English texts.
class MemberLimitTest : public testing::EnglishTest, public ::testing::WithParamInterface<MemberCase> {};

TEST_P(MemberLimitTest, EveryMemberIsReadWithinItsLimit) {
  const MemberCase& c = GetParam();
  TempDir temp;
  auto files = full_files();
  if (c.size) {
    // The filler is no picture, which is fine here because reading checks sizes and paths but
    // decodes nothing.
    files[c.name] = std::string(*c.size, 'm');
  } else {
    files.erase(c.name);
  }
  // Both forms are written from the same map, so a difference in the result comes from the reader
  // and not from the input.
  write_zip_of(temp / "case.zip", files);
  write_folder(temp / "case", files);
  auto from_zip = read_package(temp / "case.zip");
  auto from_folder = read_package(temp / "case");
  EXPECT_EQ(from_zip ? "" : from_zip.error(), c.zip_error);
  EXPECT_EQ(from_folder ? "" : from_folder.error(), c.folder_error);
  // Contents are compared only if both forms were read; for a refused case the two error checks
  // above are the whole test.
  if (from_zip && from_folder) {
    EXPECT_EQ(*from_zip, *from_folder);
    // Comparing all the bytes shows that a file right at its limit is not cut short.
    EXPECT_EQ(bytes_read_for(*from_zip, c.name), files[c.name]);
  }
}

// The label replaces the running number in the test's name, so one case can be picked by a filter
// such as *SheetAtItsLimit.
INSTANTIATE_TEST_SUITE_P(PackageTest, MemberLimitTest, ::testing::ValuesIn(kMemberCases),
                         [](const ::testing::TestParamInfo<MemberCase>& info) { return std::string(info.param.label); });

// A description of exactly 128 KiB is read; one byte more is refused.
TEST_F(PackageTest, ADescriptionIsReadUpTo128KiB) {
  TempDir temp;
  // The description with an empty pad is 97 bytes, so 130,975 spaces bring it to 131,072. The key
  // "pad" is unknown to the reader and must not get in the way.
  const std::string big_json = minimal_pet(fmt::format(R"(,"pad":"{}")", std::string(131072 - minimal_pet(R"(,"pad":"")").size(), ' ')));
  ASSERT_EQ(big_json.size(), 131072u);
  write_zip(temp / "json.zip", {{"pet.json", big_json}, {"sheet.png", "s"}});
  EXPECT_TRUE(read_package(temp / "json.zip"));
  // A space after the closing brace is still valid JSON, so the size is the one thing that can be
  // wrong.
  write_zip(temp / "json-big.zip", {{"pet.json", big_json + " "}, {"sheet.png", "s"}});
  EXPECT_EQ(read_package(temp / "json-big.zip").error(), "pet.json is too large");
}

// A named pipe waits for a writer when opened and for data when read; a folder package holding one
// must fail at once, with the text a missing or unreadable file of that kind gets.
TEST_F(PackageTest, NamedPipesAndFoldersInAFolderPackageAreRefusedAtOnce) {
  TempDir temp;
  struct Case {
    std::string name;
    std::string expected;
  };
  // These are the texts the ZIP form uses for missing files. A folder gives them when the name
  // exists but is not a regular file, whereas a name that is absent gets the system's text.
  const Case cases[] = {
      {"pet.json", "The ZIP must contain exactly one pet.json"},
      {"sheet.png", "The ZIP is missing the animation sheet"},
      {"sleep.png", "The sleep animation is missing"},
      {"outfits/moon.png", "Missing outfit spritesheet: outfits/moon.png"},
      {"outfits/moon-sleep.png", "Missing outfit sleepStrip: outfits/moon-sleep.png"},
      {"activities/wave.png", "Missing activity spritesheet: activities/wave.png"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = temp / fmt::format("case{}", n++);
    auto files = full_files();
    // The real file is left out first so that the pipe can take its name; the other files stay
    // valid, and the error can then only come from this one.
    files.erase(c.name);
    write_folder(folder, files);
    testing::make_fifo(folder / c.name);
    auto read = [&](const fs::path& source) {
      // The result is flattened to one string, with "read" for success, so a pipe that was wrongly
      // accepted fails the comparison with a clear word.
      return testing::without_waiting_on<std::string>(folder / c.name, [&] {
        auto package = read_package(source);
        return package ? std::string("read") : package.error();
      });
    };
    EXPECT_EQ(read(folder), c.expected) << c.name;
    EXPECT_EQ(read(folder / "pet.json"), c.expected) << c.name;  // the description named itself

    // A folder in the file's place gets the same text.
    fs::remove(folder / c.name);
    // Opening a folder does not wait as a pipe does, so this call needs no guard around it.
    fs::create_directory(folder / c.name);
    auto package = read_package(folder);
    EXPECT_EQ(package ? "read" : package.error(), c.expected) << c.name;
  }

  // A delivered file that is a named pipe is refused like any other file that is not a regular one.
  const fs::path delivery = temp / "delivery";
  testing::make_fifo(delivery / "moon.png");
  EXPECT_EQ(testing::without_waiting_on<std::string>(delivery / "moon.png", [&] {
              auto bytes = read_delivery_file(delivery, "moon.png", 10);
              return bytes ? "read" : bytes.error();
            }),
            "An asset path points outside the pet package");
}

TEST_F(PackageTest, ActivityStripsShareOneTotal) {
  TempDir temp;
  // Builds a package with the given number of activities. The first eight strips are as large as
  // one strip may be, and a ninth has a single byte, so no strip breaks its own limit.
  auto package_with = [&](int strips) {
    std::string activities;
    std::map<std::string, std::string> files = {{"sheet.png", "s"}};
    for (int i = 0; i < strips; ++i) {
      // The first placeholder is the comma between entries, left empty before the first one. The
      // doubled braces stay as the JSON object's own.
      activities += fmt::format(
          R"({}{{"id":"a{}","displayName":"A","outfitId":"default","spritesheetPath":"activities/a{}.png","frameCount":8,"fps":8}})",
          i ? "," : "", i, i);
      files[fmt::format("activities/a{}.png", i)] = std::string(i == 8 ? 1 : kActivityStripLimit, 'a');
    }
    files["pet.json"] = minimal_pet(fmt::format(R"(,"activities":[{}])", activities));
    // The count is part of the folder name, so the package of nine does not share files with the
    // package of eight.
    const fs::path folder = temp / fmt::format("strips{}", strips);
    write_folder(folder, files);
    return folder;
  };
  auto eight = read_package(package_with(8));  // exactly 32 MiB together
  ASSERT_TRUE(eight) << eight.error();
  EXPECT_EQ(eight->activityStrips.size(), 8u);
  EXPECT_EQ(read_package(package_with(9)).error(), "Pet activities exceed total size limit");  // a ninth of 1 byte
}

TEST_F(PackageTest, FolderFindsItsDescriptionInTheOneVisibleSubfolder) {
  TempDir temp;
  const fs::path download = temp / "download";
  write_file(download / ".DS_Store", "junk");
  // The content is not JSON, so a reader that looked into __MACOSX would fail and not pass by
  // luck.
  write_file(download / "__MACOSX" / "pet.json", "junk");
  write_folder(download / "mypet", {{"pet.json", minimal_pet()}, {"sheet.png", "sheet"}});
  auto package = read_package(download);
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->pet.id, "tiny");

  write_folder(download / "another", {{"pet.json", minimal_pet()}, {"sheet.png", "sheet"}});
  // With two candidates the reader does not choose. It is left with the top folder, which has no
  // pet.json, and that gives the system's missing-file text.
  EXPECT_EQ(read_package(download).error(), "No such file or directory (os error 2)");

  // Any file that is not a ZIP or a folder is the description itself, whatever its name.
  write_folder(temp / "loose", {{"mypet.json", minimal_pet()}, {"sheet.png", "sheet"}});
  EXPECT_TRUE(read_package(temp / "loose" / "mypet.json"));
  // A relative path is refused with a text of its own, not reported as a missing file.
  EXPECT_EQ(read_package("pet.json").error(), "Invalid pet package location");
}

TEST_F(PackageTest, FolderLinksMustStayInsideThePackage) {
  TempDir temp;
  write_file(temp / "outside.png", "secret");
  const fs::path root = temp / "pkg";
  auto files = full_files();
  // Both names are freed for the links made below; the real files move to a subfolder of the
  // package.
  files.erase("sheet.png");
  files.erase("sleep.png");
  write_folder(root, files);
  write_file(root / "real" / "sheet.png", "inner sheet");
  write_file(root / "real" / "sleep.png", "inner sleep");

  // Links that stay inside are followed.
  fs::create_symlink("real/sheet.png", root / "sheet.png");
  // This link is absolute and the one before it relative. What counts is where a link ends, not
  // how it is written.
  fs::create_symlink(root / "real" / "sleep.png", root / "sleep.png");
  auto inside = read_package(root);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->sheet, "inner sheet");
  EXPECT_EQ(inside->sleep, "inner sleep");

  // The sheet's link still stays inside, so the error below belongs to the sleep strip, which has
  // its own wording.
  fs::remove(root / "sleep.png");
  // A relative target is resolved from the folder that holds the link, so this one ends just above
  // the package.
  fs::create_symlink("../outside.png", root / "sleep.png");
  EXPECT_EQ(read_package(root).error(), "The sleep asset path points outside the pet package");
  fs::remove(root / "sheet.png");
  fs::create_symlink(temp / "outside.png", root / "sheet.png");
  // The sleep link still leads out as well, but the sheet is checked first and its error is the
  // one returned.
  EXPECT_EQ(read_package(root).error(), "An asset path points outside the pet package");
  // A linked folder on the way out counts the same.
  fs::remove(root / "sheet.png");
  fs::create_directory(temp / "elsewhere");
  write_file(temp / "elsewhere" / "sheet.png", "secret");
  fs::create_directory_symlink(temp / "elsewhere", root / "linked");
  // The file is 6 bytes against a limit of 100, and the three texts are all different. Getting
  // "out" thus proves that the location was the reason, not the size or a missing file.
  EXPECT_EQ(read_folder_member(fs::canonical(root), "linked/sheet.png", MemberRule{100, "missing", "big"}, "out"),
            Result<std::string>(fail("out")));
}

TEST_F(PackageTest, DeliveredFilesTrustNoLink) {
  TempDir temp;
  const fs::path folder = temp / "delivery";
  write_file(folder / "outfits" / "moon.png", "moon");
  write_file(folder / "real" / "x.png", "x");
  write_file(temp / "outside.png", "secret");
  // Ends inside the delivery, where a package folder would allow it. The case below expects a
  // refusal all the same.
  fs::create_symlink("../real/x.png", folder / "outfits" / "inside-link.png");
  fs::create_symlink(temp / "outside.png", folder / "outfits" / "outside-link.png");
  fs::create_directory_symlink(folder / "real", folder / "linked");
  // A folder with a picture's name: the path is fine, but what lies there is not a regular file.
  fs::create_directory(folder / "dir.png");

  struct Case {
    std::string declared;
    std::uint64_t limit;
    std::string expected;  // the bytes read, or the error
  };
  // The first three rows fix two rules: the limit includes the file's last byte, as 4 bytes pass
  // at 4 and fail at 3, and doubled slashes or single dots in a path do no harm.
  const Case cases[] = {
      {"outfits/moon.png", 4, "moon"},
      {"outfits//./moon.png", 4, "moon"},
      {"outfits/moon.png", 3, "The file is over the size limit"},
      {"outfits/inside-link.png", 10, "An asset path points outside the pet package"},  // even inside
      {"outfits/outside-link.png", 10, "An asset path points outside the pet package"},
      {"linked/x.png", 10, "An asset path points outside the pet package"},
      {"dir.png", 10, "An asset path points outside the pet package"},
      {"../outside.png", 10, "Asset paths must be inside the pet package"},
      {"/etc/passwd", 10, "Asset paths must be inside the pet package"},
      {"outfits/none.png", 10, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto bytes = read_delivery_file(folder, c.declared, c.limit);
    // Bytes and error share one column. That works because the content "moon" cannot be mistaken
    // for an error text.
    EXPECT_EQ(bytes ? *bytes : bytes.error(), c.expected) << c.declared;
  }
}

}  // namespace
}  // namespace quimbly::library
