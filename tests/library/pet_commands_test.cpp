// The pet commands through the real dispatcher, on the in-process desktop, over a real library and a
// real settings file.
#include "library/pet_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/json_files.h"
#include "core/commands.h"
#include "core/state.h"
#include "library/outfits.h"
#include "library/package_fixtures.h"
#include "library/thumbnails.h"
#include "pet_menu/pet_menu.h"
#include "platform/sim/services.h"
#include "testing/page_call.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::library {
namespace {

namespace fs = std::filesystem;
using Outcome = Result<json::Record>;
using testing::failure;
using testing::read_file;
using testing::sheet_png;
using testing::strip_png;
using testing::write_file;

// The outcome of a command that succeeds with nothing to report: a value holding JSON null, which
// is different from a failure.
const Outcome kNull = json::Record(nullptr);

// Wires the pet commands to a simulated desktop and a State that lives in a temporary folder. A
// test sends a command with call(), then reads the result from four places: the answer, the
// settings in memory and on disk, the files in the pet's folder, and the events sent to the pet
// window. The two hooks only record that they were called.
class PetCommandsTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    fs::create_directories(data_dir() / "pets");
    // The test keeps its own pointer to the state that the app manages, so settings() sees what a
    // command has just changed.
    state = std::make_shared<State>(data_dir(), Settings{});
    app.manage(state);
    commands::Table table;
    pet_commands::Hooks hooks;
    // Only counts, and reports success: no window is really hidden or shown by a refresh here, so
    // tests check the count and the settings instead.
    hooks.refresh = [this](State&) -> Status {
      ++refreshes;
      return ok();
    };
    hooks.discard_drafts = [this](const fs::path&, const std::string& pet_id) { discarded.push_back(pet_id); };
    // The hooks are moved into the rows, so both have to be set before this. A failed ASSERT in
    // SetUp keeps the test body from running.
    ASSERT_TRUE(pet_commands::add_rows(table, std::move(hooks)));
    commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
    // This label is the one to_pet() filters on, and the window whose menu the last test opens.
    // The commands themselves are called as the window "quimbly".
    platform::WindowConfig pet;
    pet.label = "pet";
    pet.url = "pet.html";
    pet.size = {192, 208};
    ASSERT_TRUE(desktop.shell.create_window(pet));
  }

  // Sends one command as the page of the "quimbly" window would. The keys of args are the
  // command's parameter names, and the answer is either its value or its error, so tests compare
  // it with kNull, a Record or failure().
  Outcome call(std::string command, json::Value args) {
    return testing::page_call(desktop.shell, "quimbly", std::move(command), std::move(args));
  }

  fs::path data_dir() const { return dir / "data"; }
  fs::path pet_folder(std::string_view id) const { return data_dir() / "pets" / std::string(id); }
  Settings settings() const { return get_settings(*state).value(); }
  // Parses the file afresh at each call, while settings() asks the running state. Checking this
  // one shows that a change was saved and not only made in memory.
  Settings settings_on_disk() const { return Settings::from_text(read_file(data_dir() / "settings.json")).value(); }

  // A pet named `name` with the outfit "rain" (its sheet, sleep strip and a "dance" activity drawn
  // for it) and the outfit "snow" (with a variant of "dance").
  void add_pet(const std::string& id, const std::string& name) {
    Pet pet;
    pet.id = id;
    pet.displayName = name;
    pet.spriteVersionNumber = 2;
    pet.spritesheetPath = "spritesheet.png";
    // The base pet is written by hand, but the outfits below go through install_outfit, which
    // needs the pet's folder and pet.json to be there already.
    fs::create_directories(pet_folder(id));
    write_file(pet_folder(id) / "spritesheet.png", sheet_png());
    ASSERT_TRUE(json_files::write_json(pet_folder(id) / "pet.json", pet));
    // The order matters: rain comes first and brings "dance" with it, so that snow, which names
    // the same activity id, adds a variant to it.
    for (const std::string outfit : {"rain", "snow"}) {
      // Pet id and outfit id together name the folder, "mochirain" for example, so a second pet in
      // the same test gets inbox folders of its own.
      const fs::path folder = dir / "inbox" / (id + outfit);
      fs::create_directories(folder / "outfits");
      fs::create_directories(folder / "activities");
      // The two strips need different paths, because both end up in the same pet folder and the
      // tests look for each of them separately.
      const std::string strip = outfit == "rain" ? "activities/dance.png" : "activities/dance.snow.png";
      // The extra pair of braces around the activity makes "activities" an array with one object
      // in it.
      json::Value manifest = {
          {"petId", id},
          {"outfit", {{"id", outfit}, {"displayName", "Outfit " + outfit}, {"spritesheetPath", "outfits/" + outfit + ".png"},
                      {"sleepStrip", "outfits/" + outfit + "-sleep.png"}}},
          {"activities", {{{"id", "dance"}, {"displayName", "Dance"}, {"outfitId", outfit}, {"spritesheetPath", strip},
                           {"frameCount", 8}, {"fps", 8}}}}};
      write_file(folder / "outfit.json", json::compact(manifest));
      write_file(folder / "outfits" / (outfit + ".png"), sheet_png());
      write_file(folder / "outfits" / (outfit + "-sleep.png"), strip_png(16));
      // Drawn with 8 to agree with the frameCount of 8 in the manifest.
      write_file(folder / strip, strip_png(8));
      auto installed = install_outfit(data_dir(), folder);
      // A failed ASSERT leaves add_pet only. The test that called it is marked as failed but still
      // runs on, so later failures may merely follow from this one.
      ASSERT_TRUE(installed) << installed.error();
    }
  }

  // Every file under the folder, with its content.
  std::map<std::string, std::string> files_of(const fs::path& folder) {
    // Keyed by relative path and sorted, so two snapshots compare equal whatever order the file
    // system lists entries in. An added, removed or altered file makes them differ. The iterator
    // does not descend into linked folders.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
    }
    return out;
  }

  // The events pile up over a test, so callers compare the size with an earlier one or look at the
  // last element.
  std::vector<platform::sim::Emitted> to_pet() const {
    std::vector<platform::sim::Emitted> out;
    for (auto& emitted : desktop.events.all()) {
      if (emitted.target == "pet") out.push_back(emitted);
    }
    return out;
  }

  // The order of these members matters: desktop is built from paths under dir, and app from the
  // desktop's services and the clock, so each has to be declared after what it uses.
  testing::TempDir dir;
  quimbly::testing::SimDesktop desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, std::nullopt}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 2};
  std::shared_ptr<State> state;
  int refreshes = 0;
  std::vector<std::string> discarded;
};

