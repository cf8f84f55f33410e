// The inbox driven the way an outside agent drives it: packages written under `.tmp-<name>`, renamed
// into place, and the receipts read back; and the things anything else running as the user could plant
// there (links to folders and files outside, half-written deliveries, stale receipts that are links).
#include "inbox/inbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "base/clock.h"
#include "base/json.h"
#include "library/deliveries.h"
#include "library/outfits.h"
#include "library/package_fixtures.h"
#include "library/pets.h"
#include "teaching/drafts/delivery.h"
#include "tool_cards/delivery.h"
#include "testing/temp_dir.h"

namespace quimbly::inbox {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const fs::path kGoodPet = testing::package_fixtures() / "good";

// Every file under `root` (links listed, not followed) with its content, to show a tree untouched.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    files[relative] = entry.is_regular_file() ? read_file(entry.path()) : std::string("<folder>");
  }
  return files;
}

class InboxTest : public testing::EnglishTest {
 protected:
  fs::path data() const { return dir / "data"; }
  fs::path inbox() const { return data() / "inbox"; }

  // Delivers as the skill files do: written under ".tmp-<name>", then renamed in one step.
  fs::path deliver(const std::string& name, const std::function<void(const fs::path&)>& fill) {
    const fs::path staging = inbox() / (".tmp-" + name);
    fs::create_directories(staging);
    fill(staging);
    fs::rename(staging, inbox() / name);
    return inbox() / name;
  }
  fs::path deliver_pet(const std::string& name) {
    return deliver(name, [](const fs::path& to) { fs::copy(kGoodPet, to, fs::copy_options::recursive); });
  }

  // The program's kinds of delivery, in its order.
  const std::vector<Kind> kinds = {tool_cards::delivery(), library::pet_delivery(), teaching::delivery(),
                                   library::outfit_delivery()};
  std::vector<Outcome> pass() { return scan(data(), clock, kinds); }

  clock::TestClock clock;
  testing::TempDir dir;
};

TEST_F(InboxTest, AGoodPetLandsWithItsReceiptAndItsFolderGoes) {
  deliver_pet("tangerine-1700000000000");
  const auto outcomes = pass();
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0]) << outcomes[0].error();
  EXPECT_EQ(*outcomes[0], (Arrival{.kind = "pet",
                                   .fields = json::Record::parse(
                                       R"({"petId":"tangerine","name":"Tangerine","updated":false})")}));
  EXPECT_EQ(read_file(inbox() / ".done-tangerine-1700000000000.json"),
            "{\n  \"kind\": \"pet\",\n  \"petId\": \"tangerine\",\n  \"name\": \"Tangerine\",\n  \"updated\": false\n}");
  EXPECT_FALSE(fs::exists(inbox() / "tangerine-1700000000000"));
  EXPECT_TRUE(library::read_pet(data(), "tangerine"));

  // The same pet again is an update; an outfit for it is dressed on.
  deliver_pet("again");
  deliver("sun-outfit", [](const fs::path& to) {
    write_file(to / "outfit.json",
               R"({"petId":"tangerine","outfit":{"id":"sun","displayName":"Sun","spritesheetPath":"outfits/sun.png"}})");
    write_file(to / "outfits/sun.png", testing::png_of(testing::atlas_picture()));
  });
  const auto more = pass();
  ASSERT_EQ(more.size(), 2u);
  for (const auto& outcome : more) {
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->fields.value("updated", false) || outcome->kind == "outfit");
  }
  const library::OutfitArrival sun{"tangerine", "sun", "Sun", false};
  EXPECT_EQ(json::compact(to_json(Arrival{.kind = "outfit", .fields = library::to_json(sun)})),
            R"({"kind":"outfit","petId":"tangerine","outfitId":"sun","displayName":"Sun","updated":false})");
  EXPECT_TRUE(fs::exists(inbox() / ".done-sun-outfit.json"));
  const auto pet = library::read_pet(data(), "tangerine");
  ASSERT_TRUE(pet);
  ASSERT_TRUE(pet->wardrobe);
  EXPECT_TRUE(std::ranges::any_of(pet->wardrobe->outfits, [](const auto& outfit) { return outfit.id == "sun"; }));
}

