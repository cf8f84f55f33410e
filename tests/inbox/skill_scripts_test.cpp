// The dress-desktop-pet and find-pet-tool helper scripts, run with python3 as an outside agent runs
// them, against a library and an inbox on disk: an outfit started from the pet, drawn and checked is
// delivered and taken in by the next pass; a tool card is delivered in the form the inbox expects and
// its receipts are read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "base/image.h"
#include "base/json_reader.h"
#include "inbox/inbox.h"
#include "library/deliveries.h"
#include "library/package_fixtures.h"
#include "library/pets.h"
#include "library/store.h"
#include "teaching/drafts/delivery.h"
#include "testing/python.h"
#include "testing/temp_dir.h"
#include "tool_cards/delivery.h"

namespace quimbly::inbox {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const fs::path kSkills = fs::path(__FILE__).parent_path().parent_path().parent_path() / "resources" / "skills";

// Every skill delivers with the same script; the source keeps it once.
const fs::path kDeliver = "make-desktop-pet/scripts/deliver.py";

json::Value json_of(const fs::path& file) { return json::read_text<json::Value>(read_file(file)).value(); }

class SkillScriptsTest : public testing::EnglishTest {
 protected:
  fs::path data() const { return dir / "data"; }
  fs::path inbox() const { return data() / "inbox"; }
  testing::ScriptRun run(const fs::path& script, const std::vector<std::string>& arguments) {
    auto result = testing::run_python(kSkills / script, arguments, {{"QUIMBLY_DATA", data().string()}});
    // A refusal is a message, never the script falling over.
    EXPECT_EQ(result.output.find("Traceback"), std::string::npos) << script << ": " << result.output;
    return result;
  }
  // The program's kinds of delivery, in its order.
  const std::vector<Kind> kinds = {tool_cards::delivery(), library::pet_delivery(), teaching::delivery(),
                                   library::outfit_delivery()};
  std::vector<Outcome> pass() { return scan(data(), clock, kinds); }

  clock::TestClock clock;
  testing::TempDir dir;
};

TEST_F(SkillScriptsTest, AnOutfitStartedFromThePetDrawnAndCheckedIsTakenInByTheNextPass) {
  const fs::path dress = "dress-desktop-pet/scripts/dress.py";
  EXPECT_EQ(run(dress, {"show", "--pet", "tangerine"}).status, 1);  // not in the library yet
  ASSERT_TRUE(library::import(data(), testing::package_fixtures() / "good"));
  const auto shown = run(dress, {"show", "--pet", "tangerine"});
  ASSERT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find("outfit moon"), std::string::npos) << shown.output;

  const fs::path package = dir / "sun-hat";
  const auto started = run(dress, {"start", package.string(), "--pet", "tangerine", "--outfit", "sun-hat", "--name",
                                   "Sun Hat", "--time", "08:00-12:00", "--days", "sat,sun"});
  ASSERT_EQ(started.status, 0) << started.output;
  const library::Pet pet = library::read_pet(data(), "tangerine").value();
  const fs::path canvas = package / "outfits" / "sun-hat.png";
  EXPECT_EQ(read_file(canvas), read_file(data() / "pets" / "tangerine" / pet.spritesheetPath));
  EXPECT_EQ(json_of(package / "outfit.json"), json::read_text<json::Value>(R"({
    "petId": "tangerine",
    "outfit": {"id": "sun-hat", "displayName": "Sun Hat", "spritesheetPath": "outfits/sun-hat.png"},
    "scheduleRule": {"outfit": "sun-hat", "when": {"time": {"from": "08:00", "to": "12:00"}, "days": ["sat", "sun"]}}
  })").value());

  // The untouched canvas is no outfit yet.
  const auto untouched = run(dress, {"check", package.string()});
  EXPECT_EQ(untouched.status, 1);
  EXPECT_NE(untouched.output.find("still the pet's own atlas"), std::string::npos) << untouched.output;

