/*
 * Runs the archive's operations on real files in a test data folder and checks both the returned
 * value and what is left on disk. Most tests build a Collection in memory, write it with store(),
 * call one operation through its public function, then read the result back with stored() or
 * file_bytes(). Equal bytes before and after stand for "nothing was written". Time and trash are
 * passed in as clock_ and trash_, so a test decides the dates and can make the trash refuse a
 * file. The last test runs saves and deletes side by side on one archive and checks that no update
 * is lost.
 */
#include "teaching/archive/operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "locale/locale.h"
#include "platform/sim/trash.h"
#include "teaching/archive/archive_fixture.h"
#include "testing/wait.h"

namespace quimbly::teaching::archive::testing {
namespace {

using namespace std::chrono_literals;

// Turns both outcomes into one string, so a single EXPECT_EQ covers them and an unexpected failure
// prints its own message. Results that carry a value are flattened by the same kind of ternary
// where they are used.
std::string error_of(const Status& status) { return status ? "ok" : status.error(); }

// Keeps order and repeats, so comparing the result also checks the order of the items and shows
// two versions of one action as two equal names.
std::vector<std::string> names_of(const std::vector<SavedAction>& items) {
  std::vector<std::string> names;
  for (const SavedAction& item : items) names.push_back(item.name);
  return names;
}

// Adds two ways to set up data: add() puts an item straight into a Collection that the test stores
// later, and staged_layer() prepares a layer whose strip has yet to be archived by save_current().
class ArchiveOperations : public ArchiveTest {
 protected:
  // Remembers the strip into `collection` as an item and returns that item.
  SavedAction add(Collection& collection, std::string_view name, std::string_view label, std::string_view bytes,
                  std::size_t frames, std::uint64_t created_at, bool used, bool original) {
    // The image "x" is a placeholder. The remembered item names its strip by asset_image()
    // instead, which is why the action is rebuilt with that name below before its id is computed.
    auto added = remember_bytes(data(), kPet, collection, name, action_of(std::string(label), "x", frames), bytes, "",
                                used, created_at, original);
    // The gtest macro evaluates the streamed part only when the expectation fails, so error()
    // isn't called on a result that holds a value.
    EXPECT_TRUE(added.has_value()) << added.error();
    CustomAction archived = action_of(std::string(label), "x", frames);
    archived.image = asset_image(bytes, "png");
    const std::string id = identity(name, archived);
    // Searched by id rather than taken as the last item, so the right one is returned wherever it
    // stands in the collection.
    const auto found = std::find_if(collection.items.begin(), collection.items.end(),
                                    [&](const SavedAction& saved) { return saved.id == id; });
    EXPECT_NE(found, collection.items.end());
    // EXPECT_NE doesn't end the function, so a missing item must not be dereferenced here; the
    // caller gets an empty SavedAction and the test has already failed.
    return found == collection.items.end() ? SavedAction{} : *found;
  }

  // A layer of one action whose strip stands in the custom folder at `staged/<name>.png`.
  Layer staged_layer(std::string_view name, std::string_view label, std::string_view bytes) {
    // The path is relative to the custom folder, for example "staged/wave.png" for "wave". The
    // strip has to exist before the layer is saved, because remembering an action reads it. The
    // frame count is action_of()'s default, and the callers here all pass two-frame strips to go
    // with it.
    const std::string image = fmt::format("staged/{}.png", name);
    put_custom(image, bytes);
    Layer layer;
    layer.actions[std::string(name)] = action_of(std::string(label), image);
    return layer;
  }

  // The raw text rather than a parsed Collection: a rewrite that means the same but differs in one
  // byte still shows.
  std::string file_bytes() const { return read_file(archive_file()); }

