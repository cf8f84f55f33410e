// The saved-action commands through the real dispatcher, on the in-process desktop with its trash, over
// a real pet (its sheet a real PNG), real received drafts and the archive built from them.
#include "teaching/commands/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/image.h"
#include "base/json_files.h"
#include "core/commands.h"
#include "core/state.h"
#include "library/atlas.h"
#include "library/pets.h"
#include "platform/sim/services.h"
#include "teaching/archive/archive.h"
#include "teaching/folders.h"
#include "teaching/commands/fixture.h"
#include "testing/english.h"
#include "testing/page_call.h"
#include "testing/temp_dir.h"

namespace quimbly::teaching {
namespace {

namespace fs = std::filesystem;
using namespace command_tests;
using testing::read_file;
using testing::write_file;

// Rebuilds the whole answer expected when a strip is read, from the bytes found on disk, so one
// comparison covers the prefix and the full file content.
std::string png_url(std::string_view bytes) { return "data:image/png;base64," + digest::base64_encode(bytes); }

// Drafts are written straight to disk, while saved actions are looked up through the saved_actions
// command itself. A lookup therefore has the command's effects too: the first one builds the pet's
// archive, and the tests that look for a learned action write its draft before that.
class SavedActionCommandsTest : public TeachingCommandsTest {
 protected:
  void SetUp() override {
    TeachingCommandsTest::SetUp();
    // The archive's work is over by the time the pages are refreshed: its lock is free.
    install([] { return std::unique_lock(archive::lock(), std::try_to_lock).owns_lock(); });
  }

  // The image paths inside saved actions are relative to this folder, so a test joins the two to
  // reach the strip on disk.
  fs::path custom(std::string_view pet_id) const { return custom_dir(data_dir(), pet_id); }

  // Declaring this name hides the base's two-argument form. Without the qualifier, add_pet(id, id)
  // would find only this one-argument version and not compile.
  void add_pet(const std::string& id) { TeachingCommandsTest::add_pet(id, id); }

  // A received draft `drafts/<id>/` for `pet_id` with the one action `name` drawn in `frames` frames.
  void add_draft(const std::string& id, const std::string& pet_id, const std::string& name, std::uint32_t frames,
                 std::uint8_t shade, std::string image = "") {
    // The path is relative to the draft's folder: "waving" gives "actions/waving.png". Tests that
    // need an awkward path pass their own.
    if (image.empty()) image = "actions/" + name + ".png";
    // The durations vector needs its parentheses: frames = 4 gives {120, 120, 120, 120}, one entry
    // for each frame of the strip, where braces would mean a list of two elements.
    const json::Value manifest = {
        {"kind", "pet-teaching"},
        {"schemaVersion", 1},
        {"petId", pet_id},
        {"summary", "A bigger " + name},
        {"actions", {{name, {{"label", "Big " + name}, {"image", image}, {"durations", std::vector<int>(frames, 120)}}}}}};
    const fs::path folder = data_dir() / "drafts" / id;
    write_file(folder / "teaching.json", json::pretty(manifest));
    // A fixed time gives the createdAt check a known number. The originals carry 0, so an action
    // from a draft sorts ahead of them.
    write_file(folder / "received.json", R"({"receivedAt": 1700000000})");
    // A path such as "../escape.png" would land outside the draft's own folder, so it is only
    // named in the manifest and no strip is written for it.
    if (image.find("..") == std::string::npos) write_file(folder / image, strip_png(frames, shade));
  }

  json::Record listed(const std::string& pet_id) {
    Outcome answer = call("saved_actions", {{"petId", pet_id}});
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failed call is
    // recorded and the caller gets an empty array to loop over.
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : json::Record::array();
  }