TEST_F(InboxTest, RefusedDeliveriesAreSetAsideWithTheirReason) {
  const fs::path outside = dir / "outside";
  write_file(outside / "secret.png", testing::png_of(testing::atlas_picture()));
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> fill;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"notes", [](const fs::path& to) { write_file(to / "readme.txt", "hello"); },
       "Unknown package: it should contain pet.json (a pet) or teaching.json (a new action)"},
      {"bad-json", [](const fs::path& to) { write_file(to / "pet.json", "{"); }, ""},
      // A sheet that is a link, even to a real sheet outside, is never read.
      {"sheet-link",
       [&](const fs::path& to) {
         fs::copy(kGoodPet, to, fs::copy_options::recursive);
         fs::remove(to / "spritesheet.png");
         fs::create_symlink(outside / "secret.png", to / "spritesheet.png");
       },
       "An asset path points outside the pet package"},
      // The description itself as a link, though it stays inside the delivery.
      {"json-link",
       [](const fs::path& to) {
         fs::copy(kGoodPet, to, fs::copy_options::recursive);
         fs::rename(to / "pet.json", to / "real.json");
         fs::create_symlink("real.json", to / "pet.json");
       },
       "An asset path points outside the pet package"},
      // The first marker decides: a tool proposal wins over a pet (and holds nothing but its tool.json).
      {"tool-0123456789abcdef0123456789abcdef",
       [](const fs::path& to) {
         fs::copy(kGoodPet, to, fs::copy_options::recursive);
         write_file(to / "tool.json", "{}");
       },
       "A tool card may hold only one small tool.json file"},
      {std::string("tool-\xff\xfe"), [](const fs::path& to) { fs::create_directory(to / "tool.json"); }, "投递编号无效"},
      // A teaching package goes to intake, whose refusal is the reason.
      {"lesson",
       [](const fs::path& to) {
         write_file(to / "teaching.json",
                    R"({"kind": "pet-teaching", "schemaVersion": 1, "petId": "ghost", "summary": "Boo."})");
       },
       "Quimbly has no pet with the ID ghost yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(c.name, c.fill);
    const auto outcomes = pass();
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_FALSE(outcomes[0]);
    if (!c.reason.empty()) {
      EXPECT_EQ(outcomes[0].error(), c.reason);
    }
    EXPECT_EQ(read_file(inbox() / (".failed-" + c.name) / "error.txt"), outcomes[0].error());
    EXPECT_FALSE(fs::exists(fs::symlink_status(inbox() / c.name)));
  }
  EXPECT_FALSE(fs::exists(data() / "pets" / "tangerine"));
  EXPECT_EQ(read_file(outside / "secret.png"), testing::png_of(testing::atlas_picture()));

  // A second refusal under the same name replaces the first.
  deliver("notes", [](const fs::path& to) { write_file(to / "other.txt", "x"); });
  ASSERT_EQ(pass().size(), 1u);
  EXPECT_TRUE(fs::exists(inbox() / ".failed-notes" / "other.txt"));
  EXPECT_FALSE(fs::exists(inbox() / ".failed-notes" / "readme.txt"));
}

TEST_F(InboxTest, AFolderStillBeingWrittenIsNeverRead) {
  const fs::path staging = inbox() / ".tmp-half";
  fs::create_directories(inbox());
  fs::copy(kGoodPet, staging, fs::copy_options::recursive);
  // A whole pet package, but still under its working name: it is neither taken in nor moved aside.
  EXPECT_TRUE(pass().empty());
  EXPECT_TRUE(fs::exists(staging / "spritesheet.png"));
  EXPECT_FALSE(fs::exists(data() / "pets"));
  EXPECT_FALSE(fs::exists(inbox() / ".failed-half"));
}

TEST_F(InboxTest, PlantedLinksAreRefusedAndWhatTheyPointToIsUntouched) {
  const fs::path outside_folder = dir / "elsewhere";
  fs::copy(kGoodPet, outside_folder, fs::copy_options::recursive);
  const fs::path outside_file = dir / "diary.txt";
  write_file(outside_file, "dear diary");
  const auto before = tree_of(outside_folder);
  fs::create_directories(inbox());
  fs::create_directory_symlink(outside_folder, inbox() / "pet-by-link");
  fs::create_symlink(outside_file, inbox() / "file-link");

  const auto outcomes = pass();
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_FALSE(outcomes[0]);
  EXPECT_EQ(outcomes[0].error(), kLinkRefused);
  // The link itself moved aside; nothing written through it, no pet stored from it.
  EXPECT_TRUE(fs::is_symlink(inbox() / ".failed-pet-by-link"));
  EXPECT_EQ(tree_of(outside_folder), before);
  EXPECT_FALSE(fs::exists(data() / "pets"));
  // A link to a file is left where it is, and its file as it was.
  EXPECT_TRUE(fs::is_symlink(inbox() / "file-link"));
  EXPECT_EQ(read_file(outside_file), "dear diary");
}

