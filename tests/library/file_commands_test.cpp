// The pet file commands through the real dispatcher, on the in-process desktop, over a real library.
#include "library/file_commands.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <future>

#include "base/clock.h"
#include "base/digest.h"
#include "base/files.h"
#include "base/image.h"
#include "core/commands.h"
#include "core/state.h"
#include "library/package_fixtures.h"
#include "library/pets.h"
#include "library/store.h"
#include "library/thumbnails.h"
#include "platform/sim/services.h"
#include "testing/fifo.h"
#include "testing/page_call.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::library {
namespace {

namespace fs = std::filesystem;
using Outcome = Result<json::Record>;
using testing::failure;
using testing::write_file;

// The picture a data URL carries, after checking its prefix.
image::Picture picture_of(const Outcome& outcome, std::string_view media_type) {
  // The checks here are EXPECT, since ASSERT needs a function returning void. A failed command is
  // recorded, then an empty Picture comes back, so the caller's size checks fail as well instead
  // of reading a missing value.
  EXPECT_TRUE(outcome) << outcome.error();
  if (!outcome || !outcome->is_string()) return {};
  std::string url = outcome->get<std::string>();
  const std::string prefix = fmt::format("data:{};base64,", media_type);
  EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  auto bytes = digest::base64_decode(std::string_view(url).substr(prefix.size()));
  EXPECT_TRUE(bytes);
  // A failed base64 decode goes on as empty input, so this step still has bytes to work on and the
  // function can return a Picture whatever happened before.
  auto picture = image::decode(bytes.value_or(""));
  EXPECT_TRUE(picture) << picture.error();
  return picture.value_or(image::Picture{});
}

// Runs commands against a real State and dispatcher whose data live in a temporary folder. Tests
// reach them through call(), then look at the settings, the files on disk and the refresh count.
class FileCommandsTest : public testing::EnglishTest {
 protected:
  // As the program does at its start: libzip reads the local time zone on the threads that export, and
  // the C library's first read of it must not happen on two threads at once.
  static void SetUpTestSuite() { ::tzset(); }

  // The State has to be managed before a command runs, because active_id() and the commands look
  // it up in the app. The empty intake means a teaching package has no handler until a test
  // installs one.
  void SetUp() override {
    EnglishTest::SetUp();
    fs::create_directories(data_dir() / "pets");
    app.manage(std::make_shared<State>(data_dir(), Settings{}));
    install({});
  }

  // Builds the table anew with the given teaching intake; refresh is counted and may be made to fail.
  void install(decltype(file_commands::Hooks::teaching_intake) intake) {
    commands::Table table;
    file_commands::Hooks hooks;
    // The count goes up before the failure is chosen, so a failing refresh is counted too. The
    // hook reads refresh_error at call time, which lets a test change the result without
    // installing a new table.
    hooks.refresh = [this](State&) -> Status {
      ++refreshes;
      if (refresh_error) return fail(*refresh_error);
      return ok();
    };
    hooks.teaching_intake = std::move(intake);
    // ASSERT leaves install() alone, not the calling test, so a refused row shows up as a recorded
    // failure and the old dispatcher stays in place.
    ASSERT_TRUE(file_commands::add_rows(table, std::move(hooks)));
    commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  }

  Outcome call(std::string command, json::Value args) {
    return testing::page_call(desktop.shell, "quimbly", std::move(command), std::move(args));
  }

  std::optional<std::string> active_id() { return get_settings(*app.state<State>().value()).value().activeId; }

  fs::path data_dir() const { return dir / "data"; }

  // Declaration order matters: desktop takes its folders from dir, and app takes the desktop's
  // services and the clock. Destruction runs the other way, so app goes first and the temporary
  // folder last.
  testing::TempDir dir;
  platform::sim::Desktop desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, std::nullopt}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 4};
  // Atomic so that the hook may count on a different thread from the one reading the total.
  // refresh_error is a plain value and is changed between calls.
  std::atomic<int> refreshes{0};
  std::optional<std::string> refresh_error;
};

