/*
 * Checks how a pet's record is read from JSON, written back, localized and path-checked, and how
 * those steps serve a library folder on disk. The earlier tests work on text in memory: helpers
 * build a record, the reader turns it into a Pet or an error, and the outcome is compared as text.
 * The later ones put pet.json files under pets/ in a temporary folder and go through read_pet, pet
 * and list. Expected English texts depend on the language being switched before a test and
 * restored after it, so the tests that assert them sit on a fixture that does so.
 */
#include "library/pets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "locale/locale.h"
#include "testing/fifo.h"
#include "testing/temp_dir.h"

namespace quimbly::library {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Must stay byte for byte the stock description, because localization translates a description
// only when it equals that text; any other wording is returned as it stands.
constexpr const char* kStockDescription = "一只温暖的原创橘白小猫，安静陪伴，也会好奇地四处走走。";

// The texts asserted below are the English ones; the language is put back afterwards.
class PetsInEnglish : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the switch: taken after it, the saved value would be "en" and TearDown would
    // restore nothing.
    previous_ = std::string(locale::current());
    locale::set("en");
  }
  // GoogleTest runs this even when an assertion has ended the test body early, so a failing test
  // does not leave English set for the tests after it.
  void TearDown() override { locale::set(previous_); }

 private:
  std::string previous_;
};

// Extra lands just before the closing brace, so it has to bring its own leading comma, as in `,
// "sleepStrip": "x.png"`. Nothing is escaped: a quote inside id, name or extra becomes part of the
// JSON syntax.
std::string pet_text(std::string_view id, std::string_view name, std::string_view extra = "") {
  return fmt::format(R"({{"id": "{}", "displayName": "{}", "spritesheetPath": "spritesheet.webp"{}}})", id, name,
                     extra);
}

// Both outfits carry the same stock display name but different ids, which lets a test tell whether
// translation is tied to the outfit's id or just to its text. Only the pet's name varies; doubled
// braces are fmt's way to write a literal one.
std::string sample_pet_text(std::string_view name = "Pimsy") {
  return fmt::format(R"({{
  "id": "pimsy",
  "displayName": "{}",
  "description": "{}",
  "spritesheetPath": "spritesheet.webp",
  "wardrobe": {{"outfits": [
    {{"id": "moon-pajamas", "displayName": "月牙睡衣", "spritesheetPath": "outfits/moon-pajamas.webp"}},
    {{"id": "raincoat", "displayName": "月牙睡衣", "spritesheetPath": "outfits/raincoat.webp"}}
  ]}}
}})",
                     name, kStockDescription);
}

// The error of a result, or "(ok)", so a failed check prints readable text.
template <class T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("(ok)") : result.error();
}

// Folds reading and writing into one string: either the compact JSON of the pet that was read, or
// "error: " and the reader's message. Tables of cases can then compare good and broken records in
// the same way.
std::string written(std::string_view text) {
  auto pet = json::read_text<Pet>(text);
  if (!pet) return "error: " + pet.error();
  return json::compact(to_json(*pet));
}

// ---- The record -------------------------------------------------------------------------------------

TEST(PetRecord, ReadsWithDefaultsAndWritesEveryKeyInOrder) {
  struct Case {
    std::string text;
    const char* written;
  };
  // In the expected texts, revision, behavior and fingerprint are written even when they were not
  // given, while sleepStrip, gazeAnchor, wardrobe and activities are left out when absent or null.
  // An empty activities list that was given is kept as []. Input forms are normalized too: the
  // pair [0.5, 0.25] comes back as an object with x and y, and a wardrobe without a schedule gains
  // an empty one.
  const Case cases[] = {
      {R"({"spritesheetPath": "s.webp", "displayName": "A", "id": "a"})",
       R"({"id":"a","displayName":"A","description":"","spriteVersionNumber":1,"spritesheetPath":"s.webp","revision":"","behavior":null,"fingerprint":""})"},
      // null reads as absent for the optional fields; keys of no field are dropped.
      {R"({"id": "a", "displayName": "A", "spritesheetPath": "s.webp", "behavior": null, "sleepStrip": null,
           "gazeAnchor": null, "wardrobe": null, "activities": null, "color": "orange"})",
       R"({"id":"a","displayName":"A","description":"","spriteVersionNumber":1,"spritesheetPath":"s.webp","revision":"","behavior":null,"fingerprint":""})"},
      // The library reader does not judge the sprite version.
      {R"({"id": "a", "displayName": "A", "spritesheetPath": "s.webp", "spriteVersionNumber": 3})",
       R"({"id":"a","displayName":"A","description":"","spriteVersionNumber":3,"spritesheetPath":"s.webp","revision":"","behavior":null,"fingerprint":""})"},
      // Every field, given out of order; behavior keeps its own (sorted) key order.
      {R"({"activities": [], "gazeAnchor": [0.5, 0.25], "fingerprint": "ff", "behavior": {"z": 1, "a": [true]},
           "revision": "0.1.5", "sleepStrip": "sleep.png", "spritesheetPath": "s.webp", "spriteVersionNumber": 2,
           "description": "d", "displayName": "A", "id": "a", "wardrobe": {"outfits": []}})",
       R"({"id":"a","displayName":"A","description":"d","spriteVersionNumber":2,"spritesheetPath":"s.webp","sleepStrip":"sleep.png","revision":"0.1.5","behavior":{"a":[true],"z":1},"fingerprint":"ff","gazeAnchor":{"x":0.5,"y":0.25},"wardrobe":{"outfits":[],"schedule":[]},"activities":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.text), c.written) << c.text;
}