  // Records where each strip came from and its bytes, and fails on demand through refuse(). gtest
  // builds a new fixture for each test, so it starts out empty.
  platform::sim::Trash trash_;
};

// ---- A damaged file ---------------------------------------------------------------------------------

TEST_F(ArchiveOperations, AFileWithoutItemsFailsEveryOperationAndIsLeftAsItIs) {
  // Well-formed JSON that only lacks `items`. The text is 28 characters long, so the fault is
  // reported at column 28, the closing brace, where the object ends without the field.
  const std::string damaged = R"({"revision": 1, "layer": {}})";
  write_file(archive_file(), damaged);
  // A draft in good order, so remember_draft gets past reading it and fails on the archive like
  // the others.
  write_draft("d1", kPet, "", 1, {{"wave", action_of("Wave", "actions/wave.png"), png_strip(2)}});
  const std::string parse_error = archive_file().string() + " 格式有误：missing field `items` at line 1 column 28";
  // Each entry reduces its operation to a string, since the operations return different types.
  // Asking for the current layer again at the end shows that the failures before it didn't change
  // the answer.
  const std::pair<const char*, std::function<std::string()>> operations[] = {
      {"current", [&] { auto got = current(data(), kPet, clock_); return got ? "ok" : got.error(); }},
      {"save_current", [&] { auto got = save_current(data(), kPet, Layer{}, "", clock_); return got ? "ok" : got.error(); }},
      {"remember_draft", [&] { return error_of(remember_draft(data(), "d1", clock_)); }},
      {"list", [&] { auto got = list(data(), kPet, clock_); return got ? "ok" : got.error(); }},
      {"image", [&] { auto got = image(data(), kPet, "x", clock_); return got ? "ok" : got.error(); }},
      {"select", [&] { return error_of(select(data(), kPet, "x", clock_)); }},
      {"remove", [&] { return error_of(remove(data(), kPet, "x", trash_, clock_)); }},
      {"current again", [&] { auto got = current(data(), kPet, clock_); return got ? "ok" : got.error(); }},
  };
  for (const auto& [what, operation] : operations) {
    SCOPED_TRACE(what);
    EXPECT_EQ(operation(), parse_error);
    // Checked after each operation, so a file replaced by an empty archive is pinned on the
    // operation that did it.
    EXPECT_EQ(file_bytes(), damaged);
  }
  // The draft's action isn't in the archive yet, so a failed operation must not take the draft
  // away.
  EXPECT_TRUE(fs::exists(data() / "drafts" / "d1"));
}

TEST_F(ArchiveOperations, APetThatCannotBeReadFailsBeforeItsArchive) {
  // The first id is refused for its form, the second is well formed but has no pet behind it. The
  // item "x" exists for neither, yet no error speaks of a missing item: the pet is looked at
  // first.
  EXPECT_EQ(error_of(select(data(), "../momo", "x", clock_)), locale::t("host.petIdBad"));
  EXPECT_EQ(error_of(select(data(), "nobody", "x", clock_)), "No such file or directory (os error 2)");
}

// ---- The current layer ------------------------------------------------------------------------------

TEST_F(ArchiveOperations, SavingALayerRemembersItsActionsAndCountsOnlyChanges) {
  // Starting at 4 shows that the new version is the stored revision plus one, 5, and not a count
  // of saves.
  store(Collection{.revision = 4});
  const std::string wave_strip = png_strip(2, 1);
  const Layer wave = staged_layer("wave", "Wave", wave_strip);

  auto saved = save_current(data(), kPet, wave, "Waves", clock_);
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, (Version{.version = 5, .summary = "Waves", .accepted_at = kNow}));
  Collection collection = stored();
  EXPECT_EQ(collection.revision, 5u);
  EXPECT_EQ(collection.layer, wave);  // its images still name the files it was given
  ASSERT_EQ(collection.items.size(), 1u);
  // The item's strip is a copy named by a hash of its content, while the layer goes on naming
  // "staged/wave.png".
  EXPECT_EQ(collection.items[0].action.image, "assets/" + hash16(wave_strip) + ".png");
  EXPECT_EQ(collection.items[0].created_at, kNow);
  EXPECT_EQ(collection.items[0].summary, "Waves");
  EXPECT_TRUE(collection.items[0].used);