TEST_F(FileCommandsTest, SamplePetOnAFreshLibraryIsActiveAndItsPicturesReadBack) {
  // A command with nothing to return answers JSON null, which is a success and differs from a
  // failure carrying text.
  EXPECT_EQ(call("import_example", json::Value::object()), json::Record(nullptr));
  EXPECT_EQ(active_id(), "pimsy");
  EXPECT_EQ(refreshes.load(), 1);

  image::Picture sheet = picture_of(call("read_sprite", {{"id", "pimsy"}}), "image/webp");
  // A full sheet is 8 cells of 192 across and 11 cells of 208 down: 8 × 192 = 1536 and 11 × 208 =
  // 2288.
  EXPECT_EQ(sheet.width, 1536u);
  EXPECT_EQ(sheet.height, 2288u);
  image::Picture outfit = picture_of(call("read_sprite", {{"id", "pimsy"}, {"outfit", "moon-pajamas"}}), "image/webp");
  EXPECT_EQ(outfit.height, 2288u);
  // Spelling out the defaults must give the same pixels as leaving them out: sleep false with
  // outfit "default" selects the pet's own sheet.
  EXPECT_EQ(picture_of(call("read_sprite", {{"id", "pimsy"}, {"sleep", false}, {"outfit", "default"}}), "image/webp").rgba,
            sheet.rgba);
  image::Picture sleep =
      picture_of(call("read_sprite", {{"id", "pimsy"}, {"sleep", true}, {"outfit", "moon-pajamas"}}), "image/png");
  // A sleep strip is a single row of cells: 16 × 192 = 3072 wide and 208 high.
  EXPECT_EQ(sleep.width, 3072u);
  EXPECT_EQ(sleep.height, 208u);
  // The sample pet itself has no sleep strip of its own.
  EXPECT_EQ(call("read_sprite", {{"id", "pimsy"}, {"sleep", true}}), failure("The sleep animation is missing"));

  image::Picture thumb = picture_of(call("read_pet_thumbnail", {{"id", "pimsy"}}), "image/png");
  EXPECT_EQ(thumb.width, 192u);
  EXPECT_EQ(thumb.height, 208u);
  EXPECT_EQ(picture_of(call("read_outfit_thumbnail", {{"petId", "pimsy"}, {"outfitId", "moon-pajamas"}}), "image/png").height,
            208u);
  // Asking for an outfit by an unknown name is an error here, whereas the page files fall back to
  // the pet's own sheet.
  EXPECT_EQ(call("read_outfit_thumbnail", {{"petId", "pimsy"}, {"outfitId", "raincoat"}}),
            failure("Unknown wardrobe outfit: raincoat"));

  // Deleted, the sample pet comes back; present, it is updated in place. Either way it becomes active.
  fs::remove_all(data_dir() / "pets/pimsy");
  // Removing the folder by hand leaves the settings naming pimsy. Clearing the id first makes the
  // check below prove that the import set it.
  ASSERT_TRUE(app.state<State>().value()->update_settings([](Settings& s) { s.activeId.reset(); }));
  EXPECT_EQ(call("import_example", json::Value::object()), json::Record(nullptr));
  EXPECT_EQ(active_id(), "pimsy");
  EXPECT_EQ(call("import_example", json::Value::object()), json::Record(nullptr));
  // The folder was deleted above, so the import that followed started afresh. A previous
  // description can therefore come only from the last import, which shows that it took the update
  // path.
  EXPECT_TRUE(fs::exists(data_dir() / "pets/pimsy/pet.prev.json"));
}

TEST_F(FileCommandsTest, ReadPetAssetRefusesPathsOutOfThePetFolder) {
  ASSERT_TRUE(store_example(data_dir()));
  write_file(data_dir() / "settings.json", "{}");
  // A declared picture replaced by a link to a file outside the pet folder.
  const fs::path sleep = data_dir() / "pets/pimsy/outfits/moon-pajamas-sleep.png";
  // The stored picture has to go first, because create_symlink fails when the name already exists.
  fs::remove(sleep);
  fs::create_symlink(data_dir() / "settings.json", sleep);

  const std::string outside = "An asset path points outside the pet package";
  // Two refusals are told apart: a path the pet's description does not declare, and a declared
  // path that leads out of the folder once the link is followed.
  const std::string undeclared = "Asset paths must be inside the pet package";
  EXPECT_EQ(call("read_pet_asset", {{"petId", "pimsy"}, {"path", "../settings.json"}}), failure(undeclared));
  EXPECT_EQ(call("read_pet_asset", {{"petId", "pimsy"}, {"path", (data_dir() / "settings.json").string()}}),
            failure(undeclared));
  EXPECT_EQ(call("read_pet_asset", {{"petId", "pimsy"}, {"path", "outfits/moon-pajamas-sleep.png"}}), failure(outside));
  // The same link read as a sprite counts as an absent sleep strip, so the wording differs from
  // read_pet_asset.
  EXPECT_EQ(call("read_sprite", {{"id", "pimsy"}, {"sleep", true}, {"outfit", "moon-pajamas"}}),
            failure("The sleep animation is missing"));
  // Being inside the folder is not enough: pet.json is there, but it is not a declared picture.
  EXPECT_EQ(call("read_pet_asset", {{"petId", "pimsy"}, {"path", "pet.json"}}), failure(undeclared));
  // This id would resolve to the very same folder and the path is a declared one, so the refusal
  // has to come from the check on the id.
  EXPECT_EQ(call("read_pet_asset", {{"petId", "../pets/pimsy"}, {"path", "outfits/moon-pajamas.webp"}}),
            failure("Invalid pet ID"));

  picture_of(call("read_pet_asset", {{"petId", "pimsy"}, {"path", "outfits/moon-pajamas.webp"}}), "image/webp");
}