TEST(PetRecord, RefusesBrokenRecordsNamingTheProblemAndPlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the character where the problem became certain. A missing
  // field is known only at the closing brace, so the 11 characters of the first record give column
  // 11. A bad value is reported at its last character, a repeated key at its closing quote. In the
  // wardrobe case the brace is that of the inner outfit, at column 92, not that of the whole
  // record.
  const Case cases[] = {
      {R"({"id": "a"})", "missing field `displayName` at line 1 column 11"},
      {R"({"id": "a", "displayName": "A"})", "missing field `spritesheetPath` at line 1 column 31"},
      {R"({"displayName": "A", "spritesheetPath": "s"})", "missing field `id` at line 1 column 44"},
      {R"({"id": "a", "displayName": "A", "spritesheetPath": "s", "spriteVersionNumber": 256})",
       "invalid value: integer `256`, expected u8 at line 1 column 82"},
      {R"({"id": "a", "displayName": "A", "spritesheetPath": "s", "description": null})",
       "invalid type: null, expected a string at line 1 column 75"},
      {R"({"id": "a", "displayName": "A", "spritesheetPath": "s", "id": "b"})",
       "duplicate field `id` at line 1 column 60"},
      {R"({"id": "a", "displayName": "A", "spritesheetPath": "s"}
{})",
       "trailing characters at line 2 column 1"},
      {R"(["a", "A", "", 1, "s"])", "invalid type: sequence, expected struct Pet at line 1 column 1"},
      {R"({"id": "a", "displayName": "A", "spritesheetPath": "s", "wardrobe": {"outfits": [{"id": "x"}]}})",
       "missing field `displayName` at line 1 column 92"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.text), std::string("error: ") + c.error) << c.text;
}

TEST(PetRecord, ARepeatedKeyIsRefusedInBytesButKeepsItsLastValueOnceParsed) {
  // The text before the second "wardrobe" key is 98 characters long; the comma, the space and the
  // quoted key add 12, which gives column 110 for the byte reader's error.
  const std::string text = pet_text("a", "A", R"(, "wardrobe": {"outfits": []}, "wardrobe": {"outfits": [["x", "X", "outfits/x.png"]]})");
  EXPECT_EQ(written(text), "error: duplicate field `wardrobe` at line 1 column 110");

  // A package's pet.json is parsed into a value first; that parse keeps the last of repeated keys.
  auto pet = Pet::from_json(json::Value::parse(text));
  // Repeated keys are already merged when from_json sees the value, so it has nothing left to
  // refuse. The outfit is written as a positional list, a form accepted for outfits although a
  // whole pet given as a list is refused.
  ASSERT_TRUE(pet.has_value()) << pet.error();
  ASSERT_TRUE(pet->wardrobe.has_value());
  // One outfit proves that the second wardrobe won; the first one was empty.
  ASSERT_EQ(pet->wardrobe->outfits.size(), 1u);
  EXPECT_EQ(pet->wardrobe->outfits[0].id, "x");
}

