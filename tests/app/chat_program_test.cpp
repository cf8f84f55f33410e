// A chat turn in the whole program on the sim desktop, with the stand-in brain: the bubble asks and is
// answered through the program's command table, and quitting while a turn waits for the brain ends the
// program at once.
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/sim_program.h"
#include "platform/sim/keychain.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

TEST(ChatProgram, TheBubbleIsAnsweredAndQuittingDuringATurnEndsTheProgram) {
  testing::TempDir dir;
  const auto companion_dir = dir / "data" / "app.quimbly.desktop" / "brain" / "shared-v1";
  testing::write_file(companion_dir / "migration.json", R"({"version": 1})");
  testing::write_file(companion_dir / "settings.json", R"({"credentialRef": "none", "enabled": true, "language": "en"})");
  // The first turn is answered as the stand-in answers by default; the second waits for a resume that
  // never comes.
  testing::Scenario scenario({{"chat#2", {{{"pause", true}}}}}, dir / "record.jsonl");
  platform::sim::Keychain keychain;  // outlives the program
  testing::SimProgram program(testing::folders_in(dir));
  program.keychain = &keychain;
  program.brain_program = [] { return Result<std::filesystem::path>(testing::stand_in_brain()); };
  program.start_and_wait_ready();
  program.wait_brain_ready();

  auto answered = program.call("bubble", "send_chat", {{"at", 1}, {"text", "hello"}, {"token", "t1"}});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(json::Value(*answered).value("text", ""), "You said: hello");

  auto waiting = std::make_shared<std::promise<Result<json::Record>>>();
  auto second = waiting->get_future();
  program.desktop().shell.invoke("bubble", "send_chat", {{"at", 2}, {"text", "again"}, {"token", "t2"}},
                                 [waiting](Result<json::Record> outcome) { waiting->set_value(std::move(outcome)); });
  // The brain has the second question (the record's last line may still be half written).
  testing::eventually([&] {
    try {
      for (const auto& line : testing::received_by_brain(dir / "record.jsonl")) {
        if (line.value("method", "") == "chat" && line["params"].value("token", "") == "t2") return true;
      }
    } catch (const json::Value::exception&) {
    }
    return false;
  });
  EXPECT_EQ(program.call("quimbly", "quit_app"), json::Record(nullptr));
  EXPECT_EQ(program.status(), 0);
  EXPECT_EQ(testing::get(std::move(second)), fail("disabled"));
}

}  // namespace
}  // namespace quimbly
