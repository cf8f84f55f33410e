// The voice in the whole program on the sim desktop, with the stand-in brain: a to-do falling due is
// said aloud (the brain's "speak", its tone streamed to the pet window) while the voice is on and not
// while it is off, and a chat question carries the speaker for the brain to say the answer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/sim_program.h"
#include "platform/sim/keychain.h"
#include "testing/page_events.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "todo/local.h"

namespace quimbly {
namespace {

class VoiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(todo::use_zone("UTC"));  // the test clock's local time
    const auto companion_dir = dir / "data" / "app.quimbly.desktop" / "brain" / "shared-v1";
    testing::write_file(companion_dir / "migration.json", R"({"version": 1})");
    testing::write_file(companion_dir / "settings.json", R"({"credentialRef": "none", "enabled": true, "language": "en"})");
    program.keychain = &keychain;
    program.brain_program = [] { return Result<std::filesystem::path>(testing::stand_in_brain()); };
    program.start_and_wait_ready();
    program.wait_brain_ready();
  }
  void TearDown() override {
    EXPECT_EQ(program.call("quimbly", "quit_app"), json::Record(nullptr));
    EXPECT_EQ(program.status(), 0);
  }

  // What the brain was asked with `method`, in order (the record's last line may be half written).
  std::vector<json::Value> received(const std::string& method) {
    std::vector<json::Value> found;
    try {
      for (const auto& line : testing::received_by_brain(record)) {
        if (line.value("method", "") == method) found.push_back(line["params"]);
      }
    } catch (const json::Value::exception&) {
    }
    return found;
  }

  std::int64_t add_todo(const std::string& title, const std::string& time) {
    const auto added =
        program.call("quimbly", "todo_add", {{"fields", {{"title", title}, {"day", "2026-01-01"}, {"time", time}}}});
    EXPECT_TRUE(added) << added.error();
    return added ? (*added)["id"].get<std::int64_t>() : 0;
  }

  // The pet window's speech chunks so far.
  std::size_t chunks() {
    std::size_t count = 0;
    for (const auto& sent : program.desktop().events.all()) {
      count += sent.target == "pet" && sent.event == "speech" && sent.payload.value("method", "") == "speech.audio";
    }
    return count;
  }

  testing::TempDir dir;
  std::filesystem::path record = dir / "record.jsonl";
  testing::Scenario scenario{json::Value::object(), record};
  platform::sim::Keychain keychain;  // outlives the program
  testing::SimProgram program{testing::folders_in(dir)};
};

TEST_F(VoiceProgramTest, ADueToDoIsSaidWhileTheVoiceIsOnAndAChatCarriesTheSpeaker) {
  ASSERT_TRUE(program.call("quimbly", "save_voice", {{"voice", {{"provider", "openai"}, {"voice", "alloy"}}}}));
  ASSERT_TRUE(program.call("quimbly", "save_voice_key", {{"provider", "openai"}, {"key", "sk-voice"}}));

  // Off: the first to-do falls due in silence, and a chat carries no speaker.
  // The clock is moved to each to-do's time once, then left: moved on at every look, it could pass the
  // next to-do's time before that to-do is added, on a machine slow to run the to-dos' clock.
  const std::int64_t tea = add_todo("Tea", "00:01");
  program.clock().advance(std::chrono::minutes(1));
  testing::eventually([&] {
    const auto due = program.call("quimbly", "todo_pending");
    return due && !due->empty() && (*due)[0]["due"] == true;
  }, testing::kStartBound);
  ASSERT_TRUE(program.call("bubble", "send_chat", {{"at", 1}, {"text", "hello"}, {"token", "t1"}}));
  EXPECT_FALSE(received("chat").at(0).contains("speak"));

  // On: the next one is said (the voice says the to-do due longest, so the first is done by then), and
  // the pet window gets the tone.
  ASSERT_TRUE(program.call("quimbly", "todo_complete", {{"id", tea}}));
  ASSERT_TRUE(program.call("pet", "set_voice_enabled", {{"on", true}}));
  add_todo("Post", "00:10");
  program.clock().advance(std::chrono::minutes(9));
  testing::eventually([&] { return !received("speak").empty() && chunks() >= 5; }, testing::kStartBound);
  const auto spoken = received("speak");
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(spoken[0], json::Value({{"speak", {{"apiKey", "sk-voice"}, {"provider", "openai"}, {"voice", "alloy"}}},
                                    {"text", "Post"}}));
  ASSERT_TRUE(program.call("bubble", "send_chat", {{"at", 2}, {"text", "again"}, {"token", "t2"}}));
  EXPECT_EQ(received("chat").at(1)["speak"],
            json::Value({{"apiKey", "sk-voice"}, {"provider", "openai"}, {"voice", "alloy"}}));
}

}  // namespace
}  // namespace quimbly
