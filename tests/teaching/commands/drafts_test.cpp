// Received teaching packages through intake, the drafts they become, and the user's decision on them
// (accepting, discarding), over a real pet (its sheet a real PNG), real strips, real files and the real
// archive: the main path and its texts; hostile packages and tampered drafts, each refused with nothing
// written into the pet's folder; two intakes of one manifest in one second; two accepts of one pet at
// once; the inbox taking a package in; a pet's removal taking its drafts along.
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json_files.h"
#include "base/json_reader.h"
#include "inbox/inbox.h"
#include "library/pet_commands.h"
#include "teaching/archive/archive.h"
#include "teaching/archive/operations.h"
#include "teaching/commands/fixture.h"
#include "teaching/drafts/accept.h"
#include "teaching/drafts/delivery.h"
#include "teaching/drafts/drafts.h"
#include "teaching/folders.h"
#include "teaching/pet_lock.h"
#include "testing/wait.h"

namespace quimbly::teaching {
namespace {

namespace fs = std::filesystem;
using namespace command_tests;
using testing::read_file;
using testing::write_file;

// A rule of the plan shape: `name` plays on a double-click.
Rule double_click(const std::string& name) {
  // Id and label both come from `name`: "hop" gives the rule "double-hop" labelled "hop". The
  // tests spell these ids out in added rules and in refusal texts, so a change of the prefix has
  // to be carried into them.
  return Rule{.id = "double-" + name, .label = name, .when = Trigger{EventTrigger{"double-click"}},
              .steps = {Step{.play = name}}};
}

// A package for `pet` that teaches `name` (three frames, its strip `<name>.png`) to play on a double-click.
Teaching lesson(const std::string& name, const std::string& pet = "mochi") {
  // The three durations fix the strip's length, since write_package draws one frame per duration.
  // The summary is built from the name, so "hop" gives "Learns to hop.", which the tests compare
  // literally, full stop included.
  Teaching manifest{.kind = "pet-teaching", .schema_version = 1, .pet_id = pet, .summary = "Learns to " + name + "."};
  manifest.actions[name] = CustomAction{.label = name, .image = name + ".png", .durations = {120, 120, 120}};
  manifest.rules.push_back(double_click(name));
  return manifest;
}

// The bytes made here matter as well as their meaning: a draft's id carries a digest of the
// manifest text. Equal manifests give equal text and so, within one second, equal ids; one changed
// label is enough to give another id.
std::string manifest_text(const Teaching& manifest) { return json::pretty(json::Record(to_json(manifest))); }

// Every file below `folder` with its bytes; links as "-> <target>".
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> files;
  // A missing folder yields an empty map, so a before-and-after comparison also works for a folder
  // that doesn't exist yet.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    // Links have to be tested first, because is_regular_file follows them: a link to a file would
    // otherwise be recorded with its target's bytes and look just like a copy of that file.
    if (entry.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[name] = read_file(entry.path());
    } else {
      // Folders get an entry of their own, marked by the trailing slash, so that an empty folder
      // left behind by a refused change still makes two listings differ.
      files[name + "/"] = "";
    }
  }
  return files;
}

// Directory iteration has no promised order, so the names are sorted before tests compare them
// with fixed lists. Names starting with a dot are kept, which is how a leftover staging folder
// shows up in those comparisons.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Fixture with two pets, mochi and kiki, and a clock standing at kNow. Tests build a package with
// write_package, turn it into a draft with received, tamper with the stored draft through stored
// and restore, and compare folders before and after a command with listing and names_in.
class DraftsTest : public TeachingCommandsTest {
 protected:
  void SetUp() override {
    TeachingCommandsTest::SetUp();
    // kNow counts seconds and the clock is set in milliseconds. The cast comes before the
    // multiplication because the product, 1,700,000,000,000, doesn't fit in 32 bits.
    clock.set(static_cast<std::int64_t>(kNow) * 1000);
    add_pet("mochi", "Mochi");
    add_pet("kiki", "Kiki");
    // The pages are refreshed once the pet's lock is let go.
    install([] {
      // The lock is asked for on a thread of its own, so the answer tells whether the command that
      // triggers the refresh still holds it. The lock returned by lock_pet is a temporary that
      // ends with the statement, so the probe doesn't keep it.
      auto attempt = std::async(std::launch::async, [] { return lock_pet("mochi").owns_lock(); });
      return testing::get(std::move(attempt));
    });
    // The pet's archive is built once here, so that what a refused change leaves behind can be compared.
    ASSERT_TRUE(archive::current(data_dir(), "mochi", clock));
    ASSERT_TRUE(archive::current(data_dir(), "kiki", clock));
  }

  fs::path drafts_dir() const { return data_dir() / "drafts"; }
  fs::path pet_folder() const { return data_dir() / "pets" / "mochi"; }