  // The same layer again: the revision stays, the item keeps its first date and summary.
  clock_.advance(60s);
  saved = save_current(data(), kPet, wave, "Again", clock_);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The returned Version carries this call's summary and time even though neither reaches the
  // file; only its version number comes from the stored revision.
  EXPECT_EQ(*saved, (Version{.version = 5, .summary = "Again", .accepted_at = kNow + 60}));
  EXPECT_EQ(stored(), collection);

  // An equal layer still has its actions remembered and the file written.
  store(Collection{.revision = 5, .layer = wave});
  ASSERT_TRUE(save_current(data(), kPet, wave, "Once more", clock_).has_value());
  EXPECT_EQ(stored().revision, 5u);
  ASSERT_EQ(stored().items.size(), 1u);
  // The store above left the items out, so this one is new and takes the summary of this call,
  // unlike the "Again" save, which met an existing item.
  EXPECT_EQ(stored().items[0].summary, "Once more");

  // A change in a rule alone is a change.
  Layer with_rule = wave;
  with_rule.rules.push_back(Rule{.id = "hello", .label = "Hello", .when = Trigger{EveryTrigger{5}},
                                 .steps = {Step{.play = "wave"}}});
  ASSERT_TRUE(save_current(data(), kPet, with_rule, "", clock_).has_value());
  with_rule.rules[0].enabled = false;
  saved = save_current(data(), kPet, with_rule, "", clock_);
  ASSERT_TRUE(saved.has_value());
  // From 5, adding the rule gives 6 and switching it off gives 7: the flag alone makes the layer
  // differ.
  EXPECT_EQ(saved->version, 7u);
  EXPECT_EQ(stored().layer, with_rule);
  // Three saves with the same action still make one item, because the id depends on the action's
  // name and content and not on the layer around it.
  EXPECT_EQ(stored().items.size(), 1u);

