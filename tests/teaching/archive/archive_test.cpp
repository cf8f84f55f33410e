/*
 * Checks how a pet's archive is written and read, how strips and their actions are gathered into a
 * collection, and which saved item counts as current. The remembering tests start from an empty
 * collection in memory, feed it strips as raw bytes, from a folder or from a stored draft, then
 * look at both the collection and the custom folder's assets/. Remembering changes those two
 * places, while the archive file itself appears only through a separate write of the collection.
 * Refusals come back as an error text, so the tables compare that text or "ok". Stored strips are
 * named by their content, so expected paths are computed with hash16.
 */
#include "teaching/archive/archive.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_reader.h"
#include "locale/locale.h"
#include "teaching/archive/archive_fixture.h"

namespace quimbly::teaching::archive::testing {
namespace {

// ---- The file ---------------------------------------------------------------------------------------

TEST_F(ArchiveTest, TheFileIsWrittenPrettyInItsKeyOrderWithCurrentAlwaysFalse) {
  // The item goes in with current set to true and its action equals the layer's "wave", yet the
  // expected text has false: the flag is worked out from the layer and is not kept on disk.
  Collection collection;
  collection.revision = 3;
  collection.layer.actions["wave"] = action_of("Wave", "assets/0123456789abcdef.png", 1);
  collection.items.push_back(SavedAction{.id = "0123456789abcdef01234567",
                                         .name = "wave",
                                         .action = action_of("Wave", "assets/0123456789abcdef.png", 1),
                                         .created_at = 7,
                                         .summary = "Waves",
                                         .used = true,
                                         .original = false,
                                         .current = true});
  store(collection);
  // The comparison is byte for byte, so key order, the two-space indent and the lack of a final
  // newline all count. An action without loop frames leaves out that key, while the empty rules
  // list is still written.
  EXPECT_EQ(read_file(archive_file()), R"({
  "revision": 3,
  "layer": {
    "actions": {
      "wave": {
        "label": "Wave",
        "image": "assets/0123456789abcdef.png",
        "durations": [
          100
        ]
      }
    },
    "rules": []
  },
  "items": [
    {
      "id": "0123456789abcdef01234567",
      "name": "wave",
      "action": {
        "label": "Wave",
        "image": "assets/0123456789abcdef.png",
        "durations": [
          100
        ]
      },
      "createdAt": 7,
      "summary": "Waves",
      "used": true,
      "original": false,
      "current": false
    }
  ]
})");
  // Reading gives current as false, so the copy in memory must be brought in line before the two
  // collections can be equal as a whole.
  collection.items[0].current = false;
  EXPECT_EQ(stored(), collection);
}

TEST_F(ArchiveTest, ReadingNeedsTheRequiredKeysSkipsOthersAndIgnoresCurrent) {
  const std::string action = R"({"label": "Wave", "image": "assets/a.png", "durations": [100]})";
  // The fragment has no braces of its own, so a case can append further keys before closing the
  // object.
  const std::string item = R"("id": "0123456789abcdef01234567", "name": "wave", "action": )" + action +
                           R"(, "createdAt": 7, "summary": "", "used": false)";
  struct Case {
    const char* what;
    std::string text;
    std::string result;  // the error, or "ok"
  };
  // The columns count from 1 and show where reading stopped. A missing key is noticed at the
  // closing brace of its object: without revision the text is 26 characters long and the error is
  // at column 26. A number out of range is reported at its last digit, 14 + 10 - 1 = 23, and an
  // unknown key at its closing quote. 4294967296 is one more than a u32 can hold. An action
  // refuses unknown keys, whereas the collection and its items skip them.
  const Case cases[] = {
      {"all there, extra keys, current of any kind",
       R"({"revision": 1, "layer": {}, "other": [1], "items": [{)" + item + R"(, "current": "yes", "x": null}]})", "ok"},
      {"no revision", R"({"layer": {}, "items": []})", "missing field `revision` at line 1 column 26"},
      {"no layer", R"({"revision": 0, "items": []})", "missing field `layer` at line 1 column 28"},
      {"no items", R"({"revision": 0, "layer": {}})", "missing field `items` at line 1 column 28"},
      {"revision past 32 bits", R"({"revision": 4294967296, "layer": {}, "items": []})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {"an item without used",
       R"({"revision": 0, "layer": {}, "items": [{"id": "a", "name": "b", "action": )" + action +
           R"(, "createdAt": 0, "summary": ""}]})",
       "missing field `used` at line 1 column 168"},
      {"an item without summary",
       R"({"revision": 0, "layer": {}, "items": [{"id": "a", "name": "b", "action": )" + action +
           R"(, "createdAt": 0, "used": true}]})",
       "missing field `summary` at line 1 column 167"},
      {"an item's action with an unknown key",
       R"({"revision": 0, "layer": {}, "items": [{"id": "a", "name": "b", "action": {"label": "x", "image": "i", "durations": [], "speed": 1}, "createdAt": 0, "summary": "", "used": true}]})",
       "unknown field `speed`, expected one of `label`, `image`, `durations`, `loopFrames` at line 1 column 127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = json::read_text<Collection>(c.text);
    EXPECT_EQ(read ? std::string("ok") : read.error(), c.result);
  }
  // The first case is read again for its values: its current is the string "yes", which must
  // neither fail the read nor turn the flag on.
  auto read = json::read_text<Collection>(cases[0].text);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->items[0].current);
  EXPECT_FALSE(read->items[0].original);  // absent: false
}

// ---- Identity and whether an item is current --------------------------------------------------------

TEST(ArchiveIsCurrent, ComparesTheLayersActionOrFallsBackToThePetsOwnStrips) {
  // Each variant below differs from this action in one field, so a case that expects false shows
  // that this field alone is enough to break the match.
  const CustomAction wave = action_of("Wave", "assets/0123456789abcdef.png", 2);
  CustomAction looped = wave;
  looped.loop_frames = std::array<std::uint64_t, 2>{2, 2};
  CustomAction relabelled = wave;
  relabelled.label = "Wave!";
  CustomAction slower = wave;
  slower.durations = {100, 120};
  CustomAction redrawn = wave;
  redrawn.image = "assets/fedcba9876543210.png";
  struct Case {
    const char* what;
    Actions layer;
    std::string name;
    CustomAction action;
    bool original;
    bool current;
  };
  // An entry of the same name in the layer decides first: the whole action must equal it, and the
  // original flag does not help, as the overridden "idle" shows. With no such entry, an item is
  // current only if it is marked original and its name is one of the pet's own, such as
  // "running-left" or "sleep". So "wave" fails for its name and the last "idle" for lacking the
  // flag.
  const Case cases[] = {
      {"the same action", {{"wave", wave}}, "wave", wave, false, true},
      {"another label", {{"wave", relabelled}}, "wave", wave, false, false},
      {"another image", {{"wave", redrawn}}, "wave", wave, false, false},
      {"other durations", {{"wave", slower}}, "wave", wave, false, false},
      {"loop frames on one side", {{"wave", looped}}, "wave", wave, false, false},
      {"loop frames on both", {{"wave", looped}}, "wave", looped, false, true},
      {"another name", {{"hop", wave}}, "wave", wave, false, false},
      {"an original the layer overrides", {{"idle", redrawn}}, "idle", wave, true, false},
      {"an original of a base action", {}, "running-left", wave, true, true},
      {"the sleep original", {}, "sleep", wave, true, true},
      {"an original of another name", {}, "wave", wave, true, false},
      {"a base action that is no original", {}, "idle", wave, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SavedAction saved{.name = c.name, .action = c.action, .original = c.original};
    EXPECT_EQ(is_current(c.layer, saved), c.current);
  }
}

// ---- Remembering strips -----------------------------------------------------------------------------

TEST_F(ArchiveTest, RememberingStoresTheStripByContentAndAddsAnItem) {
  const std::string bytes = png_strip(2);
  Collection collection;
  // The three values after the summary are used, created_at and original, in that order.
  ASSERT_TRUE(remember_bytes(data(), kPet, collection, "wave", action_of("Wave", "actions/wave.png"), bytes, "Waves",
                             false, 42, false));
  const std::string image = "assets/" + hash16(bytes) + ".png";
  ASSERT_EQ(collection.items.size(), 1u);
  const SavedAction& item = collection.items[0];
  EXPECT_EQ(item.action, action_of("Wave", image));
  // The identity is taken from the action as stored, with its image already changed to the assets/
  // path, not from the incoming "actions/wave.png".
  EXPECT_EQ(item.id, identity("wave", item.action));
  EXPECT_EQ(item.name, "wave");
  EXPECT_EQ(item.created_at, 42u);
  EXPECT_EQ(item.summary, "Waves");
  EXPECT_FALSE(item.used);
  EXPECT_FALSE(item.original);
  EXPECT_EQ(read_file(custom() / image), bytes);
  EXPECT_FALSE(fs::exists(archive_file()));  // the caller writes the collection
}

// Four calls with one identity leave one item. Summary and time stay those of the first call, even
// when a later call brings an earlier time (1 against 5). The flags are joined by "or": used runs
// false, true, true, true and original runs false, false, true, true.
TEST_F(ArchiveTest, TheSameActionTwiceOnlyGathersItsFlags) {
  const std::string bytes = png_strip(2);
  const CustomAction wave = action_of("Wave", "actions/wave.png");
  Collection collection;
  ASSERT_TRUE(remember_bytes(data(), kPet, collection, "wave", wave, bytes, "first", false, 5, false));
  ASSERT_TRUE(remember_bytes(data(), kPet, collection, "wave", wave, bytes, "second", true, 9, false));
  ASSERT_TRUE(remember_bytes(data(), kPet, collection, "wave", wave, bytes, "third", false, 1, true));
  ASSERT_TRUE(remember_bytes(data(), kPet, collection, "wave", wave, bytes, "fourth", false, 1, false));
  ASSERT_EQ(collection.items.size(), 1u);
  EXPECT_EQ(collection.items[0].summary, "first");
  EXPECT_EQ(collection.items[0].created_at, 5u);
  EXPECT_TRUE(collection.items[0].used);      // never goes back
  EXPECT_TRUE(collection.items[0].original);  // never goes back
  EXPECT_EQ(assets().size(), 1u);
}

// Name, label, loop frames and image each take part in the identity, so five calls give five
// items. The strip file depends on the bytes alone, so the first four share one PNG. The WebP
// shows the same pixels but has other bytes, hence a second file.
TEST_F(ArchiveTest, ItemsShareAStripFileButNotAnIdentity) {
  const std::string png = png_strip(2);
  const std::string webp = webp_strip(2);
  Collection collection;
  struct Case {
    std::string name;
    std::string label;
    std::string bytes;
    std::optional<std::array<std::uint64_t, 2>> loop;
  };
  const Case cases[] = {
      {"wave", "Wave", png, std::nullopt},
      {"hello", "Wave", png, std::nullopt},                         // another name
      {"wave", "Hello", png, std::nullopt},                         // another label
      {"wave", "Wave", png, std::array<std::uint64_t, 2>{2, 2}},   // loop frames
      {"wave", "Wave", webp, std::nullopt},                         // the same picture as WebP
  };
  for (const Case& c : cases) {
    // The image path given here has no extension, so the .png or .webp of the stored file must
    // come from the bytes.
    CustomAction action = action_of(c.label, "strip");
    action.loop_frames = c.loop;
    ASSERT_TRUE(remember_bytes(data(), kPet, collection, c.name, action, c.bytes, "", false, 0, false));
  }
  ASSERT_EQ(collection.items.size(), 5u);
  std::vector<std::string> files = {hash16(png) + ".png", hash16(webp) + ".webp"};
  std::sort(files.begin(), files.end());
  EXPECT_EQ(assets(), files);
  EXPECT_EQ(collection.items[4].action.image, "assets/" + hash16(webp) + ".webp");
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(collection.items[i].action.image, collection.items[0].action.image);
}

// The planted text differs from the strip, so any write to that path would show. A file already
// there under the content's name is left as it is, and the item is still added.
TEST_F(ArchiveTest, AStripFileIsNeverRewritten) {
  const std::string bytes = png_strip(2);
  const fs::path file = custom() / ("assets/" + hash16(bytes) + ".png");
  write_file(file, "already here");
  Collection collection;
  ASSERT_TRUE(remember_bytes(data(), kPet, collection, "wave", action_of("Wave", "x"), bytes, "", false, 0, false));
  EXPECT_EQ(read_file(file), "already here");
  EXPECT_EQ(collection.items.size(), 1u);
}

// The check comes before both the file write and the new item, so a refusal leaves no trace in
// either place. The expected width follows from the number of durations: 2 × 192 = 384, while a
// strip of three cells is 3 × 192 = 576 wide.
TEST_F(ArchiveTest, AStripThatFailsItsCheckAddsNothing) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t frames;
    std::string error;
  };
  image::Picture empty_second = strip_picture(2, 1);
  // Clears the alpha of the one visible pixel in the second cell, at x = 192 + 10 = 202. Its
  // colour values stay, so it is alpha that makes a frame empty. The message counts frames from 1,
  // so index 1 is reported as frame 2.
  empty_second.pixel(192 + 10, 20)[3] = 0;
  const Case cases[] = {
      {"not a picture", "hello", 2, locale::t("host.trickImageType")},
      {"the wrong frame count", png_strip(3), 2, "2 帧的动作图应为 384 × 208，实际为 576 × 208"},
      {"an empty frame", image::encode_png(empty_second).value(), 2,
       "Frame 2 is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Collection collection;
    auto remembered = remember_bytes(data(), kPet, collection, "wave", action_of("Wave", "x", c.frames), c.bytes, "",
                                     false, 0, false);
    EXPECT_EQ(remembered ? "ok" : remembered.error(), c.error);
    EXPECT_TRUE(collection.items.empty());
  }
  // The fixture lists the folder with an error code, so a missing assets/ also reads as empty
  // here.
  EXPECT_TRUE(assets().empty());
}

TEST_F(ArchiveTest, RememberingFromAFolderKeepsToIt) {
  const std::string bytes = png_strip(2);
  const fs::path draft = data() / "drafts" / "d1";
  const fs::path outside = data().parent_path() / "outside";
  write_file(draft / "actions" / "wave.png", bytes);
  write_file(outside / "wave.png", bytes);
  // One byte more than 4 MiB (4 × 1024 × 1024 = 4,194,304). The content is no picture either, so
  // the size error expected below shows that the size is checked before the content.
  write_file(draft / "big.png", std::string(4'194'305, 'x'));
  // Both links lead to a valid strip, so a refusal can only be due to the link itself, whether it
  // stands for a folder on the way or for the file.
  fs::create_directory_symlink(outside, draft / "linked");
  fs::create_symlink(outside / "wave.png", draft / "actions" / "link.png");
  const std::string in_the_way = "：a link or a file stands in the way";
  struct Case {
    std::string image;
    std::string result;
  };
  // Paths that climb out, start at the root or contain "./" are refused by their form, even though
  // "./actions/wave.png" would reach a good strip. The other refusals come from the disk, and the
  // link error names the full path asked for, not the part that is in the way.
  const Case cases[] = {
      {"actions/wave.png", "ok"},
      {"../outside/wave.png", locale::t("host.pkgAssetPath")},
      {"/etc/passwd", locale::t("host.pkgAssetPath")},
      {"./actions/wave.png", locale::t("host.pkgAssetPath")},
      {"linked/wave.png", (draft / "linked/wave.png").string() + in_the_way},
      {"actions/wave.png/x", (draft / "actions/wave.png/x").string() + in_the_way},
      {"actions/link.png", (draft / "actions/link.png").string() + in_the_way},
      {"actions/gone.png", "No such file or directory (os error 2)"},
      {"big.png", locale::t("host.pkgFileSize")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    Collection collection;
    auto remembered =
        remember(data(), kPet, collection, "wave", action_of("Wave", c.image), draft, "", true, 3);
    EXPECT_EQ(remembered ? "ok" : remembered.error(), c.result);
    EXPECT_EQ(collection.items.size(), remembered ? 1u : 0u);
  }
}

// The same rule holds on the writing side: the strip itself is good, but assets/ is a link, so
// nothing may be written through it.
TEST_F(ArchiveTest, AnArchiveFolderReachedThroughALinkIsRefused) {
  const fs::path outside = data().parent_path() / "outside";
  fs::create_directories(outside);
  // The custom folder must exist first, since making a link does not create its parent.
  fs::create_directories(custom());
  fs::create_directory_symlink(outside, custom() / kAssetsFolder);
  Collection collection;
  auto remembered =
      remember_bytes(data(), kPet, collection, "wave", action_of("Wave", "x"), png_strip(2), "", false, 0, false);
  ASSERT_FALSE(remembered);
  EXPECT_TRUE(remembered.error().ends_with("：a link or a file stands in the way")) << remembered.error();
  EXPECT_TRUE(fs::is_empty(outside));
}

// ---- Folding in a draft -----------------------------------------------------------------------------

TEST_F(ArchiveTest, ADraftsActionsAreRememberedInNameOrderAsNotUsed) {
  const std::string wave = png_strip(2, 1);
  const std::string hop = png_strip(3, 2);
  // The actions are given as wave, then hop, so the order expected below comes from sorting by
  // name. The frame count of hop must be 3 to match its strip. The time comes from received.json
  // and the summary from teaching.json, which also names the pet, since collect_draft is not told
  // it.
  write_draft("d1", kPet, "Hops and waves", 1234,
              {{"wave", action_of("Wave", "actions/wave.png"), wave},
               {"hop", action_of("Hop", "actions/hop.png", 3), hop}});
  Collection collection;
  ASSERT_TRUE(collect_draft(data(), collection, "d1"));
  ASSERT_EQ(collection.items.size(), 2u);
  EXPECT_EQ(collection.items[0].name, "hop");
  EXPECT_EQ(collection.items[1].name, "wave");
  for (const SavedAction& item : collection.items) {
    EXPECT_EQ(item.created_at, 1234u);
    EXPECT_EQ(item.summary, "Hops and waves");
    EXPECT_FALSE(item.used);
    EXPECT_FALSE(item.original);
  }
  std::vector<std::string> files = {hash16(wave) + ".png", hash16(hop) + ".png"};
  std::sort(files.begin(), files.end());
  EXPECT_EQ(assets(), files);
}

// Actions are taken in name order, so a-first is already in the collection when b-broken fails,
// and c-last is not reached. A caller that gets an error has to drop the collection instead of
// storing it.
TEST_F(ArchiveTest, ADraftStopsAtItsFirstBadAction) {
  write_draft("d1", kPet, "", 1,
              {{"a-first", action_of("A", "actions/a.png"), png_strip(2)},
               {"b-broken", action_of("B", "actions/b.png"), "not a picture"},
               {"c-last", action_of("C", "actions/c.png"), png_strip(2, 3)}});
  Collection collection;
  auto collected = collect_draft(data(), collection, "d1");
  EXPECT_EQ(collected ? "ok" : collected.error(), locale::t("host.trickImageType"));
  ASSERT_EQ(collection.items.size(), 1u);  // partly changed: the caller does not write it
  EXPECT_EQ(collection.items[0].name, "a-first");

  // An id that is a path is refused as an id, with its own error, not as a draft that cannot be
  // found.
  collected = collect_draft(data(), collection, "../d1");
  EXPECT_EQ(collected ? "ok" : collected.error(), locale::t("host.draftId"));
}

}  // namespace
}  // namespace quimbly::teaching::archive::testing