  // Writes `manifest` and a strip for each of its actions (shade `shade`) into a new package folder.
  fs::path write_package(const std::string& folder, const Teaching& manifest, std::uint8_t shade = 10) {
    const fs::path package = dir / "packages" / folder;
    for (const auto& [name, action] : manifest.actions) {
      // Hostile manifests name images such as "../outside/secret.png". Their strips are skipped
      // here, so the helper itself doesn't write outside the package, while the manifest below
      // still carries the bad path for intake to judge.
      if (library::relative(action.image)) {
        // The frame count follows the action's durations, so an untouched package has strips of
        // the right length. Tests that need a mismatch overwrite the strip afterwards.
        write_file(package / action.image, strip_png(static_cast<std::uint32_t>(action.durations.size()), shade));
      }
    }
    write_file(package / "teaching.json", manifest_text(manifest));
    return package;
  }

  // A draft of `manifest`, taken in at the clock's time.
  std::string received(const std::string& folder, const Teaching& manifest, std::uint8_t shade = 10) {
    // The package is written again on each call, so calling this with a folder, manifest and shade
    // already used leaves the same bytes in place and, in the same second, asks for the same id.
    auto draft = intake(data_dir(), write_package(folder, manifest, shade), clock);
    EXPECT_TRUE(draft) << draft.error();
    // A function that returns a value can't use ASSERT, so a failed intake is recorded by the
    // EXPECT above and the test goes on with an empty id.
    return draft ? draft->id : "";
  }

  archive::Current current(const std::string& pet = "mochi") {
    auto now = archive::current(data_dir(), pet, clock);
    EXPECT_TRUE(now) << now.error();
    // After a failure the caller gets a default Current rather than reading a missing value; the
    // EXPECT above has already marked the test as failed.
    return now.value_or(archive::Current{});
  }

  // Reads the manifest back from the draft's folder, with image paths already pointing at the
  // draft's own copies. value() presumes a draft that loads, so a test that breaks the manifest
  // has to call this before doing so.
  Teaching stored(const std::string& id) { return load_draft(data_dir(), id).value().first; }
  // Overwrites the stored manifest directly, past intake and its checks, and leaves the draft's
  // folder name, strips and received.json alone. The ASSERT ends only this helper when writing
  // fails, not the test that called it.
  void restore(const std::string& id, const Teaching& manifest) {
    ASSERT_TRUE(json_files::write_json(drafts_dir() / id / "teaching.json", manifest));
  }
};

TEST_F(DraftsTest, IntakeMakesADraftThatWaitsAndShowsWhatAcceptingWouldDo) {
  Teaching manifest = lesson("hop");
  manifest.actions["spin"] = CustomAction{.label = "Spin", .image = "strips/spin.png", .durations = {100, 100}};
  const fs::path package = write_package("hop", manifest);
  write_file(package / "strips" / "spin.png", strip_png(2, 30));
  const std::string raw = read_file(package / "teaching.json");

  auto draft = intake(data_dir(), package, clock);
  ASSERT_TRUE(draft) << draft.error();
  // The id is the second of intake, a dash and the first eight hex digits of the SHA-256 of the
  // package's manifest. The digest is taken over the bytes as delivered, not over the stored copy,
  // whose image paths have been rewritten.
  const std::string id = "1700000000-" + digest::sha256_hex(raw).substr(0, 8);
  EXPECT_EQ(draft->id, id);
  EXPECT_EQ(draft->pet_id, "mochi");
  EXPECT_EQ(draft->summary, "Learns to hop.");
  EXPECT_EQ(draft->received_at, kNow);
  EXPECT_EQ(draft->added_actions, (std::vector<std::string>{"hop", "spin"}));
  EXPECT_EQ(draft->added_rules, (std::vector<std::string>{"double-hop"}));
  // The copy is named after the action, not after its source path: "strips/spin.png" becomes
  // "actions/spin.png", just as "hop.png" becomes "actions/hop.png".
  EXPECT_EQ(draft->preview.actions.at("spin").image, "actions/spin.png");
  EXPECT_EQ(draft->preview.rules, (std::vector<Rule>{double_click("hop")}));

  // The draft's folder holds the manifest pointing at its copies, the strips byte for byte, the time.
  EXPECT_EQ(names_in(drafts_dir()), (std::vector<std::string>{id}));
  EXPECT_EQ(read_file(drafts_dir() / id / "actions" / "hop.png"), read_file(package / "hop.png"));
  EXPECT_EQ(read_file(drafts_dir() / id / "actions" / "spin.png"), read_file(package / "strips" / "spin.png"));
  EXPECT_EQ(stored(id).actions.at("hop").image, "actions/hop.png");
  EXPECT_EQ(json::read_text<json::Value>(read_file(drafts_dir() / id / "received.json")).value(),
            json::Value({{"receivedAt", kNow}}));
  // The draft's actions are saved actions of the pet from now on, not in use.
  const auto saved = archive::list(data_dir(), "mochi", clock).value();
  // Counting to exactly one, rather than asking whether there is any, also catches an action that
  // intake saved twice.
  EXPECT_EQ(std::count_if(saved.begin(), saved.end(), [](const auto& item) { return item.name == "hop" && !item.used; }), 1);
  // The layer is only read.
  EXPECT_TRUE(current().layer.actions.empty());

  const std::vector<Draft> waiting = drafts(data_dir(), clock);
  ASSERT_EQ(waiting.size(), 1u);
  // The draft read back from disk is compared with the one intake returned through their JSON
  // forms, so all that the JSON carries has to survive storing and loading.
  EXPECT_EQ(json::Record(to_json(waiting[0])), json::Record(to_json(*draft)));
}

