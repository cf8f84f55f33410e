// The chat turn's state: one active turn at a time, cleared whatever ends it, and the small services
// the rest of the program asks of it (is a turn running, which pet is active, what time it is).
#include "chat/chat.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/state.h"
#include "library/pets.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::chat {
namespace {

// Checks that a chat turn holds its `Chat` from `RunningTurn::begin` until the returned
// `RunningTurn` is destroyed, and that the active pet and the current time come out right. The
// turn tests share the fixture's one `Chat`, and `expect_idle` asks it in three ways whether
// anything still runs. The pet test writes records to a temporary data folder and lets `pet` read
// them through a `State`. The time test needs no fixture, just a clock set by hand.
class ChatState : public testing::EnglishTest {
 protected:
  void expect_idle() {
    EXPECT_FALSE(busy(chat));
    EXPECT_FALSE(answering(chat));
    EXPECT_FALSE(chat.active());
  }

  Chat chat;
};

// The cases run one after another on the same `Chat`, so a turn left behind by one would also make
// `begin` fail in the next.
TEST_F(ChatState, ATurnRunsExactlyUntilItEndsWhateverEndsIt) {
  // How `send_chat` may leave a turn: each must leave no turn behind.
  struct Case {
    std::string name;
    std::function<void(RunningTurn)> end;
  };
  const std::vector<Case> cases = {
      {"answered", [](RunningTurn) {}},
      {"failed", [](RunningTurn turn) { (void)[](RunningTurn) -> Status { return fail("crash"); }(std::move(turn)); }},
      {"threw",
       [](RunningTurn turn) {
         try {
           [](RunningTurn) { throw std::runtime_error("out of memory"); }(std::move(turn));
         } catch (const std::runtime_error&) {
         }
       }},
      {"ended on another thread",
       [](RunningTurn turn) {
         // The inner `held` takes over the last reference, so `reset` destroys the turn on the
         // other thread, and `join` waits for that before the idle check.
         auto held = std::make_shared<RunningTurn>(std::move(turn));
         testing::Thread([held = std::move(held)]() mutable { held.reset(); }).join();
       }},
      {"replaced by a moved-from one",
       [](RunningTurn turn) {
         // The turn moves out and back. `other` is destroyed first, already moved from, and the
         // parameter `turn` ends the turn when the call is over.
         RunningTurn other = std::move(turn);
         turn = std::move(other);
       }},
  };
  expect_idle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto turn = RunningTurn::begin(chat, "t-" + c.name);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_TRUE(busy(chat));
    EXPECT_TRUE(answering(chat));
    EXPECT_EQ(chat.active(), (ActiveTurn{.token = "t-" + c.name, .text = "", .steps = json::Value::array()}));

    // A second turn is refused and leaves the running one as it is.
    ASSERT_TRUE(chat.change_active("t-" + c.name, [](ActiveTurn& active) { active.text = "so far"; }));
    EXPECT_EQ(RunningTurn::begin(chat, "second"), fail("Stop the previous message first"));
    EXPECT_EQ(turn->streamed().token, "t-" + c.name);
    EXPECT_EQ(turn->streamed().text, "so far");

    // This leaves `*turn` moved from; its own destruction at the end of the iteration must do no
    // harm to the idle chat.
    c.end(std::move(*turn));
    expect_idle();
  }
}

TEST_F(ChatState, TheLastBubbleIsKeptApartFromTheTurn) {
  chat.remember_bubble(json::Value{{"mode", "input"}});
  EXPECT_EQ(chat.last_bubble(), (json::Value{{"mode", "input"}}));
  expect_idle();
  chat.forget_bubble();
  EXPECT_FALSE(chat.last_bubble());
}

class ActivePetTest : public testing::EnglishTest {
 protected:
  void write_pet(const std::string& id, const std::string& name, const std::string& description) {
    json::Value record{{"id", id}, {"displayName", name}, {"description", description},
                       {"spritesheetPath", "sheet.webp"}};
    testing::write_file(data.path() / "pets" / id / "pet.json", record.dump());
  }

  testing::TempDir data;
};

TEST_F(ActivePetTest, ThePetIsTheActiveOneInTheUsersLanguageOrWhyThereIsNone) {
  const std::string stock_description = "一只温暖的原创橘白小猫，安静陪伴，也会好奇地四处走走。";
  write_pet("pimsy", "Pimsy", stock_description);
  write_pet("mochi", "Mochi", "A grey cat");
  // The expected message is taken from `read_pet` itself, so the "gone" case follows its wording;
  // the assertion rules out an empty message.
  const std::string gone_error = library::read_pet(data.path(), "gone").error();
  ASSERT_FALSE(gone_error.empty());
  struct Case {
    std::optional<std::string> active;
    Result<ActivePet> expected;
  };
  // "../mochi" is refused as an ID although a pet "mochi" exists. Mochi's description comes back
  // as written, while Pimsy's stock one is expected in English.
  const std::vector<Case> cases = {
      {std::nullopt, fail("Choose a pet first")},
      {"gone", fail(gone_error)},
      {"../mochi", fail("Invalid pet ID")},
      {"mochi", ActivePet{"mochi", "Mochi", "A grey cat"}},
      {"pimsy",
       ActivePet{"pimsy", "Pimsy",
                 "A warm, original orange-and-white kitten—quiet company that likes to wander around curiously."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active.value_or("(none)"));
    Settings settings;
    settings.activeId = c.active;
    State state(data.path(), settings);
    EXPECT_EQ(pet(state), c.expected);
  }
}

TEST(ChatNow, IsUnixMillisecondsAndZeroBefore1970) {
  struct Case {
    std::int64_t clock_ms;
    std::int64_t expected;
  };
  // A day before 1970 (-86'400'000) and one millisecond before it both give 0; from 0 on, the
  // clock's value comes back unchanged.
  for (const Case& c : {Case{-86'400'000, 0}, Case{-1, 0}, Case{0, 0}, Case{1'767'225'600'123, 1'767'225'600'123}}) {
    SCOPED_TRACE(c.clock_ms);
    clock::TestClock clock(c.clock_ms);
    EXPECT_EQ(now(clock), c.expected);
  }
}

}  // namespace
}  // namespace quimbly::chat