  auto now_playing = current(data(), kPet, clock_);
  ASSERT_TRUE(now_playing.has_value());
  EXPECT_EQ(now_playing->revision, 7u);
  EXPECT_EQ(now_playing->layer, with_rule);
}

TEST_F(ArchiveOperations, ASaveThatCannotRememberAnActionWritesNothing) {
  store(Collection{.revision = 1});
  const std::string before = file_bytes();
  // The names put the good action ahead of the broken one, so its strip is already stored when the
  // second one fails.
  Layer layer = staged_layer("a-good", "Good", png_strip(2));
  layer.actions["b-gone"] = action_of("Gone", "staged/gone.png");
  auto saved = save_current(data(), kPet, layer, "", clock_);
  EXPECT_EQ(saved ? "ok" : saved.error(), "No such file or directory (os error 2)");
  // The good action has no item either: the archive file takes the whole save or none of it.
  EXPECT_EQ(file_bytes(), before);
  EXPECT_EQ(assets().size(), 1u);  // the strip already stored stays for later
}

// ---- Drafts -----------------------------------------------------------------------------------------

TEST_F(ArchiveOperations, RememberingADraftAddsItsActionsButNotToTheLayer) {
  // The layer already has a "wave" with another image path, so the draft's action of the same name
  // replacing it would show in the layer comparison below.
  const Layer wave = staged_layer("wave", "Wave", png_strip(2, 9));
  store(Collection{.revision = 2, .layer = wave});
  // The strip of "hop" has three frames to match the action's three; the date 777 differs from the
  // clock's time, so it is clear which of the two the items take.
  write_draft("d1", kPet, "Hops", 777,
              {{"hop", action_of("Hop", "actions/hop.png", 3), png_strip(3)},
               {"wave", action_of("Wave", "actions/wave.png"), png_strip(2)}});
  ASSERT_EQ(error_of(remember_draft(data(), "d1", clock_)), "ok");
  const Collection collection = stored();
  EXPECT_EQ(collection.revision, 2u);
  EXPECT_EQ(collection.layer, wave);
  EXPECT_EQ(names_of(collection.items), (std::vector<std::string>{"hop", "wave"}));
  for (const SavedAction& item : collection.items) {
    // The draft's own date, not the time of remembering. An item's age in the list therefore
    // follows when the action was drafted.
    EXPECT_EQ(item.created_at, 777u);
    EXPECT_EQ(item.summary, "Hops");
    EXPECT_FALSE(item.used);
  }
  EXPECT_TRUE(fs::exists(data() / "drafts" / "d1"));

  // A leading dot is refused as a draft id, before any draft is looked for.
  EXPECT_EQ(error_of(remember_draft(data(), ".staging", clock_)), locale::t("host.draftId"));
  // This draft can be read, but the pet it names has no files, so the error comes from looking up
  // the pet.
  write_draft("d2", "stranger", "", 1, {});
  EXPECT_EQ(error_of(remember_draft(data(), "d2", clock_)), "No such file or directory (os error 2)");
}

// ---- Listing and showing ----------------------------------------------------------------------------

TEST_F(ArchiveOperations, TheListIsNewestFirstThenByNameAndSaysWhatIsCurrent) {
  Collection collection;
  add(collection, "sleep", "Sleep", png_strip(2, 1), 2, 0, true, true);
  add(collection, "idle", "Idle", png_strip(2, 2), 2, 0, true, true);
  add(collection, "running", "Run", png_strip(2, 3), 2, 0, true, true);
  add(collection, "wave", "Wave", png_strip(2, 4), 2, 5, false, false);
  // Same name, strip and date as the item before. The label alone differs, and that is enough for
  // an id of its own, so both are kept.
  const SavedAction second_wave = add(collection, "wave", "Wave 2", png_strip(2, 4), 2, 5, true, false);
  add(collection, "b", "B", png_strip(2, 5), 2, 5, false, false);
  add(collection, "a", "A", png_strip(2, 6), 2, 5, false, false);
  add(collection, "c", "C", png_strip(2, 7), 2, 9, false, false);
  add(collection, "B-upper", "B", png_strip(2, 8), 2, 5, false, false);
  collection.layer.actions["wave"] = second_wave.action;
  // items[3] is the first "wave". Its action now plays under the name "running", which must not
  // make that item current: an item counts as current only under its own name.
  collection.layer.actions["running"] = collection.items[3].action;  // overrides the running original
  store(collection);
  const std::string before = file_bytes();

  auto listed = list(data(), kPet, clock_);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // By date first: "c" (9), then those of date 5, then the originals (0). Equal dates go by name
  // in byte order, so the capital in "B-upper" puts it ahead of "a".
  EXPECT_EQ(names_of(*listed),
            (std::vector<std::string>{"c", "B-upper", "a", "b", "wave", "wave", "idle", "running", "sleep"}));
  std::vector<bool> current_flags;
  for (const SavedAction& item : *listed) current_flags.push_back(item.current);
  // True for the second "wave", which the layer holds, and for "idle" and "sleep", originals the
  // layer leaves alone. The original "running" is overridden, so it is false.
  EXPECT_EQ(current_flags, (std::vector<bool>{false, false, false, false, false, true, true, false, true}));
  EXPECT_EQ((*listed)[4].action.label, "Wave");  // equal date and name: the stored order
  EXPECT_EQ(file_bytes(), before);
}

TEST_F(ArchiveOperations, AnItemsImageIsItsStripInTheCustomFolder) {
  Collection collection;
  const SavedAction wave = add(collection, "wave", "Wave", png_strip(2), 2, 0, false, false);
  // An item with an id that can be found but an image that leads out of the custom folder. The
  // lookup succeeds, so the path itself has to be checked before it is returned.
  SavedAction odd = wave;
  odd.id = "0123456789abcdef01234567";
  odd.action.image = "../elsewhere.png";
  collection.items.push_back(odd);
  store(collection);
  auto path = image(data(), kPet, wave.id, clock_);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, custom() / wave.action.image);
  EXPECT_EQ(read_file(*path), png_strip(2));