TEST_F(DraftsTest, AManifestOfExactlyTheLimitIsTakenInAndOneByteMoreIsNot) {
  std::string text = manifest_text(lesson("hop"));
  // Spaces after a JSON value are still valid JSON, so padding brings the text to exactly
  // kMaxManifestBytes without changing its meaning. With a limit of 262,144 bytes, the extra space
  // added further down makes 262,145.
  text.append(kMaxManifestBytes - text.size(), ' ');
  fs::path package = write_package("full", lesson("hop"));
  write_file(package / "teaching.json", text);
  EXPECT_TRUE(intake(data_dir(), package, clock));
  write_file(package / "teaching.json", text + " ");
  // In a new second the id can't clash with the draft just made, so size is the one reason left
  // for a refusal.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(intake(data_dir(), package, clock), fail("teaching.json is too large"));
}

// Every refusal of intake, each with its text; none leaves anything in drafts/ or in the pet's folder.
TEST_F(DraftsTest, HostilePackagesAreRefusedWithTheirTextAndLeaveNoTrace) {
  const fs::path outside = dir / "outside";
  // A proper three-frame strip, matching the three durations of lesson. A link leading here would
  // pass the checks on the picture itself, so a refusal has to come from where the file lies.
  write_file(outside / "secret.png", strip_png(3, 77));
  const auto with = [](const std::function<void(Teaching&)>& change) {
    Teaching manifest = lesson("hop");
    change(manifest);
    return manifest;
  };
  const auto image = [&](std::string path) { return with([path](Teaching& m) { m.actions["hop"].image = path; }); };
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> make;  // from an empty folder to the package folder
    std::string expected;
  };
  const auto package = [&](const Teaching& manifest) {
    // The manifest is captured by value because the case runs later, in the loop, when the
    // temporary it was built from is gone. Passing just the folder's last name works because
    // write_package puts it below the same "packages" folder again.
    return [this, manifest](const fs::path& folder) { return write_package(folder.filename().string(), manifest); };
  };
  const std::vector<Case> cases = {
      {"no manifest", [](const fs::path& folder) { fs::create_directories(folder); return folder; },
       "There's no teaching.json in the folder"},
      {"a manifest that is a folder", [](const fs::path& folder) { fs::create_directories(folder / "teaching.json"); return folder; },
       "There's no teaching.json in the folder"},
      {"a manifest that is a link out",
       [&](const fs::path& folder) {
         write_file(outside / "teaching.json", manifest_text(lesson("hop")));
         fs::create_directories(folder);
         fs::create_symlink(outside / "teaching.json", folder / "teaching.json");
         return folder;
       },
       "teaching.json must be inside the action package, not a link that leads out of it"},
      {"a manifest that is a relative link climbing out",
       [&](const fs::path& folder) {
         write_file(outside / "teaching.json", manifest_text(lesson("hop")));
         const fs::path made = write_package(folder.filename().string(), lesson("hop"));
         fs::remove(made / "teaching.json");
         // A relative link is resolved from the folder it lies in: from packages/case-N, the two
         // steps up reach the test's own folder, and outside/teaching.json is the valid manifest
         // written above. The link thus works, and only its leaving the package can be the reason
         // for refusal.
         fs::create_symlink("../../outside/teaching.json", made / "teaching.json");
         return made;
       },
       "teaching.json must be inside the action package, not a link that leads out of it"},
      {"a manifest that is a link to nothing",
       [&](const fs::path& folder) {
         fs::create_directories(folder);
         // A link whose target doesn't exist is reported as a missing manifest, not as one that
         // leads out of the package.
         fs::create_symlink("gone.json", folder / "teaching.json");
         return folder;
       },
       "There's no teaching.json in the folder"},
      {"a manifest that is a link to the package itself",
       [&](const fs::path& folder) {
         fs::create_directories(folder);
         // The link stays inside the package but leads to a folder, so it gets the same text as
         // the case where teaching.json is a folder itself.
         fs::create_directory_symlink(".", folder / "teaching.json");
         return folder;
       },
       "There's no teaching.json in the folder"},
      {"a manifest of 262,145 bytes",
       [&](const fs::path& folder) {
         // Spaces alone aren't valid JSON either, yet the expected text is about size: the limit
         // has to be applied before the manifest is parsed.
         write_file(folder / "teaching.json", std::string(kMaxManifestBytes + 1, ' '));
         return folder;
       },
       "teaching.json is too large"},
      {"not JSON", [](const fs::path& folder) { write_file(folder / "teaching.json", "{"); return folder; }, ""},
      {"another kind", package(with([](Teaching& m) { m.kind = "pet"; })), "This isn't a Quimbly action package"},
      {"another schema", package(with([](Teaching& m) { m.schema_version = 2; })), "This isn't a Quimbly action package"},
      {"a blank summary", package(with([](Teaching& m) { m.summary = " \t "; })), "summary must be 1 to 200 characters"},
      {"200 characters and a space", package(with([](Teaching& m) { m.summary.assign(200, 'a'); m.summary.push_back(' '); })),
       "summary must be 1 to 200 characters"},
      {"an unknown pet", package(with([](Teaching& m) { m.pet_id = "ghost"; })), "Quimbly has no pet with the ID ghost yet"},
      {"a pet id climbing out", package(with([](Teaching& m) { m.pet_id = "../mochi"; })),
       "Quimbly has no pet with the ID ../mochi yet"},
      {"no change", package(with([](Teaching& m) { m.actions.clear(); m.rules.clear(); })), "This package changes nothing"},
      {"a stale base version",
       package(with([](Teaching& m) { m.rules.clear(); m.replace_actions = {"hop"}; m.base_version = 7; })),
       "The reference action version has changed. Copy a fresh edit instruction and try again."},
      {"an image climbing out", package(image("../outside/secret.png")), "Asset paths must be inside the pet package"},
      {"an image from the root", package(image((dir / "outside" / "secret.png").string())),
       "Asset paths must be inside the pet package"},
      {"a backslash", package(image("strips\\hop.png")), "Asset paths must be inside the pet package"},
      {"an image that is a link out",
       [&](const fs::path& folder) {
         const fs::path made = write_package(folder.filename().string(), image("hop.png"));
         fs::remove(made / "hop.png");
         fs::create_symlink(outside / "secret.png", made / "hop.png");
         return made;
       },
       "Action images must be inside the action package"},
      {"a folder that is a link out",
       [&](const fs::path& folder) {
         // The path "strips/secret.png" looks harmless as text. Once the folder is swapped for a
         // link, the same path reaches the file outside, so the refusal depends on resolving links
         // and not on the wording of the path.
         const fs::path made = write_package(folder.filename().string(), image("strips/secret.png"));
         fs::remove_all(made / "strips");
         fs::create_directory_symlink(outside, made / "strips");
         return made;
       },
       "Action images must be inside the action package"},
      {"a missing image",
       [&](const fs::path& folder) {
         const fs::path made = write_package(folder.filename().string(), image("gone/hop.png"));
         fs::remove_all(made / "gone");
         return made;
       },
       "gone/hop.png：No such file or directory (os error 2)"},
      {"an image over 4 MiB",
       [&](const fs::path& folder) {
         const fs::path made = write_package(folder.filename().string(), lesson("hop"));
         // One byte over 4 MiB, 4,194,305 in all, and no picture either. The expected text speaks
         // of size, so the limit has to be applied before the content is examined.
         write_file(made / "hop.png", std::string(4 * 1024 * 1024 + 1, 'x'));
         return made;
       },
       "The file is over the size limit"},
      {"a strip of another length",
       [&](const fs::path& folder) {
         const fs::path made = write_package(folder.filename().string(), lesson("hop"));
         // Frames are 192 pixels wide and 208 high. Three durations call for 3 × 192 = 576, while
         // this four-frame strip measures 4 × 192 = 768, the two widths in the expected text.
         write_file(made / "hop.png", strip_png(4, 10));
         return made;
       },
       "3 帧的动作图应为 576 × 208，实际为 768 × 208"},
      {"a base action's name", package(with([](Teaching& m) { m.actions["idle"] = m.actions["hop"]; })),
       "The action name idle is invalid or clashes with a basic action"},
      {"removing what is not there", package(with([](Teaching& m) { m.remove.actions = {"gone"}; })),
       "The action to remove doesn't exist: gone"},
      {"a rule that is no plan",
       package(with([](Teaching& m) { m.rules[0] = Rule{.id = "click-hop", .label = "Hop", .when = Trigger{EventTrigger{"click"}}, .steps = {Step{.play = "hop"}}}; })),
       "Rule click-hop: a learned action can only play on a double-click, at random, or at a time each day "
       "(optionally weekdays only), one learned action at a time"},
      {"a plan rule with a chance", package(with([](Teaching& m) { m.rules[0].chance = 0.5; })),
       "Rule double-hop: a learned action can only play on a double-click, at random, or at a time each day "
       "(optionally weekdays only), one learned action at a time"},
  };
  // Taken once for the whole table, so that a trace left by one case also fails the ones after it.
  // The clock needn't move between cases, since none of them is meant to leave a draft.
  const auto before = listing(pet_folder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's position in the vector, found by pointer arithmetic, gives it a folder of its
    // own: case-0, case-1 and so on. This needs `c` to be a reference into `cases`; a copy would
    // have an unrelated address.
    const fs::path folder = c.make(dir / "packages" / ("case-" + std::to_string(&c - cases.data())));
    const auto outcome = intake(data_dir(), folder, clock);
    ASSERT_FALSE(outcome);
    // A case without a text of its own is held only to the prefix for malformed manifests; what
    // follows the prefix isn't pinned here.
    if (c.expected.empty()) {
      EXPECT_TRUE(outcome.error().starts_with("teaching.json is malformed: ")) << outcome.error();
    } else {
      EXPECT_EQ(outcome.error(), c.expected);
    }
    // Holds both when drafts/ was never created and when it is empty, as names_in gives an empty
    // list for either. A staging folder left by the refused intake would fail it.
    EXPECT_EQ(names_in(drafts_dir()), std::vector<std::string>{});
    EXPECT_EQ(listing(pet_folder()), before);
  }
  // The package folder itself doesn't exist. Only the end of the message is compared, error 2
  // being "No such file or directory".
  EXPECT_TRUE(intake(data_dir(), dir / "packages" / "none", clock).error().ends_with("(os error 2)"));
}