TEST_F(PetCommandsTest, AnInstalledOutfitIsListedPreviewedAndDeleted) {
  add_pet("mochi", "Mochi");
  const auto listed = list(data_dir()).value();
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].wardrobe);
  EXPECT_EQ(listed[0].wardrobe->outfits.size(), 2u);

  EXPECT_EQ(call("preview_activity", {{"petId", "mochi"}, {"activityId", "dance"}}), kNull);
  // Nothing has made mochi active before this, so the preview itself chose the pet and showed it.
  EXPECT_EQ(settings().activeId, "mochi");
  EXPECT_TRUE(settings().visible);
  ASSERT_EQ(to_pet().size(), 1u);
  EXPECT_EQ(to_pet()[0].event, "preview-activity");
  EXPECT_EQ(to_pet()[0].payload, (json::Record{{"petId", "mochi"}, {"activityId", "dance"}}));
  EXPECT_EQ(call("preview_activity", {{"petId", "mochi"}, {"activityId", "jump"}}), failure("Unknown pet activity: jump"));

  // The preference names rain both as the outfit and in its Monday rule, so it has to outlive the
  // deletion of snow and go with that of rain.
  ASSERT_TRUE(state->update_settings([](Settings& s) {
    s.petWardrobePreferences["mochi"] = {"rain", std::vector<wardrobe::OutfitScheduleRule>{{"rain", {std::nullopt, std::vector<std::string>{"mon"}, std::nullopt}, std::nullopt}}};
  }));
  // Kept for comparison: after the deletion, pet.prev.json has to hold the record as it was just
  // before.
  const Pet before = read_pet(data_dir(), "mochi").value();
  // Snow first: rain's dance keeps its own strip and loses its only variant.
  EXPECT_EQ(call("delete_pet_outfit", {{"petId", "mochi"}, {"outfitId", "snow"}}), json::Record("Outfit snow"));
  Pet pet = read_pet(data_dir(), "mochi").value();
  // The list of variants becomes absent, not empty, once its last entry is gone.
  EXPECT_EQ(pet.activities->at(0).outfitVariants, std::nullopt);
  EXPECT_FALSE(fs::exists(pet_folder("mochi") / "activities/dance.snow.png"));
  EXPECT_TRUE(fs::exists(pet_folder("mochi") / "activities/dance.png"));
  EXPECT_FALSE(fs::exists(pet_folder("mochi") / "outfits/snow.png"));
  EXPECT_FALSE(fs::exists(pet_folder("mochi") / "outfits/snow-sleep.png"));
  EXPECT_FALSE(fs::exists(outfit_thumbnail_path(pet_folder("mochi"), "outfits/snow.png")));
  EXPECT_EQ(json::read_text<Pet>(read_file(pet_folder("mochi") / "pet.prev.json")).value(), before);
  EXPECT_TRUE(settings_on_disk().petWardrobePreferences.contains("mochi"));

  // Then the only outfit left: the wardrobe, its activities, the outfits folder and the preference go.
  EXPECT_EQ(call("delete_pet_outfit", {{"petId", "mochi"}, {"outfitId", "rain"}}), json::Record("Outfit rain"));
  pet = read_pet(data_dir(), "mochi").value();
  // parse refuses a wardrobe with no outfits and an activity whose outfit is unknown, so the last
  // deletion has to drop both fields and not leave empty or dangling ones.
  EXPECT_FALSE(pet.wardrobe.has_value());
  EXPECT_FALSE(pet.activities.has_value());
  EXPECT_FALSE(fs::exists(pet_folder("mochi") / "outfits"));
  EXPECT_TRUE(pet.revision.starts_with("outfit-"));
  EXPECT_TRUE(settings_on_disk().petWardrobePreferences.empty());

  // Two different refusals: rain is a proper id that no longer exists, while "auto" can never be
  // an outfit's id, since preferences use that word for having no preference.
  EXPECT_EQ(call("delete_pet_outfit", {{"petId", "mochi"}, {"outfitId", "rain"}}), failure("Unknown outfit: rain"));
  EXPECT_EQ(call("delete_pet_outfit", {{"petId", "mochi"}, {"outfitId", "auto"}}),
            failure("Pet wardrobe outfit id is invalid: auto"));
}