TEST(PetRecord, PrettyFormRoundTrips) {
  auto pet = json::read_text<Pet>(sample_pet_text());
  ASSERT_TRUE(pet.has_value()) << pet.error();
  // The pretty form indents by two spaces, keeps Chinese text unescaped and ends at the closing
  // brace without a final newline. Reading it again must give an equal Pet, so no field may be
  // lost on the way.
  const std::string pretty = json::pretty(to_json(*pet));
  EXPECT_TRUE(pretty.starts_with("{\n  \"id\": \"pimsy\",\n  \"displayName\": \"Pimsy\",\n")) << pretty;
  EXPECT_NE(pretty.find("\"displayName\": \"月牙睡衣\""), std::string::npos) << pretty;
  EXPECT_TRUE(pretty.ends_with("\n}")) << pretty;
  EXPECT_EQ(json::read_text<Pet>(pretty), *pet);
}

// ---- Localization -----------------------------------------------------------------------------------

TEST_F(PetsInEnglish, SamplePetShowsItsStockTextsInTheUsersLanguage) {
  auto stock = json::read_text<Pet>(sample_pet_text());
  ASSERT_TRUE(stock.has_value()) << stock.error();
  // localized() returns a changed copy. The record as stored must stay in its original wording,
  // since a translated description written back would no longer match the stock text.
  const Pet shown = stock->localized();
  EXPECT_EQ(shown.displayName, "Pimsy");
  EXPECT_EQ(shown.description,
            "A warm, original orange-and-white kitten\u2014quiet company that likes to wander around curiously.");
  ASSERT_TRUE(shown.wardrobe.has_value());
  EXPECT_EQ(shown.wardrobe->outfits[0].displayName, "Moon Pajamas");
  EXPECT_EQ(shown.wardrobe->outfits[1].displayName, "月牙睡衣");  // another outfit keeps its name
  EXPECT_EQ(shown.spritesheetPath, stock->spritesheetPath);
  EXPECT_EQ(stock->description, kStockDescription);  // only the copy changes

  // A name the user gave is shown as given; the untouched description is still translated.
  const Pet renamed = json::read_text<Pet>(sample_pet_text("Mochi"))->localized();
  EXPECT_EQ(renamed.displayName, "Mochi");
  EXPECT_EQ(renamed.description, shown.description);

  // Another pet with the same texts is nobody's sample.
  std::string other_text = sample_pet_text();
  // Seven characters are the five letters and both quotes. The first match is the id, because the
  // display name starts with a capital P and does not match.
  other_text.replace(other_text.find("\"pimsy\""), 7, "\"pimsy2\"");
  const Pet other = *json::read_text<Pet>(other_text);
  // Both the id and the stock text have to match; with the id changed, even the description and
  // the outfit name stay as they were.
  EXPECT_EQ(other.localized(), other);
}

TEST(PetLocalization, DescriptionFollowsTheGivenLanguage) {
  // The language is passed in here, so no fixture is needed. Chinese gives the stock text itself,
  // Japanese the catalogue entry, and a text that differs from the stock one passes through. The
  // last case shows that the id comparison is case-sensitive.
  EXPECT_EQ(localize_pimsy_desc("pimsy", kStockDescription, "zh"), kStockDescription);
  EXPECT_EQ(localize_pimsy_desc("pimsy", kStockDescription, "ja"), locale::t_in("ja", "pet.pimsy.desc"));
  EXPECT_EQ(localize_pimsy_desc("pimsy", "my own words", "en"), "my own words");
  EXPECT_EQ(localize_pimsy_desc("Pimsy", kStockDescription, "en"), kStockDescription);
}

// ---- Ids and paths ----------------------------------------------------------------------------------

TEST(PetIds, AcceptOnlyShortPlainNames) {
  EXPECT_TRUE(is_pet_id("pimsy"));
  EXPECT_TRUE(is_pet_id("A-b_9"));
  EXPECT_TRUE(is_pet_id(std::string(80, 'a')));
  // The limit sits between 80 characters, accepted above, and 81. Dots are refused altogether,
  // which keeps ".." and hidden folder names from ever being ids, and letters outside ASCII are
  // refused as well.
  for (std::string bad : {std::string(81, 'a'), std::string(), std::string("a b"), std::string("a/b"),
                          std::string("a.b"), std::string(".."), std::string("caf\u00e9"), std::string("a\nb")}) {
    EXPECT_FALSE(is_pet_id(bad)) << bad;
  }
}