// The same manifest twice in one second gets one id: the first draft stays as it was, the second is
// refused at the final rename, and neither leaves a staging folder; one second later it is a draft too.
TEST_F(DraftsTest, TheSameManifestTwiceInOneSecondKeepsTheFirstDraftWhole) {
  const fs::path package = write_package("hop", lesson("hop"));
  const std::string id = received("hop", lesson("hop"));
  const auto first = listing(drafts_dir() / id);
  // The clock hasn't moved and the manifest is byte for byte the same, so the id is taken.
  // Renaming a folder onto one that isn't empty fails with error 39 on Linux, and that failure
  // protects the first draft.
  EXPECT_EQ(intake(data_dir(), package, clock), fail("Directory not empty (os error 39)"));
  EXPECT_EQ(listing(drafts_dir() / id), first);
  EXPECT_EQ(names_in(drafts_dir()), std::vector<std::string>{id});

  // From two threads at once: each works in its own staging folder; one becomes the draft.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Without a new second the id would already be taken by the previous draft and both threads
    // would be refused.
    clock.advance(std::chrono::seconds(1));
    // Both threads wait at the latch until the other has arrived, so that the two intakes overlap
    // as closely as possible.
    std::latch start(2);
    Result<Draft> one = fail("not run");
    Result<Draft> two = fail("not run");
    {
      // Each thread writes a result of its own, and both are read only after the joins, so the
      // results need no lock.
      testing::Thread first_intake([&] { start.arrive_and_wait(); one = intake(data_dir(), package, clock); });
      testing::Thread second_intake([&] { start.arrive_and_wait(); two = intake(data_dir(), package, clock); });
      first_intake.join();
      second_intake.join();
    }
    // Exactly one may succeed. Two successes would mean that one draft had replaced the other, two
    // failures that the threads had spoiled each other's work.
    ASSERT_NE(one.has_value(), two.has_value());
    const Draft& made = one ? *one : *two;
    EXPECT_EQ((one ? two : one).error(), "Directory not empty (os error 39)");
    EXPECT_EQ(read_file(drafts_dir() / made.id / "actions" / "hop.png"), read_file(package / "hop.png"));
    EXPECT_TRUE(draft(data_dir(), made.id, clock));
    // The draft made before the loop plus one for each round so far: 2 after round 0, 11 after
    // round 9. The loser's staging folder would raise the count.
    EXPECT_EQ(names_in(drafts_dir()).size(), static_cast<std::size_t>(round) + 2);
  }
  for (const std::string& name : names_in(drafts_dir())) EXPECT_FALSE(name.starts_with('.'));
}

