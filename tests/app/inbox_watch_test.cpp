// The watch thread takes in what an outside agent delivers into the inbox and tells the Quimbly window:
// the whole program on a sim desktop, its loop on a thread, time moved by the test clock.
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "app/app_runtime.h"
#include "base/json_reader.h"
#include "core/settings.h"
#include "platform/sim/services.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

namespace fs = std::filesystem;

const fs::path kGoodPet = fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "packages" / "good";

TEST(InboxWatchTest, ADeliveredPetBecomesActiveAndARefusedOneIsShownToo) {
  testing::TempDir dir;
  const fs::path data = dir / "data" / "app.quimbly.desktop";
  fs::create_directories(data / "inbox");
  platform::sim::Desktop desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, dir / "bin"}};
  clock::TestClock clock;
  std::ostringstream err;
  std::promise<void> ready;
  std::promise<int> status;
  testing::Thread program([&] {
    status.set_value(app_runtime::run(
        {{"quimbly"}, desktop.services(), clock, err, {}, [&](app::App&) { ready.set_value(); }}));
  });
  auto call = [&](std::string label, std::string command) {
    std::promise<Result<json::Record>> answer;
    desktop.shell.invoke(std::move(label), std::move(command), json::Value::object(),
                         [&](Result<json::Record> outcome) { answer.set_value(std::move(outcome)); });
    return testing::get(answer.get_future());
  };
  auto sent_to_quimbly = [&](std::string_view event) {
    std::vector<json::Record> payloads;
    for (const auto& emitted : desktop.shell.emitted()) {
      if (emitted.target == "quimbly" && emitted.event == event) payloads.push_back(emitted.payload);
    }
    return payloads;
  };
  testing::wait(ready.get_future());

  // The agent's side: written under .tmp-, renamed into place.
  fs::copy(kGoodPet, data / "inbox" / ".tmp-tangerine-1", fs::copy_options::recursive);
  fs::rename(data / "inbox" / ".tmp-tangerine-1", data / "inbox" / "tangerine-1");
  clock.advance(std::chrono::seconds(5));
  testing::eventually([&] { return fs::exists(data / "inbox" / ".done-tangerine-1.json"); });
  testing::eventually([&] { return desktop.shell.has_window("quimbly"); });
  EXPECT_EQ(call("quimbly", "quimbly_ready"), json::Record(nullptr));
  testing::eventually([&] { return !sent_to_quimbly("pet-arrived").empty(); });
  EXPECT_EQ(sent_to_quimbly("pet-arrived").front(), json::Record::parse(R"({"name":"Tangerine","updated":false})"));
  EXPECT_EQ(load_settings(data).activeId, "tangerine");

  // A delivery that is no package: refused, and the window hears of it.
  fs::create_directories(data / "inbox" / ".tmp-junk");
  testing::write_file(data / "inbox" / ".tmp-junk" / "notes.txt", "hi");
  fs::rename(data / "inbox" / ".tmp-junk", data / "inbox" / "junk");
  clock.advance(std::chrono::seconds(5));
  testing::eventually([&] { return !sent_to_quimbly("draft-failed").empty(); });
  EXPECT_EQ(sent_to_quimbly("draft-failed").front(), json::Record(testing::read_file(data / "inbox" / ".failed-junk" / "error.txt")));

  EXPECT_EQ(call("quimbly", "quit_app"), json::Record(nullptr));
  EXPECT_EQ(testing::get(status.get_future()), 0);
  program.join();
}

}  // namespace
}  // namespace quimbly
