// The brain's notifications as the program plugs them in: each reaches its page event.
#include "app/companion_wiring.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "chat/chat.h"
#include "chat/tips.h"
#include "companion/runtime/companion.h"
#include "core/app.h"
#include "memory/live.h"
#include "memory/recent_write.h"
#include "platform/sim/services.h"
#include "platform/sim/shell.h"
#include "testing/page_events.h"
#include "voice/notifications.h"
#include "testing/temp_dir.h"

namespace quimbly {
namespace {

// One event as a window would receive it. The defaulted equality compares all three members, so a
// vector of these pins targets, payloads and order at once.
struct Sent {
  std::string target;
  std::string event;
  std::string payload;  // compact JSON
  bool operator==(const Sent&) const = default;
};

// GoogleTest prints values through this operator, so a failed comparison shows readable events
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  return out << sent.target << " " << sent.event << " " << sent.payload;
}

// Builds the real notification table over a simulated desktop. Tests push a notification through
// deliver and compare the complete list of events that came out of it.
class NotificationTable : public ::testing::Test {
 protected:
  NotificationTable() {
    // The same Chat is shared by the program, the app and the fixture, so a test can inspect what
    // the table did to the running turn.
    program.chat = chat;
    app.manage(chat);
    table = *companion_wiring::notifications(app, program, memory_state);
    // Events to a window that does not exist are dropped: the pages the notification table talks to are open.
    for (const char* label : {"pet", "quimbly", "bubble"}) {
      // Only the label is set. The size stays at its default, and the bubble-anchor payloads
      // expected below depend on that.
      platform::WindowConfig config;
      config.label = label;
      EXPECT_TRUE(desktop.shell.create_window(config));
    }
  }

  // Returns only the events caused by this one notification: it remembers how long the log was and
  // copies what was added after that point.
  std::vector<Sent> deliver(const std::string& method, const json::Value& params) {
    const std::size_t before = desktop.events.size();
    companion::runtime::deliver(table, desktop.shell, method, params);
    std::vector<Sent> sent;
    auto all = desktop.events.all();
    for (std::size_t i = before; i < all.size(); ++i) {
      // Payloads are compared as text, so key order counts. json::Value keeps its keys sorted,
      // which is why expected strings list them alphabetically whatever order the test wrote.
      sent.push_back({all[i].target, all[i].event, json::compact(all[i].payload)});
    }
    return sent;
  }