TEST_F(PetsInEnglish, RelativeKeepsDeclaredPathsInsideTheFolder) {
  // Two dots are refused only as a whole path component: "..." and "a..b" are ordinary names.
  // Doubled slashes, an inner "." and a trailing slash are tolerated.
  for (const char* good : {"sheets/a.webp", "a//b.png", "a/./b.png", "a/", "spritesheet-0123.webp", "...", "a..b"}) {
    EXPECT_TRUE(relative(good).has_value()) << good;
  }
  // "a/../b.png" would end up inside the folder but is refused all the same, because any ".."
  // component is. A leading "." is refused although an inner one is not, and so is a backslash.
  for (const char* bad : {"", "/etc/passwd", "./a.png", ".", "..", "../b/a.png", "a/../b.png", "a/..", "a\\b.png",
                          "..\\a.png"}) {
    EXPECT_EQ(error_of(relative(bad)), "Asset paths must be inside the pet package") << bad;
  }
}

TEST_F(PetsInEnglish, EveryDeclaredPathIsChecked) {
  // The closing brace is missing on purpose: each tail below adds one field and closes the record.
  const std::string base = R"({"id": "a", "displayName": "A", "spritesheetPath": "s.webp")";
  // One path of each kind goes wrong at a time: the pet's sleep strip, an outfit's sleep strip, an
  // outfit's sheet, the strip nested inside an activity, and the activity's own strip. A new kind
  // of path in the record needs a case here and a check in check_declared_paths.
  const char* outside[] = {
      R"(, "sleepStrip": "../sleep.png"})",
      R"(, "wardrobe": {"outfits": [["x", "X", "outfits/x.png", "/tmp/x-sleep.png"]]}})",
      R"(, "wardrobe": {"outfits": [["x", "X", "../outfits/x.png"]]}})",
      R"(, "activities": [["w", "W", "x", "activities/w.png", 8, 4, [["y", "activities/../../w.y.png", 8, 4]]]]})",
      R"(, "activities": [["w", "W", "x", "./w.png", 8, 4]]})",
  };
  for (const char* tail : outside) {
    auto pet = json::read_text<Pet>(base + tail);
    // Reading succeeds although the path is bad. The reader does not judge paths, so whoever reads
    // a record has to call check_declared_paths before using them.
    ASSERT_TRUE(pet.has_value()) << pet.error();
    EXPECT_EQ(error_of(check_declared_paths(*pet)), "Asset paths must be inside the pet package") << tail;
  }
  auto inside = json::read_text<Pet>(
      base + R"(, "sleepStrip": "sleep.png", "wardrobe": {"outfits": [["x", "X", "outfits/x.png", "outfits/x-sleep.png"]]},
                  "activities": [["w", "W", "x", "activities/w.png", 8, 4, [["y", "activities/w.y.png", 8, 4]]]]})");
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_TRUE(check_declared_paths(*inside).has_value());
}

// ---- The library on disk ----------------------------------------------------------------------------

class PetLibrary : public PetsInEnglish {
 protected:
  // The folder name and the id inside the text are independent, so a test can store a record that
  // disagrees with its folder.
  void put(std::string_view folder, std::string_view text) { write_file(pets() / folder / "pet.json", text); }
  // The fixture does not create this folder; it appears with the first put or create_directories.
  // The test of a missing library relies on that.
  fs::path pets() const { return dir_.path() / "pets"; }
  const fs::path& data() const { return dir_.path(); }

  // A failed listing gives the same empty vector as an empty library, so tests that care about the
  // difference look at error_of or at the result itself.
  static std::vector<std::string> names(const Result<std::vector<Pet>>& listed) {
    std::vector<std::string> out;
    if (listed) {
      for (const Pet& pet : *listed) out.push_back(pet.id + ":" + pet.displayName);
    }
    return out;
  }

 private:
  TempDir dir_;
};

TEST_F(PetLibrary, ReadsAGoodPetAsStored) {
  put("pimsy", sample_pet_text());
  auto stored = read_pet(data(), "pimsy");
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->description, kStockDescription);
  auto shown = pet(data(), "pimsy");
  ASSERT_TRUE(shown.has_value()) << shown.error();
  // pet is read_pet followed by localized(): same record, same refusals, translated texts.
  EXPECT_EQ(*shown, stored->localized());
  // Without this check the comparison above would also hold if localization did nothing.
  EXPECT_NE(shown->description, kStockDescription);
}