TEST_F(DraftsTest, TheListingSkipsStagingAndBrokenDraftsAndStartsWithTheOldest) {
  clock.advance(std::chrono::seconds(20));
  const std::string later = received("hop", lesson("hop"));
  // The clock goes back on purpose: the draft made second is received ten seconds before the first
  // one, with ids starting 1700000010 and 1700000020. The listing therefore can't get its order
  // from the order of creation.
  clock.advance(std::chrono::seconds(-10));
  const std::string earlier = received("spin", lesson("spin"), 20);
  // An intake cut short, a stray file, a folder that is no draft, a draft whose removal no longer fits.
  write_file(drafts_dir() / ("." + later + ".abcdefgh") / "teaching.json", read_file(drafts_dir() / later / "teaching.json"));
  write_file(drafts_dir() / "notes.txt", "hello");
  fs::create_directories(drafts_dir() / "1700000001-empty");
  Teaching stale = stored(earlier);
  stale.remove.actions = {"gone"};
  // The whole folder is copied, strips and received.json included, so that the removal written
  // into its manifest next is the only thing wrong with it.
  fs::copy(drafts_dir() / earlier, drafts_dir() / "1700000002-stale", fs::copy_options::recursive);
  restore("1700000002-stale", stale);

  std::vector<std::string> ids;
  for (const Draft& waiting : drafts(data_dir(), clock)) ids.push_back(waiting.id);
  EXPECT_EQ(ids, (std::vector<std::string>{earlier, later}));

  // Only the staging folders go at start.
  remove_staging(data_dir());
  // The broken drafts and the stray file stay on disk although the listing passes over them. As
  // text, 1700000010 and 1700000020 sort after the two made-up ids, and digits sort before
  // "notes.txt".
  EXPECT_EQ(names_in(drafts_dir()), (std::vector<std::string>{"1700000001-empty", "1700000002-stale", earlier, later, "notes.txt"}));
}