  path = image(data(), kPet, "ffffffffffffffffffffffff", clock_);
  // An unknown id and a bad path give different errors, which shows that the refusal below comes
  // from the path and not from a failed lookup.
  EXPECT_EQ(path ? "ok" : path.error(), "This saved action no longer exists.");
  path = image(data(), kPet, odd.id, clock_);
  EXPECT_EQ(path ? "ok" : path.error(), locale::t("host.pkgAssetPath"));
}

// ---- Selecting --------------------------------------------------------------------------------------

TEST_F(ArchiveOperations, SelectingPutsAnItemIntoTheLayer) {
  Collection collection;
  // The order of these four matters: the checks below find the newer "hop" at items[2] and the
  // older at items[3]. The layer starts with the redrawn "waving" and the older "hop".
  const SavedAction waving = add(collection, "waving", "Wave", png_strip(2, 1), 2, 0, true, true);
  const SavedAction waving_redrawn = add(collection, "waving", "Wave", png_strip(2, 2), 2, 3, true, false);
  const SavedAction hop = add(collection, "hop", "Hop", png_strip(2, 3), 2, 4, false, false);
  const SavedAction hop_older = add(collection, "hop", "Hop", png_strip(2, 4), 2, 2, false, false);
  collection.revision = 10;
  collection.layer.actions["waving"] = waving_redrawn.action;
  collection.layer.actions["hop"] = hop_older.action;
  store(collection);

  // Already current: nothing is written.
  std::string before = file_bytes();
  ASSERT_EQ(error_of(select(data(), kPet, waving_redrawn.id, clock_)), "ok");
  // The revision would have gone from 10 to 11 on a write, so equal bytes also show that no
  // version was spent.
  EXPECT_EQ(file_bytes(), before);

  // Another version of a learned action replaces the layer's and becomes used.
  ASSERT_EQ(error_of(select(data(), kPet, hop.id, clock_)), "ok");
  collection = stored();
  EXPECT_EQ(collection.revision, 11u);
  EXPECT_EQ(collection.layer.actions.at("hop"), hop.action);
  EXPECT_TRUE(collection.items[2].used);
  // The older "hop" was in the layer but marked unused. Being replaced doesn't mark it; only the
  // selected item changes.
  EXPECT_FALSE(collection.items[3].used);

  // An original takes the layer's override away: the pet plays its own row again.
  ASSERT_EQ(error_of(select(data(), kPet, waving.id, clock_)), "ok");
  collection = stored();
  EXPECT_EQ(collection.revision, 12u);
  // The entry is erased, not set to the original's action, since an original plays whenever the
  // layer has nothing under its name. The one action left is "hop".
  EXPECT_FALSE(collection.layer.actions.contains("waving"));
  EXPECT_EQ(collection.layer.actions.size(), 1u);

  EXPECT_EQ(error_of(select(data(), kPet, "ffffffffffffffffffffffff", clock_)), "This saved action no longer exists.");
}

TEST_F(ArchiveOperations, SelectingPastTheLimitsChangesNothing) {
  Collection collection;
  // Forty actions is the most a layer may have, so this one is full but valid. "a41" is a name of
  // its own and would make 41; selecting a name already present would replace an entry instead.
  for (int i = 1; i <= 40; ++i) collection.layer.actions[fmt::format("a{}", i)] = action_of("A", "assets/x.png");
  const SavedAction extra = add(collection, "a41", "A", png_strip(2), 2, 0, false, false);
  collection.revision = 3;
  store(collection);
  const std::string before = file_bytes();
  EXPECT_EQ(error_of(select(data(), kPet, extra.id, clock_)), "最多 40 个自定义动作、40 条规则");
  EXPECT_EQ(file_bytes(), before);
}

// ---- Deleting ---------------------------------------------------------------------------------------