  // Drawn over (a hat on every cell's pet), it passes, is delivered and taken in.
  image::Picture atlas = image::decode(read_file(canvas)).value();
  for (std::uint32_t x = 0; x < atlas.width; x += 192) {
    for (std::uint32_t y = 0; y < atlas.height; y += 208) {
      std::uint8_t* p = atlas.pixel(x + 96, y + 20);
      p[0] = 250, p[1] = 220, p[2] = 0, p[3] = 255;
    }
  }
  write_file(canvas, image::encode_png(atlas).value());
  const auto checked = run(dress, {"check", package.string()});
  ASSERT_EQ(checked.status, 0) << checked.output;
  const auto delivered = run(kDeliver, {package.string(), "--wait", "0"});
  EXPECT_EQ(delivered.status, 3) << delivered.output;
  const auto outcomes = pass();
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0]) << outcomes[0].error();
  EXPECT_EQ(outcomes[0]->kind, "outfit");
  EXPECT_EQ(outcomes[0]->fields["outfitId"], "sun-hat");
  EXPECT_EQ(outcomes[0]->fields["displayName"], "Sun Hat");
  const library::Pet dressed = library::read_pet(data(), "tangerine").value();
  ASSERT_TRUE(dressed.wardrobe);
  EXPECT_EQ(dressed.wardrobe->outfits.size(), pet.wardrobe->outfits.size() + 1);

  // What the check refuses, the program refuses too.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> faults = {
      {"an atlas of another size", [](const fs::path& at) {
         write_file(at / "outfits" / "sun-hat.png", image::encode_png(image::Picture::blank(1536, 1872)).value());
       }},
      {"a sheet under another name", [](const fs::path& at) {
         json::Value manifest = json_of(at / "outfit.json");
         manifest["outfit"]["spritesheetPath"] = "sun-hat.png";
         write_file(at / "outfit.json", manifest.dump());
         fs::copy_file(at / "outfits" / "sun-hat.png", at / "sun-hat.png");
       }},
  };
  for (const auto& [what, fault] : faults) {
    SCOPED_TRACE(what);
    const fs::path copy = dir / "faulty";
    fs::remove_all(copy);
    fs::copy(package, copy, fs::copy_options::recursive);
    fault(copy);
    EXPECT_EQ(run(dress, {"check", copy.string()}).status, 1);
    ASSERT_EQ(run(kDeliver, {copy.string(), "--wait", "0"}).status, 3);
    const auto refused = pass();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_FALSE(refused[0]) << "the program took in what the check refused";
  }
  EXPECT_EQ(run(dress, {"start", (dir / "other").string(), "--pet", "tangerine", "--outfit", "default", "--name", "X"}).status, 1);
  EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST_F(SkillScriptsTest, AToolCardIsDeliveredAsTheInboxExpectsAndItsReceiptsAreReadBack) {
  const fs::path card = "find-pet-tool/scripts/tool_card.py";
  const auto listed = run(card, {"list"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  for (const char* id : {"ms-learn", "data-fr", "arca-papers", "deepwiki", "tavily"}) {
    EXPECT_NE(listed.output.find(id), std::string::npos) << id;
  }

  // Refused before anything is delivered: a tool outside the catalogue, reasons that are not plain.
  const std::vector<std::vector<std::string>> refused = {
      {"propose", "github", "--reason", "Reads code."},
      {"propose", "deepwiki", "--reason", "See https://example.com for details."},
      {"propose", "deepwiki", "--reason", "Version 2 is better."},
      {"propose", "deepwiki", "--reason", "   "},
      {"propose", "deepwiki", "--reason", std::string(101, 'a')},
  };
  for (const auto& arguments : refused) {
    EXPECT_EQ(run(card, arguments).status, 2) << arguments[3];
  }
  EXPECT_FALSE(fs::exists(inbox()));

  const auto proposed = run(card, {"propose", "deepwiki", "--reason", "解释开源项目怎么用。", "--wait", "0"});
  EXPECT_EQ(proposed.status, 3) << proposed.output;
  ASSERT_TRUE(proposed.output.starts_with("ticket: tool-")) << proposed.output;
  const std::string ticket = proposed.output.substr(8, 37);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(inbox())) entries.push_back(entry.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{ticket});
  std::vector<std::string> inside;
  for (const auto& entry : fs::directory_iterator(inbox() / ticket)) inside.push_back(entry.path().filename().string());
  EXPECT_EQ(inside, std::vector<std::string>{"tool.json"});
  EXPECT_EQ(json_of(inbox() / ticket / "tool.json"),
            json::read_text<json::Value>(R"({"id": "deepwiki", "reason": "解释开源项目怎么用。"})").value());

  const auto waiting = run(card, {"status", ticket});
  EXPECT_EQ(waiting.status, 3) << waiting.output;

  // The pass answers with its receipt, which the script reports.
  const auto outcomes = pass();
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0]) << outcomes[0].error();
  const auto answered = run(card, {"status", ticket});
  EXPECT_EQ(answered.status, 0);
  EXPECT_EQ(answered.output, "received: {\"kind\": \"tool\", \"id\": \"deepwiki\", \"ticket\": \"" + ticket +
                                 "\", \"status\": \"received\"} (the user decides in Quimbly's settings)\n");

  // The user's decision, once written, is what the status reports.
  write_file(inbox() / (".decision-" + ticket + ".json"),
             R"({"kind": "tool", "id": "deepwiki", "ticket": ")" + ticket + R"(", "status": "enabled"})");
  const auto decided = run(card, {"status", ticket});
  EXPECT_EQ(decided.status, 0) << decided.output;
  EXPECT_TRUE(decided.output.starts_with("decided: ")) << decided.output;
  EXPECT_EQ(run(card, {"status", "tool-123"}).status, 2);
}

}  // namespace
}  // namespace quimbly::inbox