  // The listed saved action named `name`, original or learned.
  json::Record item(const std::string& pet_id, std::string_view name, bool original) {
    // The name alone is not enough: once a draft teaches "waving", the list holds both the pet's
    // own row and the learned one. The match is returned as a copy, so its flags do not follow
    // later changes and have to be looked up again.
    for (const auto& saved : listed(pet_id)) {
      if (saved["name"] == name && saved["original"] == original) return saved;
    }
    ADD_FAILURE() << "no " << (original ? "original " : "learned ") << name;
    return json::Record::object();
  }
};

TEST_F(SavedActionCommandsTest, TheFirstListingBuildsTheArchiveAndListsTheOriginals) {
  add_pet("mochi");
  // Shows that adding a pet leaves no archive behind, so the file found after the listing can only
  // come from the listing.
  ASSERT_FALSE(fs::exists(archive::file_path(data_dir(), "mochi")));

  const json::Record saved = listed("mochi");
  EXPECT_TRUE(fs::exists(archive::file_path(data_dir(), "mochi")));
  std::vector<std::string> names;
  for (const auto& each : saved) {
    names.push_back(each["name"]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : each.items()) keys.push_back(key);
    // The vectors are compared in order, so this fixes the order of the keys as well as their
    // names; adding or moving a field in the answer fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "action", "createdAt", "summary", "used", "original", "current"}));
    EXPECT_EQ(each["createdAt"], 0);
    EXPECT_EQ(each["original"], true);
    EXPECT_EQ(each["used"], true);
    // The layer takes nothing over: the pet plays its own rows.
    EXPECT_EQ(each["current"], true) << each["name"];
  }
  // All as old as the pet: by name.
  EXPECT_EQ(names, (std::vector<std::string>{"failed", "idle", "jumping", "review", "running", "running-left",
                                             "running-right", "waiting", "waving"}));
  EXPECT_EQ(refreshes, 0);
}

TEST_F(SavedActionCommandsTest, UsingASavedActionChangesTheLayerAndRefreshesEvenWhenItWasInUse) {
  add_pet("mochi");
  add_draft("1700000000-aaaa", "mochi", "waving", 4, 200);
  // Kept for its id, which stays valid across the calls below. The current and used flags are
  // fetched afresh after each change.
  const json::Record learned = item("mochi", "waving", false);
  EXPECT_EQ(learned["current"], false);
  EXPECT_EQ(learned["used"], false);
  EXPECT_EQ(learned["createdAt"], 1700000000);
  EXPECT_EQ(learned["summary"], "A bigger waving");
  // Newest first: the draft's action leads the originals.
  EXPECT_EQ(listed("mochi")[0]["id"], learned["id"]);

  EXPECT_EQ(call("use_saved_action", {{"petId", "mochi"}, {"id", learned["id"]}}), kNull);
  EXPECT_EQ(refreshes, 1);
  // Read from the file rather than through a command, to show that the choice was really saved and
  // counted as one revision.
  const json::Value stored = json::parse(read_file(archive::file_path(data_dir(), "mochi"))).value();
  EXPECT_EQ(stored["revision"], 1);
  EXPECT_EQ(stored["layer"]["actions"]["waving"]["label"], "Big waving");
  EXPECT_EQ(item("mochi", "waving", false)["current"], true);
  EXPECT_EQ(item("mochi", "waving", false)["used"], true);
  EXPECT_EQ(item("mochi", "waving", true)["current"], false);

  // Already in use: nothing changes, and the pages are still told.
  const std::string before = read_file(archive::file_path(data_dir(), "mochi"));
  EXPECT_EQ(call("use_saved_action", {{"petId", "mochi"}, {"id", learned["id"]}}), kNull);
  EXPECT_EQ(refreshes, 2);
  // Identical bytes mean that the revision did not move either, although the refresh count went
  // from 1 to 2.
  EXPECT_EQ(read_file(archive::file_path(data_dir(), "mochi")), before);

  // The original back: the override goes.
  EXPECT_EQ(call("use_saved_action", {{"petId", "mochi"}, {"id", item("mochi", "waving", true)["id"]}}), kNull);
  EXPECT_EQ(refreshes, 3);
  EXPECT_EQ(item("mochi", "waving", true)["current"], true);
  EXPECT_EQ(refreshes_under_lock, 0);
}

TEST_F(SavedActionCommandsTest, DeletingTakesTheStripToTheTrashButNeverWhatIsInUse) {
  add_pet("mochi");
  add_draft("1700000000-aaaa", "mochi", "waving", 4, 200);
  // The ids and the image path are collected up front, because after the deletion item() would no
  // longer find the original and would report a failure.
  const std::string original = item("mochi", "waving", true)["id"];
  const std::string original_image = item("mochi", "waving", true)["action"]["image"];
  const std::string learned = item("mochi", "waving", false)["id"];

  // In use: refused, nothing moves and the pages hear nothing.
  EXPECT_EQ(call("delete_saved_action", {{"petId", "mochi"}, {"id", original}}),
            failure("This action is in use. Choose another one before deleting it."));
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(desktop.trash.trashed().empty());

  // Choosing the learned action releases the original, and the same delete request that was just
  // refused can now succeed.
  ASSERT_EQ(call("use_saved_action", {{"petId", "mochi"}, {"id", learned}}), kNull);
  const fs::path strip = custom("mochi") / original_image;
  // Taken before the deletion, since the strip is gone from its folder afterwards and the trash's
  // copy needs something to be compared with.
  const std::string bytes = read_file(strip);
  EXPECT_EQ(call("delete_saved_action", {{"petId", "mochi"}, {"id", original}}), kNull);
  // One refresh for the use and one for the deletion; the refused request added none.
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(refreshes_under_lock, 0);
  ASSERT_EQ(desktop.trash.trashed().size(), 1u);
  EXPECT_EQ(desktop.trash.trashed()[0].from, strip);
  EXPECT_EQ(desktop.trash.trashed()[0].bytes, bytes);
  EXPECT_FALSE(fs::exists(strip));
  for (const auto& each : listed("mochi")) EXPECT_NE(each["id"], original);

  // Gone already.
  EXPECT_EQ(call("delete_saved_action", {{"petId", "mochi"}, {"id", original}}),
            failure("This saved action no longer exists."));
  EXPECT_EQ(refreshes, 2);
}

TEST_F(SavedActionCommandsTest, ASavedActionsStripIsReadAsADataUrlWhileItsFileIsThere) {
  add_pet("mochi");
  const json::Record idle = item("mochi", "idle", true);
  const fs::path strip = custom("mochi") / std::string(idle["action"]["image"]);
  EXPECT_EQ(call("read_saved_action", {{"petId", "mochi"}, {"id", idle["id"]}}), json::Record(png_url(read_file(strip))));

  // Only the file goes; the archive still lists the action. The error is then the file system's,
  // unlike the one for an id the archive does not hold.
  fs::remove(strip);
  EXPECT_EQ(call("read_saved_action", {{"petId", "mochi"}, {"id", idle["id"]}}),
            failure("No such file or directory (os error 2)"));
  EXPECT_EQ(call("read_saved_action", {{"petId", "mochi"}, {"id", "0123456789abcdef01234567"}}),
            failure("This saved action no longer exists."));
  EXPECT_EQ(call("read_saved_action", {{"petId", "../mochi"}, {"id", idle["id"]}}), failure("Invalid pet ID"));
}

TEST_F(SavedActionCommandsTest, AnActionsStripComesFromTheCurrentLayerOrFromADraftOfThatPet) {
  add_pet("mochi");
  add_pet("kiki");
  add_draft("1700000000-aaaa", "mochi", "waving", 4, 200);
  // Puts "waving" into mochi's layer. Without this the first case would be refused like "idle",
  // which has only its base row.
  ASSERT_EQ(call("use_saved_action", {{"petId", "mochi"}, {"id", item("mochi", "waving", false)["id"]}}), kNull);
  const std::string layer_image = item("mochi", "waving", false)["action"]["image"];
  // A link planted in a draft of kiki's (kiki's archive is never built: these drafts would break it).
  const fs::path outside = dir / "outside";
  write_file(outside / "waving.png", strip_png(4, 90));
  fs::create_directories(data_dir() / "drafts" / "1700000000-link");
  // The link has to exist before add_draft runs. Otherwise the draft's strip would create a real
  // "actions" folder and making the link would throw; this way the strip is written through the
  // link into the outside folder.
  fs::create_directory_symlink(outside, data_dir() / "drafts" / "1700000000-link" / "actions");
  add_draft("1700000000-link", "kiki", "waving", 4, 0, "actions/waving.png");
  add_draft("1700000000-away", "kiki", "waving", 4, 0, "../escape.png");
  add_draft("1700000000-huge", "kiki", "waving", 4, 0);
  // Replaces the normal strip add_draft has just written, so the order matters. The content is
  // 4194305 bytes of "x", no image at all, yet the refusal expected is the one about size.
  write_file(data_dir() / "drafts" / "1700000000-huge" / "actions" / "waving.png", std::string(4 * 1024 * 1024 + 1, 'x'));

  struct Case {
    std::string pet;
    std::string action;
    std::optional<std::string> draft;
    Outcome expected;
  };
  // The expected answers read their files while this table is built, so it has to come after the
  // pets, drafts and layer are in place.
  const Case cases[] = {
      {"mochi", "waving", std::nullopt, json::Record(png_url(read_file(custom("mochi") / layer_image)))},
      {"mochi", "waving", "1700000000-aaaa",
       json::Record(png_url(read_file(data_dir() / "drafts" / "1700000000-aaaa" / "actions" / "waving.png")))},
      // Only a base row carries it: no learned action of that name.
      {"mochi", "idle", std::nullopt, failure("No such action")},
      {"mochi", "jumping", "1700000000-aaaa", failure("No such action")},
      {"kiki", "waving", "1700000000-aaaa", failure("This draft belongs to another pet")},
      {"mochi", "waving", ".hidden", failure("Invalid draft ID")},
      {"mochi", "waving", "1700000000-none",
       failure((data_dir() / "drafts" / "1700000000-none" / "teaching.json").string() +
               "：No such file or directory (os error 2)")},
      {"kiki", "waving", "1700000000-away", failure("Asset paths must be inside the pet package")},
      {"kiki", "waving", "1700000000-link",
       failure((data_dir() / "drafts" / "1700000000-link" / "actions" / "waving.png").string() +
               "：a link or a file stands in the way")},
      {"kiki", "waving", "1700000000-huge", failure("The file is over the size limit")},
      {"../mochi", "waving", std::nullopt, failure("Invalid pet ID")},
  };
  for (const auto& c : cases) {
    json::Value args = {{"petId", c.pet}, {"action", c.action}};
    // With no draft in the case the key is left out altogether, which is a different request from
    // the explicit null sent after the loop.
    if (c.draft) args["draftId"] = *c.draft;
    EXPECT_EQ(call("read_action_image", args), c.expected) << c.pet << " " << c.action << " " << c.draft.value_or("-");
  }
  // A null draft is no draft.
  EXPECT_EQ(call("read_action_image", {{"petId", "mochi"}, {"action", "waving"}, {"draftId", nullptr}}), cases[0].expected);
}

}  // namespace
}  // namespace quimbly::teaching