TEST_F(PetLibrary, RefusesWhatItCannotTrust) {
  put("broken", "{\n  \"id\": \"broken\",\n  \"displayName\": \"B\"\n  \"spritesheetPath\": \"s.webp\"\n}");
  put("leaves", pet_text("leaves", "L", R"(, "sleepStrip": "../other/sleep.png")"));
  put("b", pet_text("a", "Not b"));
  put("noid", R"({"displayName": "N", "spritesheetPath": "s.webp"})");
  fs::create_directories(pets() / "empty");
  // The record exists and agrees with its folder, so the refusal can only come from the length of
  // 81. Likewise "../pets/b" leads to a folder that exists, yet it is refused as an id.
  const std::string long_id(81, 'x');
  put(long_id, pet_text(long_id, "Long"));

  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"broken", "expected `,` or `}` at line 4 column 3"},
      {"leaves", "Asset paths must be inside the pet package"},
      {"b", "Invalid pet ID"},  // the record says it is "a"
      {"noid", "missing field `id` at line 1 column 49"},
      {"empty", "No such file or directory (os error 2)"},
      {"missing", "No such file or directory (os error 2)"},
      {long_id, "Invalid pet ID"},
      {"", "Invalid pet ID"},
      {"../pets/b", "Invalid pet ID"},
  };
  for (const Case& c : cases) {
    // Both entry points must give the same error; pet adds localization but must not change or
    // hide what read_pet reports.
    EXPECT_EQ(error_of(read_pet(data(), c.id)), c.error) << c.id;
    EXPECT_EQ(error_of(pet(data(), c.id)), c.error) << c.id;
  }

  // A pet.json that is a folder or a named pipe is refused at once, and the listing leaves it out.
  fs::create_directories(pets() / "folder" / "pet.json");
  EXPECT_EQ(error_of(read_pet(data(), "folder")), "Not a regular file");
  const fs::path fifo = pets() / "piped" / "pet.json";
  testing::make_fifo(fifo);
  // Opening a named pipe for reading normally blocks until a writer appears, and this pipe has
  // none. The read therefore runs under a helper that is given the pipe, so a blocking open cannot
  // hang the test program.
  EXPECT_EQ(testing::without_waiting_on<std::string>(fifo, [&] { return error_of(read_pet(data(), "piped")); }),
            "Not a regular file");
  put("good", pet_text("good", "Good"));
  // By now the library holds every broken folder made above, and one good pet. The listing has to
  // skip each of them and still succeed, since a failed one would show up here as no names.
  EXPECT_EQ(testing::without_waiting_on<std::vector<std::string>>(fifo, [&] { return names(list(data())); }),
            std::vector<std::string>{"good:Good"});
}

// Every chat turn reads the active pet's record: a change on disk is seen by the next read, whether
// the program replaced the file or another program rewrote it in place (even with an older time).
TEST_F(PetLibrary, ARecordChangedOnDiskIsSeenByTheNextRead) {
  put("pimsy", pet_text("pimsy", "First"));
  const fs::path record = pets() / "pimsy" / "pet.json";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string shown;
  };
  // The cases run in order on one record, each starting from what the one before it left; the last
  // repeats the read with no change in between.
  const Case cases[] = {
      {"as written", [] {}, "First"},
      {"replaced by the program",
       [&] { ASSERT_TRUE(files::write_atomic(record, pet_text("pimsy", "Second"), {}).has_value()); }, "Second"},
      {"rewritten in place with an older time",
       [&] {
         // "Thirdd" has six letters like "Second", so the file keeps its size, and the time set
         // below is not newer. A cache that trusted size or a newer time would still show
         // "Second".
         write_file(record, pet_text("pimsy", "Thirdd"));
         const timespec past[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
         // An ASSERT inside a lambda leaves just the lambda, not the test; the checks after
         // change() still run and report the wrong name.
         ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), past, 0), 0);
       },
       "Thirdd"},
      {"unchanged", [] {}, "Thirdd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto shown = pet(data(), "pimsy");
    ASSERT_TRUE(shown.has_value()) << shown.error();
    EXPECT_EQ(shown->displayName, c.shown);
  }
}

TEST_F(PetLibrary, ALinkToAnotherPetsFolderIsNotThatPet) {
  put("a", pet_text("a", "A"));
  fs::create_directory_symlink(pets() / "a", pets() / "alias");
  // The record found through the link says "a" while the folder asked for is "alias". That
  // mismatch is what refuses it, and it also keeps the listing from showing the same pet twice.
  EXPECT_EQ(error_of(read_pet(data(), "alias")), "Invalid pet ID");
  EXPECT_EQ(names(list(data())), std::vector<std::string>{"a:A"});

  // A pet.json reached through a link is still read when it describes the pet of its folder.
  TempDir elsewhere;
  write_file(elsewhere / "pet.json", pet_text("c", "C"));
  fs::create_directories(pets() / "c");
  fs::create_symlink(elsewhere / "pet.json", pets() / "c" / "pet.json");
  EXPECT_TRUE(read_pet(data(), "c").has_value());
}

