// The watch thread takes in what an outside agent delivers into the inbox and tells the Quimbly window:
// the whole program on a sim desktop, its loop on a thread, time moved by the test clock.
#include <gtest/gtest.h>

#include "app/sim_program.h"
#include "base/json_reader.h"
#include "core/settings.h"
#include "testing/page_events.h"

namespace quimbly {
namespace {

namespace fs = std::filesystem;

const fs::path kGoodPet = fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "packages" / "good";

TEST(InboxWatchTest, ADeliveredPetBecomesActiveAndARefusedOneIsShownToo) {
  testing::TempDir dir;
  const fs::path data = dir / "data" / "app.quimbly.desktop";
  fs::create_directories(data / "inbox");
  testing::SimProgram program(testing::folders_in(dir));
  auto& desktop = program.desktop();
  auto sent_to_quimbly = [&](std::string_view event) {
    std::vector<json::Record> payloads;
    for (const auto& emitted : desktop.events.all()) {
      if (emitted.target == "quimbly" && emitted.event == event) payloads.push_back(emitted.payload);
    }
    return payloads;
  };
  program.start_and_wait_ready();

  // The agent's side: written under .tmp-, renamed into place.
  fs::copy(kGoodPet, data / "inbox" / ".tmp-tangerine-1", fs::copy_options::recursive);
  fs::rename(data / "inbox" / ".tmp-tangerine-1", data / "inbox" / "tangerine-1");
  program.clock().advance(std::chrono::seconds(5));
  testing::eventually([&] { return fs::exists(data / "inbox" / ".done-tangerine-1.json"); });
  testing::eventually([&] { return desktop.shell.has_window("quimbly"); });
  EXPECT_EQ(program.call("quimbly", "quimbly_ready"), json::Record(nullptr));
  testing::eventually([&] { return !sent_to_quimbly("pet-arrived").empty(); });
  EXPECT_EQ(sent_to_quimbly("pet-arrived").front(), json::Record::parse(R"({"name":"Tangerine","updated":false})"));
  EXPECT_EQ(load_settings(data).activeId, "tangerine");
  // A new pet from an agent: the tip suggesting one is no longer needed.
  EXPECT_EQ(program.call("quimbly", "tips_state").value()["used"], json::Record::parse(R"(["make-pet"])"));

  // A delivery that is no package: refused, and the window hears of it.
  fs::create_directories(data / "inbox" / ".tmp-junk");
  testing::write_file(data / "inbox" / ".tmp-junk" / "notes.txt", "hi");
  fs::rename(data / "inbox" / ".tmp-junk", data / "inbox" / "junk");
  program.clock().advance(std::chrono::seconds(5));
  testing::eventually([&] { return !sent_to_quimbly("draft-failed").empty(); });
  EXPECT_EQ(sent_to_quimbly("draft-failed").front(), json::Record(testing::read_file(data / "inbox" / ".failed-junk" / "error.txt")));

  EXPECT_EQ(program.call("quimbly", "quit_app"), json::Record(nullptr));
  EXPECT_EQ(program.status(), 0);
}

}  // namespace
}  // namespace quimbly