TEST_F(DraftsTest, DiscardingKeepsTheActionsAsSavedActionsAndDeletesTheDraft) {
  const std::string id = received("hop", lesson("hop"));
  fs::remove(archive::file_path(data_dir(), "mochi"));  // rebuilt: the draft must be remembered anew
  ASSERT_EQ(call("discard_draft", {{"id", id}}), kNull);
  EXPECT_EQ(refreshes, 1);
  EXPECT_FALSE(fs::exists(drafts_dir() / id));
  const auto saved = archive::list(data_dir(), "mochi", clock).value();
  EXPECT_TRUE(std::any_of(saved.begin(), saved.end(), [](const auto& item) { return item.name == "hop"; }));

  const std::string other = received("spin", lesson("spin"));
  EXPECT_EQ(call("discard_draft", {{"id", "1700000000-none"}}),
            failure((data_dir() / "drafts" / "1700000000-none" / "teaching.json").string() +
                    "：No such file or directory (os error 2)"));
  // Joined to the drafts folder, this id would name the folder that holds the pets. It gets a text
  // of its own rather than a file error, and the checks below show that a refused discard neither
  // deletes a draft nor refreshes the pages.
  EXPECT_EQ(call("discard_draft", {{"id", "../pets"}}), failure("Invalid draft ID"));
  EXPECT_TRUE(fs::exists(drafts_dir() / other));
  EXPECT_EQ(refreshes, 1);
}

TEST_F(DraftsTest, AcceptingMakesTheDraftPartOfThePetsLayer) {
  const std::uint32_t before = current().revision;
  const std::string id = received("hop", lesson("hop"));
  // Five seconds pass so that the time of acceptance, kNow + 5, can be told apart from the time of
  // receipt, kNow.
  clock.advance(std::chrono::seconds(5));
  const Outcome accepted = call("accept_draft", {{"id", id}});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(*accepted, json::Record({{"version", before + 1}, {"summary", "Learns to hop."}, {"acceptedAt", kNow + 5}}));
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(refreshes_under_lock, 0);

  // Draws the strip again with the values received used by default, three frames at shade 10, so
  // the pet's copy can be compared without the draft's folder, which accepting deletes.
  const std::string bytes = strip_png(3, 10);
  // In the pet's layer the image is named from its bytes and extension instead of the draft's
  // "actions/hop.png", so the name stored in the layer and the file's content are checked
  // together.
  const std::string asset = archive::asset_image(bytes, "png");
  const Layer layer = current().layer;
  EXPECT_EQ(layer.actions.at("hop").image, asset);
  EXPECT_EQ(layer.rules, (std::vector<Rule>{double_click("hop")}));
  EXPECT_EQ(read_file(custom_dir(data_dir(), "mochi") / asset), bytes);
  EXPECT_TRUE(fs::is_directory(custom_dir(data_dir(), "mochi") / "versions"));
  EXPECT_FALSE(fs::exists(drafts_dir() / id));
  EXPECT_TRUE(drafts(data_dir(), clock).empty());

  // Accepted again: the draft is gone.
  EXPECT_EQ(call("accept_draft", {{"id", id}}),
            failure((drafts_dir() / id / "teaching.json").string() + "：No such file or directory (os error 2)"));
}

