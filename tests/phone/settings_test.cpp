// phone.json: its defaults, its written form (owner-only, keys in order, empty ones left out), a bad file
// kept aside rather than lost, what a page may change in a save, and the receive folder.
#include "phone/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "locale/locale.h"
#include "testing/temp_dir.h"

namespace quimbly::phone {
namespace {

// Gives every test its own temporary folder, which read() and update() take as the place where the
// settings file lives.
class PhoneSettingsTest : public ::testing::Test {
 protected:
  // Fixes the language first, so that messages compared through locale::t come from one known set.
  void SetUp() override { locale::set("en"); }
  testing::TempDir dir;
};

TEST_F(PhoneSettingsTest, WritesOwnerOnlyInItsOrderLeavingOutWhatIsEmpty) {
  // Nothing has been written yet: a missing file reads as the defaults and is no error.
  EXPECT_EQ(read(dir.path()), Settings{});
  auto written = update(dir.path(), [](Settings& s) {
    // A seen of 0 counts as empty, so this device is written without that key, while the next one
    // keeps its 7.
    s.trusted.push_back({.id = "a", .name = "Pixel", .seen = 0});
    s.trusted.push_back({.id = "b", .name = "iPhone", .seen = 7});
  });
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(testing::mode_of(dir / kFile), 0600u);
  // Leaving out is decided key by key: folder and explained are written even as "" and false, but
  // code, received and sent do not appear until they hold something.
  EXPECT_EQ(testing::read_file(dir / kFile),
            "{\n  \"folder\": \"\",\n  \"maxMb\": 2048,\n  \"discard\": \"keep\",\n  \"trusted\": [\n    {\n"
            "      \"id\": \"a\",\n      \"name\": \"Pixel\"\n    },\n    {\n      \"id\": \"b\",\n"
            "      \"name\": \"iPhone\",\n      \"seen\": 7\n    }\n  ],\n  \"explained\": false\n}");
  // The callback works on what the file already holds. It sets three fields and leaves trusted
  // alone, so both devices must still be there when the file is read back.
  ASSERT_TRUE(update(dir.path(), [](Settings& s) {
                s.code = "0123456789abcdef01234567";
                s.received = {"/x/a.jpg"};
                s.sent = {{.id = "0123456789abcdef01234567", .path = "/x/b.pdf", .at = 5}};
              }).has_value());
  const Settings back = read(dir.path());
  EXPECT_EQ(back.code, "0123456789abcdef01234567");
  EXPECT_EQ(back.received, std::vector<std::string>{"/x/a.jpg"});
  ASSERT_EQ(back.sent.size(), 1u);
  EXPECT_EQ(back.sent[0].at, 5);
  EXPECT_EQ(back.trusted.size(), 2u);
}

// A file that does not read as a whole is kept aside before the defaults are used; the next write
// holds the defaults plus its change.
TEST_F(PhoneSettingsTest, ABadFileIsKeptAsideNotLost) {
  const std::vector<std::string> bad = {
      R"({"trusted": [{"id": "a"}], "code": "0123456789abcdef01234567"})",  // a device without a name
      R"({"maxMb": "big"})",
      R"({"sent": [{"id": "x", "path": "/p"}]})",
      "{not json",
  };
  for (const std::string& text : bad) {
    testing::write_file(dir / kFile, text);
    // The copy kept in the round before has to go, or the check below could pass on an old file.
    // In the first round there is nothing to remove, which std::filesystem::remove does not treat
    // as an error.
    std::filesystem::remove(dir / kBadFile);
    EXPECT_EQ(read(dir.path()), Settings{}) << text;
    EXPECT_EQ(testing::read_file(dir / kBadFile), text);
    // The bad file is moved, not copied, so its name is free for the next write.
    EXPECT_FALSE(std::filesystem::exists(dir / kFile));
    ASSERT_TRUE(update(dir.path(), [](Settings& s) { s.explained = true; }).has_value());
    Settings expected;
    expected.explained = true;
    EXPECT_EQ(read(dir.path()), expected);
    EXPECT_EQ(testing::read_file(dir / kBadFile), text);
  }
  // Unknown keys are no fault; values are read as stored, however odd.
  testing::write_file(dir / kFile, R"({"maxMb": 0, "discard": "shred", "extra": [1]})");
  // read() applies no limits to a file that parses. Limits belong to merged(), which the next test
  // covers.
  const Settings odd = read(dir.path());
  EXPECT_EQ(odd.maxMb, 0u);
  EXPECT_EQ(odd.discard, "shred");
}

// A trusted phone's key (the hash of its secret) is never the page's to set.
TEST_F(PhoneSettingsTest, APageMayRenameReorderOrRemoveTrustedPhonesButNotAddThem) {
  Settings stored;
  stored.trusted = {{.id = "a", .name = "Pixel", .seen = 3, .key = "ka"}, {.id = "b", .name = "iPhone", .seen = 4, .key = "kb"}};
  stored.code = "0123456789abcdef01234567";
  stored.received = {"/r/1"};
  stored.sent = {{.id = "s", .path = "/s", .at = 1}};
  struct Case {
    std::uint64_t max_mb;
    std::string discard;
    std::vector<Device> trusted;
    std::uint64_t expected_mb;
    std::string expected_discard;
    std::vector<Device> expected_trusted;
  };
  // In the first case 5 is raised to 10, the order and the new name are the page's, and "forged"
  // gives way to the stored "kb". The seen time is taken as submitted, so b goes from 4 to 0. In
  // the second, 999999 drops to 20480, "Trash" in the wrong case becomes "keep", and c goes
  // because no stored device has its id. In the third, an empty list removes every phone.
  const std::vector<Case> cases = {
      {5, "trash", {{.id = "b", .name = "Work phone", .key = "forged"}, {.id = "a", .name = "Pixel", .seen = 3}}, 10, "trash",
       {{.id = "b", .name = "Work phone", .key = "kb"}, {.id = "a", .name = "Pixel", .seen = 3, .key = "ka"}}},
      {999999, "Trash", {{.id = "c", .name = "Stranger", .key = "kc"}, {.id = "a", .name = "Pixel"}}, 20480, "keep",
       {{.id = "a", .name = "Pixel", .key = "ka"}}},
      {4096, "keep", {}, 4096, "keep", {}},
  };
  for (const Case& c : cases) {
    Settings submitted;
    submitted.folder = "/home/me/Phone";
    submitted.explained = true;
    submitted.maxMb = c.max_mb;
    submitted.discard = c.discard;
    submitted.trusted = c.trusted;
    // Code and received differ from the stored ones and sent stays empty, so the checks below can
    // tell which side each came from.
    submitted.code = "ffffffffffffffffffffffff";
    submitted.received = {"/etc/passwd"};
    const Settings out = merged(submitted, stored);
    EXPECT_EQ(out.maxMb, c.expected_mb);
    EXPECT_EQ(out.discard, c.expected_discard);
    EXPECT_EQ(out.trusted, c.expected_trusted);
    EXPECT_EQ(out.folder, "/home/me/Phone");
    EXPECT_TRUE(out.explained);
    EXPECT_EQ(out.code, stored.code);
    EXPECT_EQ(out.received, stored.received);
    EXPECT_EQ(out.sent, stored.sent);
  }
}

TEST_F(PhoneSettingsTest, TheReceiveFolderIsMadeWhereItIsNamed) {
  // An empty setting means a Quimbly folder below the downloads folder, which does not exist yet
  // either and is made along with it.
  auto made = folder(dir / "Downloads", "");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, dir / "Downloads" / "Quimbly");
  EXPECT_TRUE(std::filesystem::is_directory(*made));

