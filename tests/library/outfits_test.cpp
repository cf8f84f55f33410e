// Outfit packages installed into a real library folder: what is checked before anything is written,
// what the merge makes of the pet, the revision rule, taking an outfit off, and that nothing an
// outfit package or its pet's folder holds can lead a write into another pet's files.
#include "library/outfits.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.h"
#include "base/image.h"
#include "base/json_files.h"
#include "library/atlas.h"
#include "library/package_fixtures.h"
#include "library/thumbnails.h"
#include "testing/temp_dir.h"

namespace quimbly::library {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::sheet_png;
using testing::strip_png;
using testing::write_file;

// The 32 bytes of the SHA-256 digest of `bytes`.
std::string raw_digest(std::string_view bytes) {
  std::string out;
  const std::string hex = digest::sha256_hex(bytes);
  // Two hex digits make one byte, so "ff" becomes 255 cast to char, and the 64 digits become 32
  // bytes. The revision seed takes the digest in this raw form, not as hex text.
  for (std::size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Each test gets its own temporary folder, with the library under data and the deliveries under
// inbox, so nothing one test installs reaches the next. Both pets are written straight to disk,
// not through an install, so a test starts from pets that have no wardrobe.
class OutfitsTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    // mochi carries a revision so that the kept base can be told from the added suffix; other is
    // the neighbour whose files the link test watches.
    add_pet("mochi", "1.2");
    add_pet("other", "");
  }

  fs::path data_dir() const { return dir / "data"; }
  fs::path pet_folder(std::string_view id) const { return data_dir() / "pets" / std::string(id); }

  void add_pet(const std::string& id, const std::string& revision) {
    Pet pet;
    pet.id = id;
    pet.displayName = id;
    pet.spriteVersionNumber = 2;
    pet.spritesheetPath = "spritesheet.png";
    pet.revision = revision;
    fs::create_directories(pet_folder(id));
    write_file(pet_folder(id) / "spritesheet.png", sheet_png());
    // A failed ASSERT returns from this helper alone, but a fatal failure raised during SetUp
    // still keeps the test body from running on a half-made pet.
    ASSERT_TRUE(json_files::write_json(pet_folder(id) / "pet.json", pet));
  }

  // Loads the pet anew on each call. A Pet taken before an install keeps its old content, so call
  // this again before judging what was saved.
  Pet stored(std::string_view id) { return read_pet(data_dir(), id).value(); }

  // A delivery folder holding `manifest` as outfit.json and each file at its path.
  fs::path deliver(const std::string& name, const json::Value& manifest,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    // The name only picks the inbox folder and need not match the outfit id. A name used twice in
    // one test would mix the new files with those of the earlier delivery.
    const fs::path folder = dir / "inbox" / name;
    fs::create_directories(folder);
    write_file(folder / "outfit.json", json::compact(manifest));
    for (const auto& [path, bytes] : files) {
      fs::create_directories((folder / path).parent_path());
      write_file(folder / path, bytes);
    }
    return folder;
  }

  // A plain outfit `id` for mochi with its sheet.
  fs::path plain(const std::string& id, const std::string& pet = "mochi") {
    // For id "rain" the manifest declares outfits/rain.png, and the delivery holds a sheet at that
    // same path. There is no sleep strip, activity or rule here, so tests that need those build
    // their own manifest.
    json::Value manifest = {{"petId", pet},
                            {"outfit", {{"id", id}, {"displayName", "Outfit " + id}, {"spritesheetPath", "outfits/" + id + ".png"}}}};
    return deliver(id, manifest, {{"outfits/" + id + ".png", sheet_png()}});
  }

  testing::TempDir dir;
};

// The second install works on what the first one left on disk: the kept strip, the kept rule and
// the replaced suffix can only be seen in this order.
TEST_F(OutfitsTest, FullInstallWritesThePicturesAndTheMergedPetThenReplacesOnASecondInstall) {
  // The display name and the sheet path are padded with spaces. The checks below expect both
  // trimmed, and the delivered file lies at the trimmed path.
  json::Value manifest = {
      {"petId", "mochi"},
      {"outfit",
       {{"id", "rain"}, {"displayName", "  Raincoat  "}, {"spritesheetPath", " outfits/rain.png "},
        {"sleepStrip", "outfits/rain-sleep.png"}}},
      {"activities",
       {{{"id", "dance"}, {"displayName", "Dance"}, {"outfitId", "rain"}, {"spritesheetPath", "activities/dance.png"},
         {"frameCount", 8}, {"fps", 8}}}},
      {"scheduleRule", {{"outfit", "rain"}, {"when", {{"days", {"sat", "sun"}}}}}}};
  const std::vector<std::pair<std::string, std::string>> files{
      {"outfits/rain.png", sheet_png()}, {"outfits/rain-sleep.png", strip_png(16)}, {"activities/dance.png", strip_png(8)}};
  const fs::path folder = deliver("rain", manifest, files);

  auto arrival = install_outfit(data_dir(), folder);
  ASSERT_TRUE(arrival) << arrival.error();
  // The last field is the updated flag: false, since mochi had no outfit "rain" until now.
  EXPECT_EQ(*arrival, (OutfitArrival{"mochi", "rain", "Raincoat", false}));

  const Pet pet = stored("mochi");
  ASSERT_TRUE(pet.wardrobe);
  EXPECT_EQ(pet.wardrobe->outfits,
            (std::vector<wardrobe::PetOutfit>{{"rain", "Raincoat", "outfits/rain.png", "outfits/rain-sleep.png"}}));
  ASSERT_EQ(pet.wardrobe->schedule.size(), 1u);
  // The manifest lists sat before sun, yet sun is stored first: the install puts the days in an
  // order of its own instead of keeping the package's.
  EXPECT_EQ(pet.wardrobe->schedule[0].when.days, (std::vector<std::string>{"sun", "sat"}));
  ASSERT_TRUE(pet.activities);
  EXPECT_EQ(pet.activities->at(0).id, "dance");
  // The pictures must arrive byte for byte; an install that decoded and wrote them again could
  // fail here even if they looked the same.
  for (const auto& [path, bytes] : files) EXPECT_EQ(read_file(pet_folder("mochi") / path), bytes) << path;
  EXPECT_TRUE(fs::is_regular_file(outfit_thumbnail_path(pet_folder("mochi"), "outfits/rain.png")));
  // The seed: the sheet's digest, then the sleep strip, then each activity strip, as one stream.
  const std::string seed = raw_digest(sheet_png()) + strip_png(16) + strip_png(8);
  // The suffix is the first 8 of the 64 hex digits. The sheet enters the seed as its 32-byte
  // digest, the strips as their whole bytes, so a changed order gives another revision.
  EXPECT_EQ(pet.revision, "1.2+outfit-" + digest::sha256_hex(seed).substr(0, 8));
  // pet.prev.json holds the pet as it was before the install, which is why it has no wardrobe.
  EXPECT_EQ(json::read_text<Pet>(read_file(pet_folder("mochi") / "pet.prev.json"))->wardrobe, std::nullopt);

  // Again, with another picture, no sleep strip and no rule: the outfit is replaced, keeps its strip,
  // and the revision keeps one suffix.
  const fs::path thumbnail = outfit_thumbnail_path(pet_folder("mochi"), "outfits/rain.png");
  // A marker in place of the thumbnail: if the second install left the old file alone, the text
  // "stale" would still be there afterwards.
  write_file(thumbnail, "stale");
  image::Picture other = testing::atlas_picture();
  // Setting the red of the first cell's middle pixel to 1 is enough to give the sheet other bytes,
  // and so another digest, while its size stays the same.
  other.pixel(CELL_WIDTH / 2, CELL_HEIGHT / 2)[0] = 1;
  const std::string other_png = testing::png_of(other);
  json::Value again = {{"petId", "mochi"},
                       {"outfit", {{"id", "rain"}, {"displayName", "Rain"}, {"spritesheetPath", "outfits/rain.png"}}}};
  // The folder is "rain2" although the outfit id is still "rain", so the first delivery's sleep
  // strip is not lying next to the new sheet.
  arrival = install_outfit(data_dir(), deliver("rain2", again, {{"outfits/rain.png", other_png}}));
  ASSERT_TRUE(arrival) << arrival.error();
  EXPECT_TRUE(arrival->updated);
  const Pet replaced = stored("mochi");
  EXPECT_EQ(replaced.wardrobe->outfits.at(0).sleepStrip, "outfits/rain-sleep.png");
  // A manifest without a scheduleRule leaves the earlier rule in place; it does not clear it.
  EXPECT_EQ(replaced.wardrobe->schedule.size(), 1u);
  // The seed is the new sheet's digest alone. The sleep strip kept from the first install was not
  // delivered this time, so it does not count.
  EXPECT_EQ(replaced.revision, "1.2+outfit-" + digest::sha256_hex(raw_digest(other_png)).substr(0, 8));
  EXPECT_NE(read_file(thumbnail), "stale");
  EXPECT_EQ(read_file(pet_folder("mochi") / "outfits/rain.png"), other_png);
}

// An update without its sheet works only because the pet already wears the outfit: the sheet from
// the first install stays in use.
TEST_F(OutfitsTest, SleepOnlyUpdateChangesTheStripAlone) {
  ASSERT_TRUE(install_outfit(data_dir(), plain("rain")));
  // The package declares a sheet too, but delivers only the strip.
  json::Value manifest = {{"petId", "mochi"},
                          {"outfit", {{"id", "rain"}, {"spritesheetPath", "outfits/rain.png"}, {"sleepStrip", "outfits/rain-sleep.png"}}},
                          {"scheduleRule", {{"outfit", "rain"}, {"when", {{"days", {"mon"}}}}}}};
  auto arrival = install_outfit(data_dir(), deliver("sleep", manifest, {{"outfits/rain-sleep.png", strip_png(16)}}));
  ASSERT_TRUE(arrival) << arrival.error();
  // The manifest gives no displayName, so "Outfit rain" comes from the installed outfit, and the
  // flag is true because that outfit was found.
  EXPECT_EQ(*arrival, (OutfitArrival{"mochi", "rain", "Outfit rain", true}));
  const Pet after = stored("mochi");
  EXPECT_EQ(after.wardrobe->outfits.at(0).sleepStrip, "outfits/rain-sleep.png");
  // The package does carry a scheduleRule, but a strip-only update does not take it over.
  EXPECT_TRUE(after.wardrobe->schedule.empty());
  // With no sheet delivered there is no digest in the seed, just the bytes of the strip. The
  // suffix from the first install is replaced, not extended.
  EXPECT_EQ(after.revision, "1.2+outfit-" + digest::sha256_hex(strip_png(16)).substr(0, 8));
  EXPECT_EQ(read_file(pet_folder("mochi") / "outfits/rain-sleep.png"), strip_png(16));

  // Without the outfit on the pet, a strip alone is no install.
  json::Value fresh = {{"petId", "mochi"}, {"outfit", {{"id", "snow"}, {"sleepStrip", "outfits/snow-sleep.png"}}}};
  // The same shape of package is refused for "snow", as there is no installed sheet to fall back
  // on.
  EXPECT_EQ(install_outfit(data_dir(), deliver("snow", fresh, {{"outfits/snow-sleep.png", strip_png(16)}})),
            fail("Missing spritesheetPath for outfit 'snow'"));
}

TEST_F(OutfitsTest, RefusedPackagesLeaveThePetAndItsFolderAsTheyWere) {
  // Fills the wardrobe to its limit with o0 to o15, so one more valid outfit is refused. The other
  // cases still get their own errors, which shows that those checks come before the count.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(install_outfit(data_dir(), plain("o" + std::to_string(i))));
  // Taken after the sixteen installs, as this is the state every refusal must leave behind.
  const std::string pet_json = read_file(pet_folder("mochi") / "pet.json");
  // Starts from a valid outfit and lets a case override single fields; an empty object leaves it
  // valid.
  auto outfit = [](json::Value fields) {
    json::Value o = {{"id", "new"}, {"displayName", "New"}, {"spritesheetPath", "outfits/new.png"}};
    o.update(fields);
    return o;
  };
  const std::string strip8 = strip_png(8);
  auto dance = [](std::string id, std::string path) {
    return json::Value{{"id", id}, {"displayName", "D"}, {"outfitId", "new"}, {"spritesheetPath", path}, {"frameCount", 8}, {"fps", 8}};
  };
  struct Case {
    std::string name;
    json::Value manifest;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  };
  // Cases whose file list is empty are refused on the manifest alone. Those that deliver files
  // would otherwise be complete, apart from the one fault named.
  const std::vector<Case> cases{
      {"seventeenth", {{"petId", "mochi"}, {"outfit", outfit(json::Value::object())}}, {{"outfits/new.png", sheet_png()}},
       "Pet wardrobe cannot exceed 16 outfits"},
      {"capitals", {{"petId", "mochi"}, {"outfit", outfit({{"spritesheetPath", "outfits/new.PNG"}})}}, {},
       "Pet wardrobe outfit spritesheetPath must be outfits/new.webp or outfits/new.png"},
      {"no-sheet-path", {{"petId", "mochi"}, {"outfit", {{"id", "new"}}}}, {}, "Missing spritesheetPath for outfit 'new'"},
      {"reserved", {{"petId", "mochi"}, {"outfit", outfit({{"id", "default"}})}}, {},
       "Pet wardrobe outfit id is invalid: default"},
      {"rule-mismatch",
       {{"petId", "mochi"}, {"outfit", outfit(json::Value::object())}, {"scheduleRule", {{"outfit", "o1"}, {"when", {{"days", {"mon"}}}}}}},
       {{"outfits/new.png", sheet_png()}}, "outfit.json scheduleRule.outfit 'o1' must match outfit.id 'new'"},
      {"duplicate-activity",
       {{"petId", "mochi"}, {"outfit", outfit(json::Value::object())}, {"activities", {dance("hop", "activities/hop.png"), dance("hop", "activities/hop.png")}}},
       {{"outfits/new.png", sheet_png()}, {"activities/hop.png", strip8}}, "Duplicate activity id in outfit.json: hop"},
      {"duplicate-key", json::Value("{\"petId\":\"mochi\",\"petId\":\"mochi\"}"), {}, ""},
      {"unknown-pet", {{"petId", "../mochi"}, {"outfit", outfit(json::Value::object())}}, {}, "Invalid pet ID"},
      {"sleep-strip-missing", {{"petId", "mochi"}, {"outfit", outfit({{"sleepStrip", "outfits/new-sleep.png"}})}},
       {{"outfits/new.png", sheet_png()}}, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder;
    // A JSON value cannot hold one key twice, so this case keeps its manifest as a plain string
    // and writes that text unchanged. Only the start of the message is compared, as more text may
    // follow it.
    if (c.name == "duplicate-key") {
      folder = dir / "inbox" / c.name;
      fs::create_directories(folder);
      write_file(folder / "outfit.json", c.manifest.get<std::string>());
      auto result = install_outfit(data_dir(), folder);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with("outfit.json invalid: duplicate field `petId`")) << result.error();
    } else {
      folder = deliver(c.name, c.manifest, c.files);
      EXPECT_EQ(install_outfit(data_dir(), folder), fail(c.error));
    }
    // The pet is not set up again between cases, so a stray write by one of them would also fail
    // the cases after it.
    EXPECT_EQ(read_file(pet_folder("mochi") / "pet.json"), pet_json);
    EXPECT_FALSE(fs::exists(pet_folder("mochi") / "outfits/new.png"));
  }
}

TEST_F(OutfitsTest, ActivityStripsCountTowardsOnePackageTotal) {
  // Nine strips of 4 MiB each pass one by one, but not together. The size is reached with a PNG
  // text chunk, so each strip stays a real 8-frame picture.
  std::string strip = strip_png(8);
  // Nine times 4,194,304 is 37,748,736 bytes, past a total of 32 MiB (33,554,432), while eight
  // strips would just fit.
  const std::size_t target = 4'194'304;
  std::string chunk_data = "Comment";
  chunk_data.push_back('\0');
  // The 12 bytes are the chunk's own length, type and checksum fields of 4 bytes each. Together
  // with the keyword and its zero byte they are taken off, so the filler ends exactly at the
  // target.
  chunk_data.append(target - strip.size() - 12 - chunk_data.size(), 'x');
  // PNG stores its numbers with the highest byte first: 258 becomes the bytes 0, 0, 1, 2.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string chunk = be32(static_cast<std::uint32_t>(chunk_data.size())) + "tEXt" + chunk_data + be32(0);
  // The signature takes 8 bytes and the header chunk 25 (4 length, 4 type, 13 data, 4 checksum),
  // which makes 33.
  strip.insert(33, chunk);  // after the signature and the header chunk
  ASSERT_EQ(strip.size(), target);
  json::Value activities = json::Value::array();
  std::vector<std::pair<std::string, std::string>> files{{"outfits/big.png", sheet_png()}};
  // Ids and paths differ from strip to strip, since a repeated activity id is refused with another
  // error.
  for (int i = 0; i < 9; ++i) {
    const std::string id = "a" + std::to_string(i);
    activities.push_back({{"id", id}, {"displayName", id}, {"outfitId", "big"}, {"spritesheetPath", "activities/" + id + ".png"},
                          {"frameCount", 8}, {"fps", 8}});
    files.emplace_back("activities/" + id + ".png", strip);
  }
  json::Value manifest = {{"petId", "mochi"},
                          {"outfit", {{"id", "big"}, {"displayName", "Big"}, {"spritesheetPath", "outfits/big.png"}}},
                          {"activities", activities}};
  EXPECT_EQ(install_outfit(data_dir(), deliver("big", manifest, files)), fail("Pet activities exceed total size limit"));
}

TEST_F(OutfitsTest, AnActivityOfAnotherOutfitGainsAVariantAndDeletingAnOutfitPrunesBoth) {
  // Both packages bring an activity with the id "dance", each for its own outfit and with its own
  // strip path. That shared id is what makes the second install a merge.
  auto package = [&](const std::string& outfit, const std::string& strip_path) {
    json::Value manifest = {
        {"petId", "mochi"},
        {"outfit", {{"id", outfit}, {"displayName", outfit}, {"spritesheetPath", "outfits/" + outfit + ".png"}}},
        {"activities",
         {{{"id", "dance"}, {"displayName", "Dance"}, {"outfitId", outfit}, {"spritesheetPath", strip_path}, {"frameCount", 8}, {"fps", 8}}}}};
    return deliver(outfit, manifest, {{"outfits/" + outfit + ".png", sheet_png()}, {strip_path, strip_png(8)}});
  };
  ASSERT_TRUE(install_outfit(data_dir(), package("rain", "activities/dance.png")));
  ASSERT_TRUE(install_outfit(data_dir(), package("snow", "activities/dance.snow.png")));
  Pet pet = stored("mochi");
  // The activity is matched by id: snow's strip joins the entry rain created and does not add a
  // second "dance".
  ASSERT_EQ(pet.activities->size(), 1u);
  ASSERT_TRUE(pet.activities->at(0).outfitVariants);
  EXPECT_EQ(pet.activities->at(0).outfitVariants->at(0).outfitId, "snow");

  // Taking snow off leaves rain's activity without variants at all.
  Pet without_snow = pet;
  // delete_outfit is given no folder. It edits the Pet in place and returns the paths that are no
  // longer used, so the copy is changed while pet stays as loaded.
  auto removed = delete_outfit(without_snow, "snow");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->outfit.spritesheetPath, "outfits/snow.png");
  EXPECT_EQ(removed->activity_strips, std::vector<std::string>{"activities/dance.snow.png"});
  // The list must be absent, not empty, or the key would still be written to the JSON.
  EXPECT_FALSE(without_snow.activities->at(0).outfitVariants.has_value());
  EXPECT_FALSE(json::compact(to_json(without_snow)).contains("outfitVariants"));