TEST_F(ArchiveOperations, WhatThePetPlaysCannotBeDeleted) {
  Collection collection;
  // Of these four, only the original "sleep" isn't played, because the layer holds a redrawn one.
  // It is the item deleted at the end.
  const SavedAction idle = add(collection, "idle", "Idle", png_strip(2, 1), 2, 0, true, true);
  const SavedAction sleep = add(collection, "sleep", "Sleep", png_strip(2, 2), 2, 0, true, true);
  const SavedAction hop = add(collection, "hop", "Hop", png_strip(2, 3), 2, 1, true, false);
  const SavedAction redrawn_sleep = add(collection, "sleep", "Sleep", png_strip(2, 4), 2, 1, true, false);
  collection.layer.actions["hop"] = hop.action;
  collection.layer.actions["sleep"] = redrawn_sleep.action;
  store(collection);
  const std::string before = file_bytes();
  const std::string in_use = "This action is in use. Choose another one before deleting it.";
  struct Case {
    const char* what;
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"an original the layer leaves alone", idle.id, in_use},
      {"a learned action in the layer", hop.id, in_use},
      {"the layer's override", redrawn_sleep.id, in_use},
      {"no such item", "ffffffffffffffffffffffff", "This saved action no longer exists."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused delete has to leave the file alone for each reason, including the id that matches
    // nothing.
    EXPECT_EQ(error_of(remove(data(), kPet, c.id, trash_, clock_)), c.error);
    EXPECT_EQ(file_bytes(), before);
  }
  EXPECT_TRUE(trash_.trashed().empty());

  // The original the layer overrides can go; its strip goes to the trash.
  ASSERT_EQ(error_of(remove(data(), kPet, sleep.id, trash_, clock_)), "ok");
  // The "sleep" that remains is the redrawn one; the others keep their order.
  EXPECT_EQ(names_of(stored().items), (std::vector<std::string>{"idle", "hop", "sleep"}));
  ASSERT_EQ(trash_.trashed().size(), 1u);
  EXPECT_EQ(trash_.trashed()[0].from, custom() / sleep.action.image);
  // png_strip(2, 2) is the original's drawing. The redrawn strip, png_strip(2, 4), would mean that
  // the wrong one of two items with the same name was taken.
  EXPECT_EQ(trash_.trashed()[0].bytes, png_strip(2, 2));
  EXPECT_FALSE(fs::exists(custom() / sleep.action.image));
}

TEST_F(ArchiveOperations, AStripStillInUseStaysWhenAnItemGoes) {
  // Strips are stored under a name made from their content, so "wave" and "hello" share a single
  // file.
  const std::string shared = png_strip(2, 1);
  Collection collection;
  const SavedAction wave = add(collection, "wave", "Wave", shared, 2, 1, false, false);
  const SavedAction hello = add(collection, "hello", "Wave", shared, 2, 1, false, false);
  const SavedAction hop = add(collection, "hop", "Hop", png_strip(2, 2), 2, 1, false, false);
  // No item is called "jump": only the layer's reference keeps this strip in place. The "hop" item
  // can still be deleted, because the layer has nothing under that name.
  collection.layer.actions["jump"] = action_of("Jump", hop.action.image);  // the layer uses hop's strip
  store(collection);

  ASSERT_EQ(error_of(remove(data(), kPet, wave.id, trash_, clock_)), "ok");
  ASSERT_EQ(error_of(remove(data(), kPet, hop.id, trash_, clock_)), "ok");
  // The first strip is still needed by "hello", the second by the layer, so deleting both items
  // moves no file.
  EXPECT_TRUE(trash_.trashed().empty());
  EXPECT_TRUE(fs::exists(custom() / wave.action.image));
  EXPECT_TRUE(fs::exists(custom() / hop.action.image));
  EXPECT_EQ(names_of(stored().items), (std::vector<std::string>{"hello"}));

  // The last one to use it takes it along; a strip already gone is no error.
  fs::remove(custom() / hello.action.image);
  ASSERT_EQ(error_of(remove(data(), kPet, hello.id, trash_, clock_)), "ok");
  EXPECT_TRUE(trash_.trashed().empty());
  EXPECT_TRUE(stored().items.empty());
}