// A command that names a pet or an outfit reaches only that pet's own folder, whatever the names.
TEST_F(PetCommandsTest, HostileIdsAndOutfitNamesReachNoOtherPetsFiles) {
  // Both pets carry outfits with the same ids and file names, so a command that strayed into the
  // other folder would find real files there to delete.
  add_pet("mochi", "Mochi");
  add_pet("other", "Other");
  const std::string long_name(5000, 'a');
  // The length is given because the text contains a NUL: 4 letters, the NUL and 8 more characters
  // make 13. Without it the string would end at "rain", which is a real outfit.
  const std::string with_nul("rain\0../other", 13);
  const std::map<std::string, std::string> others = files_of(pet_folder("other"));
  const std::map<std::string, std::string> mine = files_of(pet_folder("mochi"));
  const std::string bad_pet = "Invalid pet ID";
  struct Case {
    std::string pet;
    std::string outfit;
    std::string error;
  };
  // Each row has one bad name beside a good one, either the installed outfit rain or the installed
  // pet mochi, so the error can only come from the bad one. Absolute names matter as well as "..":
  // joining a path with an absolute one in std::filesystem drops the left side.
  const std::vector<Case> cases{
      {"../other", "rain", bad_pet},
      {"/abs", "rain", bad_pet},
      {(pet_folder("other")).string(), "rain", bad_pet},
      {"mochi/../other", "rain", bad_pet},
      {"..", "rain", bad_pet},
      {"", "rain", bad_pet},
      {with_nul, "rain", bad_pet},
      {long_name, "rain", bad_pet},
      {"mochi", "../other/outfits/rain", "Pet wardrobe outfit id is invalid: ../other/outfits/rain"},
      {"mochi", "/abs", "Pet wardrobe outfit id is invalid: /abs"},
      {"mochi", "a/b", "Pet wardrobe outfit id is invalid: a/b"},
      {"mochi", "..", "Pet wardrobe outfit id is invalid: .."},
      {"mochi", "", "Pet wardrobe outfit id is invalid: "},
      {"mochi", with_nul, "Pet wardrobe outfit id is invalid: " + with_nul},
      {"mochi", long_name, "Pet wardrobe outfit id is invalid: " + long_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pet.substr(0, 40) + " / " + c.outfit.substr(0, 40));
    EXPECT_EQ(call("delete_pet_outfit", {{"petId", c.pet}, {"outfitId", c.outfit}}), failure(c.error));
    // remove_pet takes the pet id alone, so it is tried only where that id is the bad part. In the
    // other rows the id is mochi, which would really be removed.
    if (c.error == bad_pet) {
      EXPECT_EQ(call("remove_pet", {{"id", c.pet}}), failure(bad_pet));
    }
  }
  // The refusals must come before any write, so the files of the pet that was named stay as they
  // were too.
  EXPECT_EQ(files_of(pet_folder("other")), others);
  EXPECT_EQ(files_of(pet_folder("mochi")), mine);

  // A folder of a pet made a link to another pet's folder is no pet of its own.
  fs::create_directory_symlink(pet_folder("other"), pet_folder("twin"));
  // "twin" is a well-formed id and its folder leads to a readable pet with an outfit rain, so it
  // is the link alone that gets it refused, with the same message as a malformed id.
  EXPECT_EQ(call("delete_pet_outfit", {{"petId", "twin"}, {"outfitId", "rain"}}), failure(bad_pet));
  EXPECT_EQ(call("remove_pet", {{"id", "twin"}}), failure(bad_pet));

  // A link planted in mochi's folder where its outfits were: the outfit comes off mochi's record, but
  // nothing is removed through the link.
  fs::remove_all(pet_folder("mochi") / "outfits");
  // A link cannot be created where a name is taken, so the real folder goes first. From here on
  // mochi's outfits/rain.png leads to the other pet's file of that name.
  fs::create_directory_symlink(pet_folder("other") / "outfits", pet_folder("mochi") / "outfits");
  fs::remove_all(pet_folder("mochi") / "activities");
  fs::create_directory_symlink(pet_folder("other") / "activities", pet_folder("mochi") / "activities");
  EXPECT_EQ(call("delete_pet_outfit", {{"petId", "mochi"}, {"outfitId", "rain"}}), json::Record("Outfit rain"));
  // Removing the whole folder has to take away the links as links. Following them would empty the
  // other pet's folders, which the last comparison would show.
  EXPECT_EQ(call("remove_pet", {{"id", "mochi"}}), kNull);
  EXPECT_FALSE(fs::exists(pet_folder("mochi")));
  EXPECT_EQ(files_of(pet_folder("other")), others);
}