TEST_F(PetLibrary, ReadsPetJsonUpToItsSizeLimit) {
  // The extra text opens a string and leaves it open, so the brace pet_text adds becomes the first
  // character of the description. The filler and the final quote and brace then complete a valid
  // record of exactly the limit.
  std::string text = pet_text("big", "Big", R"(, "description": ")");
  const std::string close = "\"}";
  text += std::string(kPetJsonLimit - text.size() - close.size(), 'x') + close;
  ASSERT_EQ(text.size(), kPetJsonLimit);
  put("big", text);
  EXPECT_TRUE(read_pet(data(), "big").has_value());
  // A trailing space is still valid JSON, so one byte over the limit is the only reason left to
  // refuse the file.
  put("big", text + " ");
  EXPECT_EQ(error_of(read_pet(data(), "big")), "The file is over the size limit");
}

TEST_F(PetLibrary, BoundedReadsWholeFilesWithinTheLimit) {
  write_file(data() / "f", "12345");
  // The limit is inclusive: five bytes pass at 5 and fail at 4, and an empty file passes even at
  // 0.
  EXPECT_EQ(bounded(data() / "f", 5), "12345");
  EXPECT_EQ(error_of(bounded(data() / "f", 4)), "The file is over the size limit");
  EXPECT_EQ(bounded(data() / "f", 1 << 20), "12345");
  write_file(data() / "empty", "");
  EXPECT_EQ(bounded(data() / "empty", 0), "");
  EXPECT_EQ(error_of(bounded(data() / "nothing", 5)), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of(bounded(data(), 1 << 20)), "Not a regular file");
  // The third argument replaces the message given when the path is not a regular file.
  EXPECT_EQ(error_of(bounded(data(), 1 << 20, "no file here")), "no file here");
}

TEST_F(PetLibrary, ListsReadablePetsInDisplayOrder) {
  put("p1", pet_text("p1", "beta"));
  put("p2", pet_text("p2", "alpha"));
  put("p3", pet_text("p3", "Alpha"));
  put("p4", pet_text("p4", "\u00c9clair"));  // past every ASCII name
  put("p5", pet_text("p5", "alph"));         // a prefix sorts first
  put("pimsy", sample_pet_text());
  put("b", pet_text("a", "Wrong folder"));
  put("no-sheet", R"({"id": "no-sheet", "displayName": "N"})");
  put("broken", "{");
  fs::create_directories(pets() / "empty");
  // A dot is not allowed in an id, so this folder is left out although its record is complete and
  // names the same id.
  write_file(pets() / ".staging-1" / "pet.json", pet_text(".staging-1", "Hidden"));
  write_file(pets() / "plain-file", pet_text("plain-file", "File"));

  auto listed = list(data());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(names(listed), (std::vector<std::string>{"p3:Alpha", "pimsy:Pimsy", "p5:alph", "p2:alpha", "p1:beta",
                                                     "p4:\u00c9clair"}));
  // Listed pets are shown localized.
  EXPECT_EQ((*listed)[1].wardrobe->outfits[0].displayName, "Moon Pajamas");
}

TEST_F(PetLibrary, EqualNamesKeepTheFolderListingOrder) {
  for (const char* id : {"k1", "k2", "k3", "k4"}) put(id, pet_text(id, "Same"));
  std::vector<std::string> listing_order;
  // The order of a directory iterator is unspecified, so the expectation is taken from the real
  // folder instead of being written down. Sorting must be stable for equal names to match it.
  for (const auto& entry : fs::directory_iterator(pets())) listing_order.push_back(entry.path().filename().string() + ":Same");
  EXPECT_EQ(names(list(data())), listing_order);
}

TEST_F(PetLibrary, AMissingLibraryIsAnErrorNotAnEmptyList) {
  // A library folder that cannot be opened is reported to the caller; only a folder that exists
  // and holds no pets gives an empty list.
  EXPECT_EQ(error_of(list(data())), "No such file or directory (os error 2)");
  fs::create_directories(pets());
  EXPECT_EQ(list(data()), std::vector<Pet>{});
}

}  // namespace
}  // namespace quimbly::library