TEST_F(ArchiveOperations, DeletingAnActionAPendingDraftCarriesSavesTheDraftAndRemovesIt) {
  const std::string wave_strip = png_strip(2, 1);
  const std::string hop_strip = png_strip(3, 2);
  // Its "wave" is the very action deleted below. If the draft stayed, remembering it later would
  // bring that action back.
  write_draft("d1", kPet, "Hops and waves", 500,
              {{"wave", action_of("Wave", "actions/wave.png"), wave_strip},
               {"hop", action_of("Hop", "actions/hop.png", 3), hop_strip}});
  // The same action, but for another pet, or redrawn: these drafts stay as they are.
  write_draft("d2", "stranger", "", 600, {{"wave", action_of("Wave", "actions/wave.png"), wave_strip}});
  write_draft("d3", kPet, "", 700, {{"wave", action_of("Wave", "actions/wave.png"), png_strip(2, 3)}});
  // Neither entry is a draft: a dot folder whose teaching.json can't be parsed, and a plain file.
  // The delete has to pass over both instead of failing on them.
  write_file(data() / "drafts" / ".intake-1" / "teaching.json", "not a draft");
  write_file(data() / "drafts" / "loose-file", "");
  Collection collection;
  const SavedAction wave = add(collection, "wave", "Wave", wave_strip, 2, 100, false, false);
  store(collection);

  ASSERT_EQ(error_of(remove(data(), kPet, wave.id, trash_, clock_)), "ok");
  collection = stored();
  // The draft's "hop" was saved, and its "wave" didn't come back as an item along the way.
  ASSERT_EQ(names_of(collection.items), (std::vector<std::string>{"hop"}));
  EXPECT_EQ(collection.items[0].created_at, 500u);
  EXPECT_EQ(collection.items[0].summary, "Hops and waves");
  EXPECT_FALSE(collection.items[0].used);
  // Read from the custom folder after the draft is gone, so the strip must have been copied before
  // the draft's folder was removed.
  EXPECT_EQ(read_file(custom() / collection.items[0].action.image), hop_strip);
  EXPECT_FALSE(fs::exists(data() / "drafts" / "d1"));
  EXPECT_TRUE(fs::exists(data() / "drafts" / "d2"));
  EXPECT_TRUE(fs::exists(data() / "drafts" / "d3"));
  EXPECT_TRUE(fs::exists(data() / "drafts" / ".intake-1"));
  // One entry only: the draft's folder doesn't pass through this trash, just the strip of the
  // deleted item.
  ASSERT_EQ(trash_.trashed().size(), 1u);
  EXPECT_EQ(trash_.trashed()[0].from, custom() / wave.action.image);
}

TEST_F(ArchiveOperations, ADraftWhoseStripCannotBeReadStopsTheDelete) {
  Collection collection;
  const SavedAction wave = add(collection, "wave", "Wave", png_strip(2, 1), 2, 100, false, false);
  store(collection);
  const std::string before = file_bytes();
  // The action claims three frames but its strip has two. At 192 pixels a frame that is 576
  // expected and 384 found, the numbers in the error below.
  write_draft("d1", kPet, "", 1, {{"wave", action_of("Wave", "actions/wave.png", 3), png_strip(2, 1)}});
  EXPECT_EQ(error_of(remove(data(), kPet, wave.id, trash_, clock_)), "3 帧的动作图应为 576 × 208，实际为 384 × 208");
  fs::remove(data() / "drafts" / "d1" / "actions" / "wave.png");
  EXPECT_EQ(error_of(remove(data(), kPet, wave.id, trash_, clock_)), "No such file or directory (os error 2)");
  // Whatever a draft holds must be saved before it is removed, so when that can't be done the
  // item, the draft and the strip all stay.
  EXPECT_EQ(file_bytes(), before);
  EXPECT_TRUE(fs::exists(data() / "drafts" / "d1"));
  EXPECT_TRUE(trash_.trashed().empty());
}