TEST_F(PetCommandsTest, RemovingPetsMovesTheActivePetOnAndClearsTheirPreferences) {
  add_pet("a", "Alpha");
  add_pet("b", "Beta");
  add_pet("c", "Gamma");
  ASSERT_TRUE(state->update_settings([](Settings& s) {
    s.activeId = "b";
    s.visible = true;
    // Every pet gets an entry in all four maps, and even an empty value counts as one, so the
    // checks below can tell a cleared entry from one that never existed.
    for (std::string id : {"a", "b", "c"}) {
      s.behaviors[id] = json::Value::object();
      s.petHorizontalFlip[id] = true;
      s.petActivityPreferences[id] = {};
      s.petWardrobePreferences[id] = {"rain", std::nullopt};
    }
  }));
  // Not the active pet: the active one stays, the removed one's entries go.
  EXPECT_EQ(call("remove_pet", {{"id", "c"}}), kNull);
  Settings s = settings_on_disk();
  EXPECT_EQ(s.activeId, "b");
  EXPECT_FALSE(s.behaviors.contains("c"));
  EXPECT_FALSE(s.petHorizontalFlip.contains("c") || s.petActivityPreferences.contains("c") ||
               s.petWardrobePreferences.contains("c"));
  // The entries of a pet that stays are left alone.
  EXPECT_TRUE(s.petHorizontalFlip.contains("a"));
  // The active pet: the first of the list follows, still shown.
  EXPECT_EQ(call("remove_pet", {{"id", "b"}}), kNull);
  EXPECT_EQ(settings().activeId, "a");
  EXPECT_TRUE(settings().visible);
  // The last pet: nothing active, nothing shown.
  EXPECT_EQ(call("remove_pet", {{"id", "a"}}), kNull);
  // No active pet and not visible go together: the last removal has to reset both.
  EXPECT_EQ(settings().activeId, std::nullopt);
  EXPECT_FALSE(settings().visible);
  // One refresh for each of the three removals so far, and none for a change made directly through
  // update_settings.
  EXPECT_EQ(refreshes, 3);
  // Drafts are discarded first, even for a pet that is not there.
  EXPECT_EQ(call("remove_pet", {{"id", "ghost"}}), failure("No such file or directory (os error 2)"));
  EXPECT_EQ(discarded, (std::vector<std::string>{"c", "b", "a", "ghost"}));
}

