/*
 * Exercises reading of teaching data from disk: drafts, a pet's legacy history, single JSON files,
 * and the clock that dates them. The fixture builds a data directory in a temporary folder and,
 * beside it, a folder of valid files that no read may reach. Tests arrange files, links and
 * folders on disk, then compare one string per read, which is either the value found or the exact
 * error text. Several tests change the same files step by step, so the order of their statements
 * matters.
 */
#include "teaching/folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "locale/locale.h"
#include "testing/english.h"
#include "testing/temp_dir.h"

namespace quimbly::teaching {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// `loaded` expects this pet ID back from each draft that parses, so the two must change together.
constexpr std::string_view kManifest = R"({"kind": "pet-teaching", "schemaVersion": 1, "petId": "pimsy", "summary": "Waves"})";

class TeachingFolders : public testing::EnglishTest {
 protected:
  fs::path data() const { return root_ / "data"; }
  // A folder beside the data directory holding what a read must never reach: a whole valid draft and
  // a whole valid history.
  fs::path outside() const { return root_ / "outside"; }

  // The outside files carry values of their own, 7 and 9. A read that slips through a link
  // therefore returns "7" or a history with current 9 in place of the expected error.
  void SetUp() override {
    EnglishTest::SetUp();
    fs::create_directories(data() / "drafts");
    fs::create_directories(data() / "pets");
    write_file(outside() / "teaching.json", kManifest);
    write_file(outside() / "received.json", R"({"receivedAt": 7})");
    write_file(outside() / "history.json", R"({"current": 9, "versions": []})");
    write_file(outside() / "versions" / "1.json", "{}");
  }

  // Overwrites both files, so a loop can reuse one ID with different contents.
  void write_draft(std::string_view id, std::string_view received) {
    write_file(data() / "drafts" / id / "teaching.json", kManifest);
    write_file(data() / "drafts" / id / "received.json", received);
  }

  // What `load_draft` makes of `id`: its receivedAt, or the error.
  std::string loaded(std::string_view id) const {
    auto draft = load_draft(data(), id);
    if (!draft) return draft.error();
    EXPECT_EQ(draft->first.pet_id, "pimsy");
    return std::to_string(draft->second);
  }

  std::string history(std::string_view pet) const {
    auto got = legacy_history(data(), pet);
    return got ? json::compact(to_json(*got)) : got.error();
  }

 private:
  testing::TempDir temp_;