  testing::TempDir dir;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  clock::TestClock clock;
  app::Program program;
  // Declared after desktop and clock because it is built from both, and members are destroyed in
  // reverse order.
  app::App app{desktop.services(), clock, 1};
  // Shared with the table, so a write recorded here by a test is the one the table looks up.
  std::shared_ptr<memory::Live> memory_state = std::make_shared<memory::Live>();
  std::shared_ptr<chat::Chat> chat = std::make_shared<chat::Chat>();
  brain::hooks::Notifications table;
};

// The "speech." prefix decides the route, while the flag is true after "speech.audio" and false
// after the other methods tried here.
TEST_F(NotificationTable, SpeechGoesToThePetAndSetsTheSpeakingFlag) {
  struct Case {
    std::string method;
    bool speaking;
  };
  // The second "speech.audio" raises the flag again. Without it, the false expected for "speech."
  // could simply be left over from "speech.stop".
  const std::vector<Case> cases = {
      {"speech.audio", true}, {"speech.stop", false}, {"speech.audio", true}, {"speech.", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto sent = deliver(c.method, {{"n", 1}});
    EXPECT_EQ(sent, (std::vector<Sent>{{"pet", "speech", R"({"method":")" + c.method + R"(","params":{"n":1}})"}}));
    EXPECT_EQ(voice::SPEAKING.load(), c.speaking);
  }
  // Shorter than "speech." is not speech: it goes on to the chat turn and every window.
  auto sent = deliver("speech", nullptr);
  EXPECT_EQ(sent, (std::vector<Sent>{{"*", "brain-event", R"({"method":"speech","params":null})"}}));
}

TEST_F(NotificationTable, ARememberedTurnTellsTheMemoryPageTheBubbleAndThePet) {
  (void)tips::take_noticed();
  // Params with and without a token must both give the bubble a null receipt; a missing token is
  // no error.
  for (const json::Value& params : {json::Value{{"token", "t1"}, {"x", 2}}, json::Value{{"x", 2}}}) {
    SCOPED_TRACE(params.dump());
    const std::string received = json::compact(params);
    json::Value with_receipt = params;
    // Only the bubble's copy gains this key. For the first params it reads
    // {"receipt":null,"token":"t1","x":2}, while the pet gets them as received.
    with_receipt["receipt"] = nullptr;  // no undoable write is recorded for the turn
    auto sent = deliver("chat.remembered", params);
    EXPECT_EQ(sent, (std::vector<Sent>{
                        {"quimbly", "memory-changed", "null"},
                        {"bubble", "brain-event", R"({"method":"chat.remembered","params":)" + json::compact(with_receipt) + "}"},
                        {"pet", "brain-event", R"({"method":"chat.remembered","params":)" + received + "}"},
                    }));
    EXPECT_EQ(tips::take_noticed(), (std::vector<std::string>{"memory"}));
  }
}

// The bubble gets the undo notice of the turn's write while the receipt lives, on the program's clock.
TEST_F(NotificationTable, ARememberedTurnCarriesItsUndoNoticeToTheBubbleWhileItLives) {
  {
    // The inner block releases the lock before the deliveries below, which run on this same
    // thread.
    std::lock_guard guard(memory_state->last_write_mutex);
    // The write is recorded under token "t1", the token that the notifications below carry.
    ASSERT_TRUE(memory_state->last_write.apply(dir / "shared-v1", "mochi",
                                               {{memory::books::Book::notes, memory::books::Action::add, std::nullopt, "rain"}},
                                               false, "t1", clock));
  }
  struct Case {
    std::string name;
    // A step from the previous case, not from the write: the clock stands at 1000 ms in the first
    // case and at 1000 + 4001 = 5001 ms in the second. With 4000 ms left after the first second,
    // the receipt lasts 5000 ms.
    std::chrono::milliseconds later;
    std::string receipt;
  };
  const std::vector<Case> cases = {
      {"a second after the write", std::chrono::seconds(1),
       R"({"entries":[{"added":"rain","book":"notes"}],"expiresInMs":4000,"id":1,"petId":"mochi"})"},
      {"past the receipt's end", std::chrono::milliseconds(4001), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(c.later);
    auto sent = deliver("chat.remembered", {{"token", "t1"}});
    auto bubble = std::find_if(sent.begin(), sent.end(), [](const Sent& one) { return one.target == "bubble"; });
    // Has to stop the test here, because the next check dereferences the iterator.
    ASSERT_NE(bubble, sent.end());
    EXPECT_EQ(*bubble, (Sent{"bubble", "brain-event",
                             R"({"method":"chat.remembered","params":{"receipt":)" + c.receipt + R"(,"token":"t1"}})"}));
  }
}

// The planner page's own event has to precede the broadcast, and the change leaves one "reminder"
// tip to be taken.
TEST_F(NotificationTable, AChangedReminderTellsThePlannerPageThenEveryWindow) {
  (void)tips::take_noticed();
  auto sent = deliver("chat.reminderChanged", {{"id", 7}});
  EXPECT_EQ(sent, (std::vector<Sent>{
                      {"quimbly", "reminders-changed", "null"},
                      {"*", "brain-event", R"({"method":"chat.reminderChanged","params":{"id":7}})"},
                  }));
  EXPECT_EQ(tips::take_noticed(), (std::vector<std::string>{"reminder"}));
}

TEST_F(NotificationTable, EveryOtherNotificationGoesToEveryWindow) {
  // "crash" is the one method here with extra events, and they come before the broadcast that all
  // three share.
  for (const std::string method : {"chat.delta", "crash", "ready"}) {
    SCOPED_TRACE(method);
    auto sent = deliver(method, {{"b", 1}, {"a", "x"}});
    std::vector<Sent> expected;
    if (method == "crash") {
      // The bubble tells of the crash first, placed beside the pet (both windows here are 0 × 0).
      expected.push_back({"bubble", "bubble-anchor", R"({"maxHeight":510,"side":"above","x":0.0})"});
      expected.push_back({"bubble", "bubble-open", R"({"at":1767225600000,"mode":"error","reason":"crash"})"});
    }
    expected.push_back({"*", "brain-event", R"({"method":")" + method + R"(","params":{"a":"x","b":1}})"});
    EXPECT_EQ(sent, expected);
  }
}

// Besides being forwarded, a notification updates the running turn, which the test reads back from
// the shared Chat.
TEST_F(NotificationTable, TheChatTurnSeesItsNotificationsBeforeThePages) {
  auto turn = chat::RunningTurn::begin(*chat, "t1");
  ASSERT_TRUE(turn);
  auto sent = deliver("chat.delta", {{"token", "t1"}, {"delta", "Hel"}});
  EXPECT_EQ(sent, (std::vector<Sent>{{"*", "brain-event", R"({"method":"chat.delta","params":{"delta":"Hel","token":"t1"}})"}}));
  // The delta "Hel" has become the turn's text, although the pages were sent the notification
  // unchanged.
  EXPECT_EQ(chat->active(), (chat::ActiveTurn{.token = "t1", .text = "Hel"}));

  // An approval: the bubble asks, the pet acts it out, then the pages hear of it.
  sent = deliver("approval.ask", {{"token", "t1"}, {"id", "a1"}});
  EXPECT_EQ(sent, (std::vector<Sent>{
                      {"bubble", "bubble-anchor", R"({"maxHeight":510,"side":"above","x":0.0})"},
                      {"bubble", "bubble-open",
                       R"({"at":1767225600000,"mode":"authorization","request":{"id":"a1","token":"t1"}})"},
                      {"pet", "companion-motion", R"({"kind":"authorization"})"},
                      {"*", "brain-event", R"({"method":"approval.ask","params":{"id":"a1","token":"t1"}})"},
                  }));
}

}  // namespace
}  // namespace quimbly