TEST_F(PetCommandsTest, RenameTrimsAndCountsCharacters) {
  add_pet("mochi", "Mochi");
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "猫";
  struct Case {
    std::string name;
    Outcome outcome;
    std::string stored;
  };
  const std::string bad = "A name needs 1 to 40 characters";
  for (const Case& c : std::vector<Case>{{forty, kNull, forty},
                                         {forty + "猫", failure(bad), forty},
                                         {"  Momo \u3000", kNull, "Momo"},
                                         {"   ", failure(bad), "Momo"},
                                         {"", failure(bad), "Momo"}}) {
    EXPECT_EQ(call("rename_pet", {{"id", "mochi"}, {"name", c.name}}), c.outcome) << c.name;
    EXPECT_EQ(read_pet(data_dir(), "mochi")->displayName, c.stored);
  }
  // A rename puts no mark of its own in the revision, unlike the deletion of an outfit, which
  // leaves one starting with "outfit-".
  EXPECT_FALSE(read_pet(data_dir(), "mochi")->revision.contains("rename"));
}

TEST_F(PetCommandsTest, PlayActionSendsWellFormedNamesToThePetWindowOnly) {
  const std::string bad = "Unknown action";
  struct Case {
    std::string action;
    bool sent;
  };
  // No pet is added in this test, so a name is judged by its form alone and not looked up among a
  // pet's activities. Small letters, digits and hyphens pass, up to 40 characters, and so does the
  // empty name. Capitals, underscores, dots and slashes do not.
  for (const Case& c : std::vector<Case>{{"running-left", true},
                                         {"learned-2-step", true},
                                         {"", true},
                                         {std::string(40, 'a'), true},
                                         {std::string(41, 'a'), false},
                                         {"Waving", false},
                                         {"wave_1", false},
                                         {"../x", false}}) {
    const std::size_t before = to_pet().size();
    EXPECT_EQ(call("play_action", {{"action", c.action}}), c.sent ? kNull : failure(bad)) << c.action;
    // A refused name must add no event at all, so the count is checked in both cases.
    ASSERT_EQ(to_pet().size(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(to_pet().back().payload, json::Record(c.action));
    }
  }
  EXPECT_EQ(refreshes, 0);
}

TEST_F(PetCommandsTest, PreferencesAreStoredInTheirOneShape) {
  add_pet("mochi", "Mochi");
  // Flip: only true is stored, false rewrites the file without an entry.
  EXPECT_EQ(call("set_pet_flip", {{"petId", "mochi"}, {"flipped", false}}), kNull);
  EXPECT_TRUE(fs::exists(data_dir() / "settings.json"));
  EXPECT_TRUE(settings_on_disk().petHorizontalFlip.empty());
  EXPECT_EQ(call("set_pet_flip", {{"petId", "mochi"}, {"flipped", true}}), kNull);
  EXPECT_EQ(settings_on_disk().petHorizontalFlip, (std::map<std::string, bool>{{"mochi", true}}));
  EXPECT_EQ(call("set_pet_flip", {{"petId", "mochi"}, {"flipped", false}}), kNull);
  // Switching the flip off removes the entry and does not store false, so a missing entry is the
  // one way to say "not flipped".
  EXPECT_TRUE(settings().petHorizontalFlip.empty());

  // Activities: repeats dropped, the empty list kept, null removes.
  EXPECT_EQ(call("set_pet_activity_pref", {{"petId", "mochi"}, {"enabled", {"dance", "dance"}}}), kNull);
  EXPECT_EQ(settings().petActivityPreferences.at("mochi"), std::vector<std::string>{"dance"});
  EXPECT_EQ(call("set_pet_activity_pref", {{"petId", "mochi"}, {"enabled", json::Value::array()}}), kNull);
  // An empty list is stored as an entry of its own. Code that reads these preferences has to tell
  // it from a missing entry, which is what null leaves behind.
  EXPECT_EQ(settings_on_disk().petActivityPreferences.at("mochi"), std::vector<std::string>{});
  EXPECT_EQ(call("set_pet_activity_pref", {{"petId", "mochi"}, {"enabled", {"jump"}}}), failure("Unknown pet activity: jump"));
  EXPECT_EQ(call("set_pet_activity_pref", {{"petId", "mochi"}, {"enabled", nullptr}}), kNull);
  EXPECT_FALSE(settings().petActivityPreferences.contains("mochi"));

  // Wardrobe: "auto" alone is no preference; "default" is kept trimmed; 33 rules leave things alone.
  EXPECT_EQ(call("set_pet_wardrobe_pref", {{"petId", "mochi"}, {"preference", {{"outfit", " default "}}}}), kNull);
  // "default" is accepted although add_pet installs no outfit with that id.
  EXPECT_EQ(settings().petWardrobePreferences.at("mochi").outfit, "default");
  json::Value rules = json::Value::array();
  // Each rule is valid by itself, with an installed outfit and a known day, so only the number,
  // one above the limit of 32, can be the reason for the refusal.
  for (int i = 0; i < 33; ++i) rules.push_back({{"outfit", "rain"}, {"when", {{"days", {"mon"}}}}});
  EXPECT_EQ(call("set_pet_wardrobe_pref", {{"petId", "mochi"}, {"preference", {{"schedule", rules}}}}),
            failure("Outfit schedule must have at most 32 rules"));
  EXPECT_EQ(settings_on_disk().petWardrobePreferences.at("mochi").outfit, "default");
  EXPECT_EQ(call("set_pet_wardrobe_pref", {{"petId", "mochi"}, {"preference", {{"outfit", "coat"}}}}),
            failure("Unknown wardrobe outfit: coat"));
  EXPECT_EQ(call("set_pet_wardrobe_pref", {{"petId", "mochi"}, {"preference", {{"outfit", "auto"}}}}), kNull);
  // The stored "default" is removed and not replaced by "auto".
  EXPECT_FALSE(settings_on_disk().petWardrobePreferences.contains("mochi"));
  EXPECT_EQ(call("set_pet_flip", {{"petId", "ghost"}, {"flipped", true}}), failure("No such file or directory (os error 2)"));
}

TEST_F(PetCommandsTest, PreviewsShowThePetFirstAndWriteTheSettingsOnlyWhenNeeded) {
  add_pet("mochi", "Mochi");
  add_pet("other", "Other");
  ASSERT_TRUE(state->update_settings([](Settings& s) { s.activeId = "other"; }));
  // Hidden: shown, the active pet left alone, the preview passed on unchanged.
  const json::Value preview = {{"petId", "mochi"}, {"draftId", "d1"}, {"steps", {1, "two", nullptr}}};
  EXPECT_EQ(call("preview_on_desktop", {{"preview", preview}}), kNull);
  // Unlike preview_activity, which makes its pet the active one, this command names mochi and
  // still leaves "other" active.
  EXPECT_EQ(settings().activeId, "other");
  EXPECT_TRUE(settings().visible);
  ASSERT_EQ(to_pet().back().event, "preview-steps");
  // The steps mix a number, a string and null, and all arrive as sent: the command does not judge
  // their content.
  EXPECT_EQ(to_pet().back().payload, json::Record(preview));

  // Already active and shown: the file is not written again, but the pet hears of it after a refresh.
  EXPECT_EQ(call("preview_activity", {{"petId", "mochi"}, {"activityId", "dance"}}), kNull);
  // The call before this has made mochi active and shown. With the file deleted, any write by the
  // next call would bring it back, which comparing contents could not reveal.
  fs::remove(data_dir() / "settings.json");
  const int refreshed = refreshes;
  EXPECT_EQ(call("preview_activity", {{"petId", "mochi"}, {"activityId", "dance"}}), kNull);
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json"));
  EXPECT_EQ(refreshes, refreshed + 1);
  EXPECT_EQ(to_pet().back().event, "preview-activity");
}

// The pet menu's "Hide the pet", chosen in the pet's menu: the settings keep the pet hidden (on disk too,
// so it stays hidden at the next start) and the refresh hides its window.
TEST_F(PetCommandsTest, HidingThePetFromItsMenuIsKeptInTheSettings) {
  add_pet("mochi", "Mochi");
  ASSERT_TRUE(state->update_settings([](Settings& s) { s.activeId = "mochi"; }));
  const int refreshed = refreshes;
  pet_menu::Menu menu;
  ASSERT_TRUE(menu.add(pet_commands::pet_menu_entries()));
  pet_menu::install(desktop.shell, std::move(menu));
  // The menu was given the pet commands' entries alone, so the whole list can be compared.
  EXPECT_EQ(*desktop.shell.user_opens_menu("pet"), (std::vector<platform::MenuEntry>{{"Hide the pet", "hide_pet"}}));
  ASSERT_TRUE(desktop.shell.user_chooses("pet", "hide_pet"));
  EXPECT_FALSE(settings().visible);
  EXPECT_FALSE(settings_on_disk().visible);
  // Hiding keeps the active pet, which is why show_pet below can bring it back without being told
  // an id.
  EXPECT_EQ(settings().activeId, "mochi");
  EXPECT_EQ(refreshes, refreshed + 1);

  // The Quimbly window's "Show the pet" undoes it, on disk too.
  EXPECT_EQ(call("show_pet", json::Value::object()), kNull);
  EXPECT_TRUE(settings().visible);
  EXPECT_TRUE(settings_on_disk().visible);
  // Counted from before the hiding: one refresh for hide_pet and one for show_pet.
  EXPECT_EQ(refreshes, refreshed + 2);
}

}  // namespace
}  // namespace quimbly::library