// Reduces a page file to its bytes or its error, so that one comparison covers both the successful
// and the failing cases.
Result<std::string> bytes_of(const Result<platform::PageFile>& file) {
  if (!file) return fail(file.error());
  return file->bytes;
}

// The pet page's images load the active pet's sheet in the outfit it wears, as stored, and its first
// cell; the page names only the file, never a pet or a path.
TEST_F(FileCommandsTest, PetPageFilesAreTheActivePetsSheetAndFirstFrameInTheOutfitItWears) {
  ASSERT_TRUE(store_example(data_dir()));
  State& root = *app.state<State>().value();
  const fs::path pet_folder = data_dir() / "pets/pimsy";
  // The expected bytes are read straight from disk, so the comparison shows the sheet is handed
  // over unchanged, not decoded and encoded again.
  const std::string own = files::read(pet_folder / read_pet(data_dir(), "pimsy").value().spritesheetPath).value();
  const std::string pajamas = files::read(pet_folder / "outfits/moon-pajamas.webp").value();
  const std::string own_cell = files::read(thumbnail(data_dir(), "pimsy").value()).value();
  const std::string pajamas_cell = files::read(outfit_thumbnail(data_dir(), "pimsy", "moon-pajamas").value()).value();
  struct Case {
    const char* what;
    std::optional<std::string> active;
    std::optional<std::string> outfit;
    std::string name;
    Result<std::string> bytes;
  };
  const Case cases[] = {
      {"no active pet", std::nullopt, std::nullopt, "pet-sheet", fail("no active pet")},
      {"its own sheet", "pimsy", std::nullopt, "pet-sheet", own},
      {"the outfit it wears", "pimsy", "moon-pajamas", "pet-sheet", pajamas},
      {"an outfit its wardrobe lacks", "pimsy", "raincoat", "pet-sheet", own},
      {"a name as a path", "pimsy", std::nullopt, "../settings.json", fail("no page file ../settings.json")},
      {"the first frame of its own sheet", "pimsy", std::nullopt, "pet-first-frame", own_cell},
      {"the first frame of the outfit it wears", "pimsy", "moon-pajamas", "pet-first-frame", pajamas_cell},
      {"the first frame with no active pet", std::nullopt, std::nullopt, "pet-first-frame", fail("no active pet")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(root.update_settings([&](Settings& s) {
      s.activeId = c.active;
      // Cleared for each case, otherwise the outfit of an earlier row would still be worn in a
      // later one.
      s.petWardrobePreferences.clear();
      if (c.outfit) s.petWardrobePreferences["pimsy"].outfit = c.outfit;
    }));
    auto file = file_commands::page_file(root, c.name);
    EXPECT_EQ(bytes_of(file), c.bytes);
    if (file) {
      EXPECT_EQ(file->type, c.name == "pet-sheet" ? "image/webp" : "image/png");
    }
  }
  // A sheet swapped for a link out of the pet's folder is not read.
  ASSERT_TRUE(root.update_settings([](Settings& s) {
    // The last case above left no active pet, so both settings are needed again to reach the
    // swapped sheet.
    s.activeId = "pimsy";
    s.petWardrobePreferences["pimsy"].outfit = "moon-pajamas";
  }));
  fs::remove(pet_folder / "outfits/moon-pajamas.webp");
  fs::create_symlink(data_dir() / "settings.json", pet_folder / "outfits/moon-pajamas.webp");
  EXPECT_EQ(bytes_of(file_commands::page_file(root, "pet-sheet")),
            Result<std::string>(fail("An asset path points outside the pet package")));
}

TEST_F(FileCommandsTest, ImportPetStoresActivatesAndRefreshes) {
  const fs::path zip = testing::package_fixtures() / "good.zip";
  auto first = call("import_pet", {{"path", zip.string()}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["updated"], false);
  EXPECT_EQ((*first)["pet"]["id"], "tangerine");
  // Compares the keys in iteration order, which the lookups by name above cannot show: "pet" comes
  // before "updated".
  EXPECT_EQ(std::vector<std::string>({"pet", "updated"}),
            (std::vector<std::string>{first->begin().key(), std::next(first->begin()).key()}));
  EXPECT_EQ(active_id(), "tangerine");
  EXPECT_EQ(refreshes.load(), 1);

  // A refresh that fails after the store keeps the stored pet, active.
  ASSERT_TRUE(app.state<State>().value()->update_settings([](Settings& s) { s.activeId = "someone"; }));
  // The active id was just set to "someone", so finding "tangerine" after the failure proves that
  // activation happened before the refresh.
  refresh_error = "the pet window is gone";
  EXPECT_EQ(call("import_pet", {{"path", zip.string()}}), failure("the pet window is gone"));
  EXPECT_EQ(active_id(), "tangerine");
  refresh_error.reset();
  auto again = call("import_pet", {{"path", zip.string()}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["updated"], true);

  EXPECT_EQ(call("import_pet", {{"path", (dir / "nothing.zip").string()}}),
            failure("No such file or directory (os error 2)"));
  EXPECT_EQ(active_id(), "tangerine");

  // A folder package whose sheet is a named pipe fails at once instead of waiting on it.
  const fs::path piped = dir / "piped";
  fs::copy(testing::package_fixtures() / "good", piped, fs::copy_options::recursive);
  fs::remove(piped / "spritesheet.png");
  testing::make_fifo(piped / "spritesheet.png");
  // Earlier calls have already moved the counter, so the pipe case is measured against this value
  // instead of a fixed number.
  const int refreshed = refreshes.load();
  // Opening a pipe for reading can block until a writer appears. The outcome therefore arrives
  // through a future, which the helper receives along with the pipe's path, instead of through
  // call().
  std::promise<Outcome> answer;
  desktop.shell.invoke("quimbly", "import_pet", {{"path", piped.string()}},
                       [&](Outcome outcome) { answer.set_value(std::move(outcome)); });
  EXPECT_EQ(testing::without_waiting_on(piped / "spritesheet.png", answer.get_future()),
            failure("The ZIP is missing the animation sheet"));
  EXPECT_EQ(refreshes.load(), refreshed);
}

TEST_F(FileCommandsTest, ImportPetTakesAFolderWithTeachingJsonAsATeachingPackage) {
  const fs::path folder = dir / "delivery";
  fs::copy(testing::package_fixtures() / "good", folder, fs::copy_options::recursive);
  // The rest of the folder is a complete pet package that would import normally, so the presence
  // of this file alone changes how it is treated.
  write_file(folder / "teaching.json", "{}");

  EXPECT_EQ(call("import_pet", {{"path", folder.string()}}), failure("This isn't a Quimbly action package"));
  EXPECT_FALSE(fs::exists(data_dir() / "pets/tangerine"));

  std::vector<fs::path> taken;
  // Stands in for the teaching intake and records the source it was given. The record it returns
  // must reach the page wrapped under "draft".
  install([&](const fs::path& data, const fs::path& source) -> Result<json::Record> {
    EXPECT_EQ(data, data_dir());
    taken.push_back(source);
    return json::Record{{"id", "draft-1"}, {"petId", "tangerine"}};
  });
  auto answer = call("import_pet", {{"path", folder.string()}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (json::Record{{"draft", {{"id", "draft-1"}, {"petId", "tangerine"}}}}));
  EXPECT_EQ(taken, std::vector<fs::path>{folder});
  // The second install does not reset the counter, so one is the total for the refused call and
  // the accepted one together.
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_FALSE(fs::exists(data_dir() / "pets/tangerine"));
  EXPECT_FALSE(active_id());
}

TEST_F(FileCommandsTest, ExportPetWritesTheArchiveOrNothing) {
  ASSERT_TRUE(store_example(data_dir()));
  // Nothing in this test creates the exports folder, so a successful export has to make it.
  const fs::path output = dir / "exports/pimsy.zip";
  EXPECT_EQ(call("export_pet", {{"id", "pimsy"}, {"path", output.string()}}), json::Record(nullptr));
  EXPECT_TRUE(fs::is_regular_file(output));
  // Export changes neither the stored pets nor the active one, so no refresh is expected.
  EXPECT_EQ(refreshes.load(), 0);

  EXPECT_EQ(call("export_pet", {{"id", "nobody"}, {"path", (dir / "nobody.zip").string()}}),
            failure("No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(dir / "nobody.zip"));
}

}  // namespace
}  // namespace quimbly::library