// A stored draft is checked again as intake checked its package; when a check fails, nothing reaches the
// pet's folder and the draft stays.
TEST_F(DraftsTest, TamperedDraftsAreRefusedBeforeAnythingIsCopied) {
  const fs::path outside = dir / "outside";
  write_file(outside / "secret.png", strip_png(3, 77));
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> tamper;
    // A function of the id rather than a plain text, because some refusals contain the full path
    // of the draft, which isn't known until the loop has taken it in.
    std::function<std::string(const std::string& id)> expected;
  };
  const auto text = [](std::string t) { return [t](const std::string&) { return t; }; };
  const auto on_the_way = [this](std::string below) {
    return [this, below](const std::string& id) {
      return (drafts_dir() / id / below).string() + "：a link or a file stands in the way";
    };
  };
  // Loads the stored manifest, applies the change and writes it back. The strips stay as intake
  // copied them, so the changed field is what accepting has to refuse.
  const auto manifest = [this](std::function<void(Teaching&)> change) {
    return [this, change](const std::string& id) {
      Teaching stored_manifest = stored(id);
      change(stored_manifest);
      restore(id, stored_manifest);
    };
  };
  const std::vector<Case> cases = {
      {"an image naming a file of another pet",
       manifest([](Teaching& m) { m.actions["hop"].image = "../../pets/kiki/spritesheet.png"; }),
       text("Asset paths must be inside the pet package")},
      {"an image naming a file by its full path",
       manifest([this](Teaching& m) { m.actions["hop"].image = (dir / "outside" / "secret.png").string(); }),
       text("Asset paths must be inside the pet package")},
      {"a strip that is a link out",
       [&](const std::string& id) {
         fs::remove(drafts_dir() / id / "actions" / "hop.png");
         fs::create_symlink(outside / "secret.png", drafts_dir() / id / "actions" / "hop.png");
       },
       on_the_way("actions/hop.png")},
      {"a folder of strips that is a link out",
       [&](const std::string& id) {
         fs::remove_all(drafts_dir() / id / "actions");
         fs::create_directory_symlink(outside, drafts_dir() / id / "actions");
         Teaching m = stored(id);
         // The manifest now reaches the outside strip through the linked folder, by a path that
         // passes as text. The expected message names the strip below the link, not the link
         // itself.
         m.actions["hop"].image = "actions/secret.png";
         restore(id, m);
       },
       on_the_way("actions/secret.png")},
      {"a strip of another length",
       [this](const std::string& id) { write_file(drafts_dir() / id / "actions" / "hop.png", strip_png(4, 10)); },
       text("3 帧的动作图应为 576 × 208，实际为 768 × 208")},
      {"a strip that is no picture",
       [this](const std::string& id) { write_file(drafts_dir() / id / "actions" / "hop.png", "GIF89a"); },
       text("The action image must be PNG or WebP")},
      {"a strip over 4 MiB",
       [this](const std::string& id) {
         write_file(drafts_dir() / id / "actions" / "hop.png", std::string(4 * 1024 * 1024 + 1, 'x'));
       },
       text("The file is over the size limit")},
      {"an action against the contract", manifest([](Teaching& m) { m.actions["hop"].durations = {10, 10, 10}; }),
       text("动作 hop 每帧时长应在 40–2000 毫秒")},
      {"an unknown pet", manifest([](Teaching& m) { m.pet_id = "ghost"; }), text("No such file or directory (os error 2)")},
      {"a pet id climbing out", manifest([](Teaching& m) { m.pet_id = "../pets/kiki"; }), text("Invalid pet ID")},
      {"a removal that no longer fits", manifest([](Teaching& m) { m.remove.actions = {"gone"}; }),
       text("The action to remove doesn't exist: gone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest is the same for every case, so the new second is what gives each draft a
    // different id.
    clock.advance(std::chrono::seconds(1));
    const std::string id = received("hop", lesson("hop"));
    c.tamper(id);
    const auto pet_before = listing(pet_folder());  // the draft's actions are remembered at intake
    const Outcome outcome = call("accept_draft", {{"id", id}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.expected(id));
    EXPECT_EQ(listing(pet_folder()), pet_before);
    EXPECT_TRUE(fs::exists(drafts_dir() / id / "teaching.json"));
    // A refused accept keeps the draft, as just checked, so the loop has to clear it away itself
    // before the next case.
    fs::remove_all(drafts_dir() / id);
  }
  EXPECT_EQ(refreshes, 0);
  EXPECT_TRUE(current().layer.actions.empty());
}

// An edit package is drawn from the revision it names: once the layer has moved on, its draft is refused.
TEST_F(DraftsTest, AnEditDraftOfAnOlderRevisionIsRefused) {
  ASSERT_TRUE(call("accept_draft", {{"id", received("hop", lesson("hop"))}}));
  Teaching edit = lesson("hop");
  // The double-click rule is already in the layer from the first accept. The edit only replaces
  // the action's strip and label, so it brings no rules of its own.
  edit.rules.clear();
  edit.replace_actions = {"hop"};
  edit.base_version = current().revision;
  edit.summary = "Hop higher.";
  clock.advance(std::chrono::seconds(1));
  // At this point the revision named by the edit is still the current one, so intake lets it
  // through. Accepting "spin" afterwards moves the layer on, and the same check then fails at the
  // edit's own accept.
  const std::string id = received("edit", edit, 50);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(call("accept_draft", {{"id", received("spin", lesson("spin"))}}));

  const auto before = listing(pet_folder());
  EXPECT_EQ(call("accept_draft", {{"id", id}}),
            failure("The reference action version has changed. Copy a fresh edit instruction and try again."));
  EXPECT_EQ(listing(pet_folder()), before);
  EXPECT_TRUE(fs::exists(drafts_dir() / id));
}

// Two accepts of one pet from two threads: either both are kept, or (two edits of one revision) one is
// refused; never is one saved over the other.
TEST_F(DraftsTest, TwoAcceptsOfOnePetAtOnceNeverLoseOne) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    clock.advance(std::chrono::seconds(1));
    // Fresh names in each round, a0-one and a0-two, then a1-one and a1-two, keep the drafts from
    // clashing with actions accepted in earlier rounds. The action a0-one is used again by the
    // edits below.
    const std::string name = "a" + std::to_string(round);
    const std::string first_id = received(name + "-one", lesson(name + "-one"));
    const std::string second_id = received(name + "-two", lesson(name + "-two"), 40);
    const std::uint32_t before = current().revision;
    std::latch start(2);
    Result<Version> one = fail("not run");
    Result<Version> two = fail("not run");
    {
      testing::Thread first([&] { start.arrive_and_wait(); one = accept_draft(data_dir(), first_id, clock); });
      testing::Thread second([&] { start.arrive_and_wait(); two = accept_draft(data_dir(), second_id, clock); });
      first.join();
      second.join();
    }
    ASSERT_TRUE(one) << one.error();
    ASSERT_TRUE(two) << two.error();
    const archive::Current now = current();
    EXPECT_TRUE(now.layer.actions.contains(name + "-one"));
    EXPECT_TRUE(now.layer.actions.contains(name + "-two"));
    // Each accept has to make a revision of its own. Had both read the same layer and saved over
    // each other, the number would have risen by one and one of the two actions would be missing.
    EXPECT_EQ(now.revision, before + 2);
  }

  // Two edits of the same learned action from the same revision: the second finds the layer moved on.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    clock.advance(std::chrono::seconds(1));
    Teaching edit = lesson("a0-one");
    edit.rules.clear();
    edit.replace_actions = {"a0-one"};
    // Read again in each round, because the edit that won the previous round has already moved the
    // revision on.
    edit.base_version = current().revision;
    edit.actions["a0-one"].label = "first";
    const std::string first_id = received("edit-one", edit, static_cast<std::uint8_t>(100 + round));
    // The two manifests differ in this label, which gives them different ids although they are
    // taken in during the same second. It also tells later whose edit reached the layer.
    edit.actions["a0-one"].label = "second";
    const std::string second_id = received("edit-two", edit, static_cast<std::uint8_t>(150 + round));
    std::latch start(2);
    Result<Version> one = fail("not run");
    Result<Version> two = fail("not run");
    {
      testing::Thread first([&] { start.arrive_and_wait(); one = accept_draft(data_dir(), first_id, clock); });
      testing::Thread second([&] { start.arrive_and_wait(); two = accept_draft(data_dir(), second_id, clock); });
      first.join();
      second.join();
    }
    ASSERT_NE(one.has_value(), two.has_value());
    EXPECT_EQ((one ? two : one).error(),
              "The reference action version has changed. Copy a fresh edit instruction and try again.");
    // The layer has to carry the label of the accept that reported success, so a refused edit that
    // was saved all the same would show here.
    EXPECT_EQ(current().layer.actions.at("a0-one").label, one ? "first" : "second");
  }
}