TEST_F(InboxTest, ReceiptsAgeOutAfterADayAndLinksAmongThemGoAlone) {
  const fs::path outside = dir / "keep";
  write_file(outside / "precious.txt", "mine");
  fs::create_directories(inbox());
  write_file(inbox() / ".done-a.json", "{}");
  write_file(inbox() / ".failed-b" / "error.txt", "no");
  write_file(inbox() / ".tmp-c" / "pet.json", "{");
  write_file(inbox() / ".decision-d.json", "{}");
  write_file(inbox() / ".mine", "an agent's own note");
  fs::create_directory_symlink(outside, inbox() / ".failed-link");
  fs::create_directory_symlink(outside, inbox() / ".done-link.json");

  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::directory_iterator(inbox())) {
    if (!entry.is_symlink()) fs::last_write_time(entry.path(), stamp);
  }
  fs::last_write_time(outside, stamp);  // the links' age is their target's
  clock.set(std::chrono::duration_cast<std::chrono::milliseconds>(
                fs::file_time_type::clock::to_sys(stamp).time_since_epoch())
                .count());

  clock.advance(kAgeLimit - std::chrono::seconds(1));
  EXPECT_TRUE(pass().empty());
  for (const char* name : {".done-a.json", ".failed-b", ".tmp-c", ".decision-d.json", ".failed-link", ".done-link.json"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(inbox() / name))) << name;
  }

  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(pass().empty());
  for (const char* name : {".done-a.json", ".failed-b", ".tmp-c", ".decision-d.json", ".failed-link", ".done-link.json"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(inbox() / name))) << name;
  }
  EXPECT_EQ(read_file(inbox() / ".mine"), "an agent's own note");
  EXPECT_EQ(read_file(outside / "precious.txt"), "mine");
}

// The skill files' delivery script, run as an agent runs it with Debian's python3: what it puts in the
// inbox is taken in by the next pass, and it reads the receipt back.
TEST_F(InboxTest, TheSkillsDeliveryScriptDeliversWhatTheNextPassTakesIn) {
  const fs::path script = fs::path(__FILE__).parent_path().parent_path().parent_path() / "resources" / "skills" /
                          "make-desktop-pet" / "scripts" / "deliver.py";
  const fs::path package = dir / "work" / "my pet";
  fs::create_directories(package.parent_path());
  fs::copy(kGoodPet, package, fs::copy_options::recursive);
  auto run = [&](const std::string& arguments) {
    const std::string command = "QUIMBLY_DATA='" + data().string() + "' /usr/bin/python3 '" + script.string() + "' " +
                                arguments + " 2>&1";
    FILE* child = popen(command.c_str(), "r");
    EXPECT_NE(child, nullptr);
    std::string output;
    char buffer[512];
    while (child && fgets(buffer, sizeof buffer, child)) output += buffer;
    const int status = child ? pclose(child) : -1;
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
  };

  const auto [queued, said] = run("'" + package.string() + "' --name tangerine --wait 0");
  EXPECT_EQ(queued, 3) << said;
  const auto outcomes = pass();
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0]) << outcomes[0].error();
  EXPECT_EQ(outcomes[0]->fields["petId"], "tangerine");
  EXPECT_TRUE(library::read_pet(data(), "tangerine"));
  EXPECT_EQ(tree_of(package), tree_of(kGoodPet));  // the agent's own copy is left as it was

  // A package holding a link is not delivered at all.
  fs::create_symlink(package / "sleep.png", package / "copy.png");
  const auto [refused, why] = run("'" + package.string() + "' --wait 0");
  EXPECT_EQ(refused, 2) << why;
  EXPECT_TRUE(pass().empty());
}

TEST_F(InboxTest, NoInboxGivesNothingAndCreatesNothing) {
  EXPECT_TRUE(pass().empty());
  EXPECT_FALSE(fs::exists(data()));
}

}  // namespace
}  // namespace quimbly::inbox