TEST_F(ArchiveOperations, ATrashThatRefusesTheStripPutsTheItemBackAtTheEnd) {
  Collection collection;
  const SavedAction wave = add(collection, "wave", "Wave", png_strip(2, 1), 2, 100, false, false);
  const SavedAction hop = add(collection, "hop", "Hop", png_strip(2, 2), 2, 100, false, false);
  store(collection);
  trash_.refuse("No trash can take this file");
  EXPECT_EQ(error_of(remove(data(), kPet, wave.id, trash_, clock_)), "No trash can take this file");
  // "wave" was first and is now last: it leaves the list before the trash is asked and is appended
  // again when the trash refuses.
  EXPECT_EQ(stored().items, (std::vector<SavedAction>{hop, wave}));
  EXPECT_TRUE(fs::exists(custom() / wave.action.image));

  trash_.refuse(std::nullopt);
  // The same id works once the refusal is lifted, so the item put back is the one that was taken
  // out.
  EXPECT_EQ(error_of(remove(data(), kPet, wave.id, trash_, clock_)), "ok");
  EXPECT_EQ(stored().items, (std::vector<SavedAction>{hop}));
  EXPECT_FALSE(fs::exists(custom() / wave.action.image));
}

// ---- Many threads -----------------------------------------------------------------------------------

TEST_F(ArchiveOperations, SavesAndDeletesFromManyThreadsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  // Items the deleting threads take away: never in any layer saved meanwhile.
  Collection collection;
  std::vector<std::vector<std::string>> doomed(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      // Shades 100 to 119 (100 + 3 * 5 + 4 at most), apart from the 0 to 19 of the new actions.
      // Strips of equal content would share a file, which would stay while in use and spoil the
      // count of trashed files.
      const auto shade = static_cast<std::uint8_t>(100 + t * kRounds + r);
      doomed[t].push_back(add(collection, fmt::format("old-{}-{}", t, r), "Old", png_strip(2, shade), 2, 1, false,
                              false).id);
    }
  }
  store(collection);
  // The layers the saving threads save, each with an action of its own.
  std::vector<std::vector<Layer>> layers(kThreads);
  std::vector<std::string> kept;
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string name = fmt::format("new-{}-{}", t, r);
      const std::string bytes = png_strip(2, static_cast<std::uint8_t>(t * kRounds + r));
      // The strips are written here, before any thread starts, so the threads run nothing but
      // archive operations.
      layers[t].push_back(staged_layer(name, "New", bytes));
      // The id is worked out ahead from the archived image name, so the expected items don't
      // depend on what the threads report.
      kept.push_back(identity(name, action_of("New", asset_image(bytes, "png"))));
    }
  }

  std::vector<std::string> failures;
  std::mutex failures_mutex;
  // Failures are gathered under a lock and checked by the main thread after the joins.
  auto note = [&](const std::string& what) {
    std::lock_guard guard(failures_mutex);
    failures.push_back(what);
  };
  std::vector<quimbly::testing::Thread> threads;
  threads.reserve(2 * kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it. The rest is captured by reference and
    // has to outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (const Layer& layer : layers[t]) {
        auto saved = save_current(data(), kPet, layer, "", clock_);
        if (!saved) note(saved.error());
      }
    });
    threads.emplace_back([&, t] {
      for (const std::string& id : doomed[t]) {
        auto removed = remove(data(), kPet, id, trash_, clock_);
        if (!removed) note(removed.error());
      }
    });
  }
  for (quimbly::testing::Thread& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.front();

  collection = stored();
  std::vector<std::string> ids;
  for (const SavedAction& item : collection.items) ids.push_back(item.id);
  std::sort(ids.begin(), ids.end());
  std::sort(kept.begin(), kept.end());
  // Sorted on both sides because the threads decide the order of the items. A lost save would
  // leave an id out, and a lost delete would leave an old one in.
  EXPECT_EQ(ids, kept);
  // Deletes don't raise the revision, so only the 4 * 5 = 20 saves count.
  EXPECT_EQ(collection.revision, static_cast<std::uint32_t>(kThreads * kRounds));  // every save changed the layer
  EXPECT_EQ(trash_.trashed().size(), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace quimbly::teaching::archive::testing