TEST_F(DraftsTest, TheInboxTakesATeachingPackageInAsADraft) {
  const fs::path package = write_package("hop", lesson("hop"));
  fs::create_directories(data_dir() / "inbox");
  fs::rename(package, data_dir() / "inbox" / "lesson");
  const auto outcomes = inbox::scan(data_dir(), clock, std::vector{delivery()});
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0]) << outcomes[0].error();
  const std::vector<Draft> waiting = drafts(data_dir(), clock);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(*outcomes[0], (inbox::Arrival{.kind = "teaching",
                                          .fields = {{"petId", "mochi"},
                                                     {"draftId", waiting[0].id},
                                                     {"summary", "Learns to hop."}}}));
  // The record is named after the package's folder in the inbox, "lesson", and holds the arrival's
  // fields with its kind beside them.
  EXPECT_EQ(json::read_text<json::Value>(read_file(data_dir() / "inbox" / ".done-lesson.json")).value(),
            json::Value({{"kind", "teaching"}, {"petId", "mochi"}, {"draftId", waiting[0].id}, {"summary", "Learns to hop."}}));
  EXPECT_FALSE(fs::exists(data_dir() / "inbox" / "lesson"));
}

// A manifest that is a link to a file in the package is read as that file, by intake and through the
// inbox, as a linked strip is; the draft's id comes from the bytes it leads to.
TEST_F(DraftsTest, AManifestLinkedToAFileInThePackageIsTakenIn) {
  const auto linked = [this](const std::string& folder, const Teaching& manifest) {
    const fs::path package = write_package(folder, manifest);
    fs::create_directories(package / "meta");
    fs::rename(package / "teaching.json", package / "meta" / "lesson.json");
    // The target is relative to the package, so the link still works after the whole folder has
    // been moved into the inbox further down.
    fs::create_symlink("meta/lesson.json", package / "teaching.json");
    return package;
  };
  const fs::path package = linked("hop", lesson("hop"));
  auto draft = intake(data_dir(), package, clock);
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->id, "1700000000-" + digest::sha256_hex(read_file(package / "meta" / "lesson.json")).substr(0, 8));
  EXPECT_EQ(draft->added_actions, (std::vector<std::string>{"hop"}));
  // The draft must hold a plain file. A copied link would point at meta/lesson.json, which isn't
  // part of the draft's folder.
  EXPECT_FALSE(fs::is_symlink(drafts_dir() / draft->id / "teaching.json"));

  fs::create_directories(data_dir() / "inbox");
  fs::rename(linked("spin", lesson("spin")), data_dir() / "inbox" / "lesson");
  const auto outcomes = inbox::scan(data_dir(), clock, std::vector{delivery()});
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0]) << outcomes[0].error();
  EXPECT_EQ(outcomes[0]->fields["summary"], "Learns to spin.");
  EXPECT_EQ(drafts(data_dir(), clock).size(), 2u);
}

TEST_F(DraftsTest, RemovingAPetDiscardsItsDraftsOnly) {
  const std::string hop = received("hop", lesson("hop"));
  const std::string spin = received("spin", lesson("spin"), 20);
  Teaching stale = stored(spin);
  stale.remove.actions = {"gone"};  // no longer merges: not listed, but the pet's all the same
  restore(spin, stale);
  // This draft teaches the same action name but belongs to the other pet. It shows that drafts are
  // picked by the pet they name, not by the action they teach.
  const std::string kiki = received("kiki", lesson("hop", "kiki"), 30);
  // The removal as the program makes it, with the drafts' hook it is given.
  const library::pet_commands::Hooks hooks{
      .refresh = {},
      .discard_drafts = [this](const fs::path& data, const std::string& pet) { discard_pet_drafts(data, pet, clock); }};
  ASSERT_TRUE(library::pet_commands::remove_pet(*state, hooks, "mochi"));
  EXPECT_FALSE(fs::exists(pet_folder()));
  // The stale "spin" draft has to be gone too, though drafts() wouldn't list it, so discarding a
  // pet's drafts can't rely on that listing.
  EXPECT_EQ(names_in(drafts_dir()), std::vector<std::string>{kiki});
}

}  // namespace
}  // namespace quimbly::teaching