  // An absolute path needs no downloads folder, and its missing parent is made too.
  auto custom = folder(std::nullopt, (dir / "a" / "b").string());
  ASSERT_TRUE(custom.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));

  EXPECT_EQ(folder(dir / "Downloads", "relative/path").error(), locale::t("phone.folderNotAbsolute"));
  EXPECT_EQ(folder(std::nullopt, "").error(), locale::t("phone.noDownloads"));
  // A plain file stands where a folder is needed, so nothing can be made below it.
  testing::write_file(dir / "file", "x");
  auto blocked = folder(std::nullopt, (dir / "file" / "below").string());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(blocked.error().empty());
}

TEST_F(PhoneSettingsTest, APageCutsItsDeviceToWhatItMaySet) {
  Device given;
  given.id.assign(70, 'i');
  given.name.assign(39, 'n');
  // The name is cut by characters: 39 letters and the é make 40, which is 41 bytes because é takes
  // two.
  given.name += "é漢字";
  given.seen = 9;
  given.key = "k";
  const Device cut = trimmed(given);
  EXPECT_EQ(cut.id.size(), 64u);
  EXPECT_EQ(cut.id.find_first_not_of('i'), std::string::npos);
  EXPECT_EQ(cut.name.size(), 41u);
  EXPECT_TRUE(cut.name.ends_with("né"));
  EXPECT_EQ(cut.seen, 0);
  EXPECT_EQ(cut.key, "");
}

}  // namespace
}  // namespace quimbly::phone