 protected:
  // Must stay declared after `temp_`: members are initialised in declaration order, and this one
  // takes its path from it.
  fs::path root_ = temp_.path();
};

TEST_F(TeachingFolders, DraftsReadTheirManifestAndWhenTheyCame) {
  struct Case {
    const char* received;
    const char* result;
  };
  // Only a non-negative integer literal counts as a time, up to 18446744073709551615, the largest
  // 64-bit unsigned value. Other well-formed JSON gives 0 and the draft still loads; even 5.0 is
  // not taken as 5.
  const Case cases[] = {
      {R"({"receivedAt": 1700000000})", "1700000000"},
      {R"({"receivedAt": 18446744073709551615, "other": 1})", "18446744073709551615"},
      {R"({"other": 1})", "0"},
      {R"({"receivedAt": -5})", "0"},
      {R"({"receivedAt": 5.5})", "0"},
      {R"({"receivedAt": 5.0})", "0"},
      {R"({"receivedAt": "5"})", "0"},
      {R"([1700000000])", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    write_draft("1700000000-0a1b2c3d", c.received);
    EXPECT_EQ(loaded("1700000000-0a1b2c3d"), c.result);
  }
  const fs::path file = data() / "drafts" / "1700000000-0a1b2c3d" / "received.json";
  // Broken JSON is an error, not a 0. Column 18 is the closing brace right after the comma.
  write_file(file, "{\"receivedAt\": 1,}");
  EXPECT_EQ(loaded("1700000000-0a1b2c3d"), file.string() + " 格式有误：trailing comma at line 1 column 18");
  // A missing file is an error too, unlike a missing field.
  fs::remove(file);
  EXPECT_EQ(loaded("1700000000-0a1b2c3d"), file.string() + "：No such file or directory (os error 2)");
  const fs::path manifest = data() / "drafts" / "1700000000-0a1b2c3d" / "teaching.json";
  // received.json is still gone here, so the expected text also shows that the manifest's failure
  // is the one reported. Column 82 is the end of the key "x".
  write_file(manifest, R"({"kind": "pet-teaching", "schemaVersion": 1, "petId": "pimsy", "summary": "s", "x": 1})");
  EXPECT_EQ(loaded("1700000000-0a1b2c3d"),
            manifest.string() + " 格式有误：unknown field `x`, expected one of `kind`, `schemaVersion`, `petId`, "
                                "`summary`, `replaceActions`, `baseVersion`, `actions`, `rules`, `remove`, `notes` "
                                "at line 1 column 82");
}

TEST_F(TeachingFolders, NoDraftIdOrPlantedLinkLeadsAReadOutsideTheDraftFolder) {
  const std::string bad_id = locale::t("host.draftId");
  const std::string in_the_way = "：a link or a file stands in the way";
  fs::create_directory_symlink(outside(), data() / "drafts" / "linked");
  fs::create_directories(data() / "drafts" / "linked-file");
  // Here the folder is real and only the manifest is a link.
  fs::create_symlink(outside() / "teaching.json", data() / "drafts" / "linked-file" / "teaching.json");
  // The one good draft: it has to load as "0" among the refusals.
  write_file(data() / "drafts" / "plain" / "teaching.json", kManifest);
  write_file(data() / "drafts" / "plain" / "received.json", "{}");
  write_file(data() / "drafts" / "afile", "not a folder");
  struct Case {
    std::string id;
    std::string error;
  };
  // The length 7 keeps the NUL byte and the "x" in the ID. Without it the string would end at
  // "plain", a draft that loads.
  const Case cases[] = {
      {"", bad_id},
      {".", bad_id},
      {"..", bad_id},
      {".staging-1", bad_id},
      {"../outside", bad_id},
      {"a/../../outside", bad_id},
      {"/etc", bad_id},
      {"a\\b", bad_id},
      {"a..b", bad_id},
      {std::string("plain\0x", 7), bad_id},
      {"linked", (data() / "drafts" / "linked" / "teaching.json").string() + in_the_way},
      {"linked-file", (data() / "drafts" / "linked-file" / "teaching.json").string() + in_the_way},
      {"afile", (data() / "drafts" / "afile" / "teaching.json").string() + in_the_way},
      {"plain", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loaded(c.id), c.error) << c.id;
  }
  // The drafts folder itself swapped for a link.
  fs::rename(data() / "drafts", root_ / "drafts-away");
  // The ID is good and the link now sits above the draft's folder. The outside folder has no
  // "plain", so the error must speak of the link, not of a missing file.
  fs::create_directory_symlink(outside(), data() / "drafts");
  EXPECT_EQ(loaded("plain"), (data() / "drafts" / "plain" / "teaching.json").string() + in_the_way);
}

TEST_F(TeachingFolders, LegacyHistoryFollowsWhatTheCustomFolderHolds) {
  const fs::path custom = custom_dir(data(), "pimsy");
  EXPECT_EQ(custom, data() / "pets" / "pimsy" / "custom");
  const std::string empty = R"({"current":0,"versions":[]})";
  EXPECT_EQ(history("pimsy"), empty);  // no folder at all
  // Neither name counts as a stored version, so the history remains empty rather than missing.
  write_file(custom / "versions" / "notes.txt", "");
  write_file(custom / "versions" / ".json", "");
  EXPECT_EQ(history("pimsy"), empty);
  // The extension matches in capitals too. One stored version is enough to make the absent
  // history.json an error.
  write_file(custom / "versions" / "3.JSON", "{}");
  EXPECT_EQ(history("pimsy"), locale::t("host.trickHistoryMissing"));
  write_file(custom / "history.json", R"({"current": 3, "versions": [{"version": 3, "summary": "s", "acceptedAt": 5}]})");
  EXPECT_EQ(history("pimsy"), R"({"current":3,"versions":[{"version":3,"summary":"s","acceptedAt":5}]})");
  // A current version of 3.0 is refused, whereas a draft's receivedAt of 5.0 just becomes 0.
  write_file(custom / "history.json", R"({"current": 3.0, "versions": []})");
  EXPECT_EQ(history("pimsy"), locale::t("host.trickHistoryBad"));
  fs::remove(custom / "history.json");
  // A folder in the file's place gives the read error, distinct from the one for bad contents.
  fs::create_directory(custom / "history.json");
  EXPECT_EQ(history("pimsy"), locale::t("host.trickHistoryRead"));
  fs::remove(custom / "history.json");
  // With history.json gone again, the answer depends on the versions path, which is now a plain
  // file that cannot be listed.
  fs::remove_all(custom / "versions");
  write_file(custom / "versions", "a file where the folder belongs");
  EXPECT_EQ(history("pimsy"), locale::t("host.trickVersionRead"));
}

TEST_F(TeachingFolders, NoPetIdOrPlantedLinkLeadsAHistoryReadOutsideThePetsFolder) {
  // pets/linked -> outside; pets/custom-linked/custom -> outside; a history file and a versions folder
  // that are links themselves.
  fs::create_directory_symlink(outside(), data() / "pets" / "linked");
  fs::create_directories(data() / "pets" / "custom-linked");
  fs::create_directory_symlink(outside(), data() / "pets" / "custom-linked" / "custom");
  fs::create_directories(data() / "pets" / "file-linked" / "custom");
  fs::create_symlink(outside() / "history.json", data() / "pets" / "file-linked" / "custom" / "history.json");
  fs::create_directories(data() / "pets" / "versions-linked" / "custom");
  // This pet has no history.json, so the read goes on to the versions folder and meets the link
  // there, hence its different error.
  fs::create_directory_symlink(outside() / "versions", data() / "pets" / "versions-linked" / "custom" / "versions");
  const std::string bad_id = locale::t("host.petIdBad");
  struct Case {
    std::string pet;
    std::string result;
  };
  const Case cases[] = {
      {"", bad_id},
      {"..", bad_id},
      {"../outside", bad_id},
      {".hidden", bad_id},
      {"a/b", bad_id},
      {"linked", locale::t("host.trickHistoryRead")},
      {"custom-linked", locale::t("host.trickHistoryRead")},
      {"file-linked", locale::t("host.trickHistoryRead")},
      {"versions-linked", locale::t("host.trickVersionRead")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(history(c.pet), c.result) << c.pet;
  }
}

TEST_F(TeachingFolders, JsonFilesReadWholeOrSayWhichFileFailed) {
  const fs::path file = data() / "layer.json";
  // An unknown field in a layer is ignored, while a draft's manifest is refused for one.
  write_file(file, R"({"actions": {}, "rules": [], "fromANewerVersion": true})");
  EXPECT_EQ(read_json<Layer>(file), Layer{});
  write_file(file, R"({"actions": {}, "rules": {}})");
  EXPECT_EQ(read_json<Layer>(file).error(),
            file.string() + " 格式有误：invalid type: map, expected a sequence at line 1 column 26");
  // The link's target lies inside the data directory and holds the bad rules from above. The error
  // names the link itself, so it is refused before its contents are parsed.
  fs::create_symlink(file, data() / "link.json");
  EXPECT_EQ(read_json<Layer>(data() / "link.json").error(), (data() / "link.json").string() + "：Not a regular file");
}

// Milliseconds are cut, not rounded: 999 ms past the second adds nothing. Division alone could
// turn -1 ms into 0, so the last case goes back a whole day, -86400 seconds, to prove that
// negative times are held at 0 and do not wrap to a huge unsigned number.
TEST(TeachingClock, NowIsWholeUnixSecondsAndNeverBefore1970) {
  clock::TestClock clock(1'700'000'000'999);
  EXPECT_EQ(now(clock), 1'700'000'000u);
  clock.set(-1);
  EXPECT_EQ(now(clock), 0u);
  clock.set(-86'400'000);
  EXPECT_EQ(now(clock), 0u);
}

}  // namespace
}  // namespace quimbly::teaching