  // Taking rain off removes its activity with every strip; the last outfit takes the wardrobe along.
  auto both = delete_outfit(without_snow, "rain");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->activity_strips, std::vector<std::string>{"activities/dance.png"});
  EXPECT_FALSE(without_snow.wardrobe.has_value());
  EXPECT_FALSE(without_snow.activities.has_value());
  // A pet without any wardrobe gives the same error as one that lacks this outfit.
  EXPECT_EQ(delete_outfit(without_snow, "rain"), fail("Unknown outfit: rain"));
}

// The digits are worked out here from the plain seed, so bump_outfit_revision must do the hashing
// itself.
TEST(OutfitRevision, KeepsItsBaseAndOneSuffix) {
  const std::string digits = digest::sha256_hex("seed").substr(0, 8);
  struct Case {
    std::string before, after;
  };
  // An old suffix is cut off before the new one is added, so suffixes never pile up. When nothing
  // is left in front, as with "+outfit-0badf00d", the plus goes too.
  for (const Case& c : std::vector<Case>{{"1.2", "1.2+outfit-" + digits},
                                         {"1.2+outfit-0badf00d", "1.2+outfit-" + digits},
                                         {"", "outfit-" + digits},
                                         {"outfit-0badf00d", "outfit-" + digits},
                                         {"+outfit-0badf00d", "outfit-" + digits}}) {
    Pet pet;
    pet.revision = c.before;
    bump_outfit_revision(pet, "seed");
    EXPECT_EQ(pet.revision, c.after) << c.before;
  }
}

TEST_F(OutfitsTest, ALinkPlantedInThePetFolderLeadsNoWriteIntoAnotherPet) {
  fs::create_directories(pet_folder("other") / "outfits");
  write_file(pet_folder("other") / "outfits/rain.png", "other's");
  // From here mochi's outfits/rain.png is the very file in other's folder, so a write that
  // followed the link would replace the neighbour's picture.
  fs::create_directory_symlink(pet_folder("other") / "outfits", pet_folder("mochi") / "outfits");
  EXPECT_EQ(install_outfit(data_dir(), plain("rain")), fail("An asset path points outside the pet package"));
  EXPECT_EQ(read_file(pet_folder("other") / "outfits/rain.png"), "other's");
  // The refusal must come before the merge is saved as well, or mochi would list an outfit whose
  // picture was never written.
  EXPECT_FALSE(stored("mochi").wardrobe.has_value());
}

}  // namespace
}  // namespace quimbly::library
