// The delivery of pending notices on the in-process desktop: what reaches the bubble, the pet and the
// Quimbly window for a fresh list, an old one and an empty one, with the bubble shown or hidden, during
// a focus round, and without a bubble; the reports of a clock that cannot work and of a paused reminder;
// and the clock started and stopped with the companion's reminder switch.
#include "reminders/delivery/delivery.h"

#include <gtest/gtest.h>

#include "chat/bubble.h"
#include "focus/focus.h"
#include "focus/operations.h"
#include "reminders/operations.h"
#include "reminders/switch.h"
#include "testing/companion.h"
#include "testing/page_events.h"

namespace quimbly::reminders::delivery {
namespace {

Notice notice(std::int64_t id, std::string message) {
  return {.id = id, .revision = 1, .reminder = id, .pet = "mochi", .message = std::move(message), .due = 5, .missed = false};
}

class DeliveryTest : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    write_pet("mochi", "Mochi", "a small cat");
    serve({}, "mochi");
    ASSERT_TRUE(companion);
    ASSERT_TRUE(desktop.shell.create_window({.label = "pet", .url = "pet.html", .size = {200, 200}}));
    ASSERT_TRUE(desktop.shell.create_window({.label = "quimbly", .url = "quimbly.html", .size = {800, 600}}));
    ASSERT_TRUE(chat::ensure(desktop.shell));
  }

  // The App's focus timer; null when none is registered.
  focus::Focus* timer() {
    auto registered = app.state<focus::Focus>();
    return registered ? registered->get() : nullptr;
  }

  // The delivery's view of the test's App, as the program wires it; what it speaks is noted.
  struct AppSurroundings final : Surroundings {
    explicit AppSurroundings(DeliveryTest& test) : test(test) {}
    std::shared_ptr<State> root() const override {
      auto state = test.app.state<State>();
      return state ? *state : nullptr;
    }
    std::shared_ptr<chat::Chat> chat() const override {
      auto chat = test.app.state<chat::Chat>();
      return chat ? *chat : nullptr;
    }
    bool focusing() const override { return focus::active(test.timer()); }
    bool holds() const override { return focus::holds_reminders(test.timer()); }
    void speak(std::string_view text) const override { test.spoken.emplace_back(text); }
    DeliveryTest& test;
  };

  // The clock's recipient for the test's companion, as the program makes it.
  std::unique_ptr<Delivery> delivery() {
    return std::make_unique<Delivery>(desktop.shell, clock, companion->dir(), std::make_unique<AppSurroundings>(*this));
  }

  Status deliver(const std::vector<Notice>& notices, bool fresh) { return delivery()->publish(notices, fresh); }
  std::filesystem::path logs() const { return companion->dir() / "logs"; }
  // The events sent since `from` (the bubble's placement aside), as "target event".
  std::vector<std::string> sent(std::size_t from) const { return names(events(from)); }
  std::vector<platform::Emitted> events(std::size_t from) const {
    std::vector<platform::Emitted> found;
    const auto all = desktop.events.all();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].event != "bubble-anchor") found.push_back(all[i]);
    }
    return found;
  }
  static std::vector<std::string> names(const std::vector<platform::Emitted>& events) {
    std::vector<std::string> names;
    for (const auto& one : events) names.push_back(one.target + " " + one.event);
    return names;
  }
  bool bubble_visible() { return desktop.shell.is_visible("bubble").value_or(false); }

  std::vector<std::string> spoken;
};

TEST_F(DeliveryTest, AFreshListOpensTheBubbleMovesThePetAndSpeaks) {
  const std::size_t from = desktop.events.size();
  ASSERT_TRUE(deliver({notice(1, "water the plants"), notice(2, "stretch")}, true));

  EXPECT_TRUE(bubble_visible());
  EXPECT_EQ(sent(from), (std::vector<std::string>{"bubble bubble-open", "pet companion-motion", "bubble reminders-due",
                                                  "quimbly reminders-changed"}));
  const auto all = events(from);
  EXPECT_EQ(all[0].payload["mode"], "reminder");
  EXPECT_EQ(json::compact(all[1].payload), R"({"kind":"reminder"})");
  // Each notice with its members in their declared order, as the pages read them everywhere.
  EXPECT_EQ(json::compact(all[2].payload),
            R"([{"id":1,"revision":1,"reminder":1,"pet":"mochi","message":"water the plants","due":5,"missed":false},)"
            R"({"id":2,"revision":1,"reminder":2,"pet":"mochi","message":"stretch","due":5,"missed":false}])");
  EXPECT_EQ(spoken, (std::vector<std::string>{"water the plants"}));
  EXPECT_NE(testing::read_file(logs() / "brain.log").find("reminder delivery: 2 items"), std::string::npos);
}

// A bubble that shows already is not opened again; a list with nothing new (the user acknowledged a
// notice) only updates the bubble and the Quimbly window, even when it is empty.
TEST_F(DeliveryTest, OnlyAFreshListOpensTheBubble) {
  ASSERT_TRUE(desktop.shell.show("bubble"));
  std::size_t from = desktop.events.size();
  ASSERT_TRUE(deliver({notice(1, "tea")}, true));
  EXPECT_EQ(sent(from), (std::vector<std::string>{"pet companion-motion", "bubble reminders-due", "quimbly reminders-changed"}));

  ASSERT_TRUE(desktop.shell.hide("bubble"));
  from = desktop.events.size();
  ASSERT_TRUE(deliver({}, false));
  EXPECT_EQ(sent(from), (std::vector<std::string>{"bubble reminders-due", "quimbly reminders-changed"}));
  EXPECT_EQ(json::compact(events(from)[0].payload), "[]");
  EXPECT_FALSE(bubble_visible());
  EXPECT_EQ(spoken.size(), 1u);
}

// During a focus round the bubble still opens, but the pet keeps still and nothing is spoken.
TEST_F(DeliveryTest, AFocusRoundKeepsThePetStillAndQuiet) {
  auto focus_timer = std::make_shared<focus::Focus>();
  ASSERT_TRUE(app.manage(focus_timer));
  ASSERT_TRUE(focus::watch(app.shell(), app, focus_timer, companion->dir()));
  ASSERT_TRUE(focus::focus_start(*focus_timer, 25));
  ASSERT_TRUE(focus::active(timer()));
  const std::size_t from = desktop.events.size();
  ASSERT_TRUE(deliver({notice(1, "tea")}, true));
  std::vector<std::string> names = sent(from);
  EXPECT_EQ(std::count(names.begin(), names.end(), "pet companion-motion"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "bubble reminders-due"), 1);
  EXPECT_TRUE(bubble_visible());
  EXPECT_TRUE(spoken.empty());
}

TEST_F(DeliveryTest, WithoutABubbleNothingIsSent) {
  ASSERT_TRUE(desktop.shell.destroy("bubble"));
  const std::size_t from = desktop.events.size();
  auto delivered = deliver({notice(1, "tea")}, true);
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error(), "disabled");
  EXPECT_TRUE(sent(from).empty());
}

// The reports the clock's recipient makes: a clock that cannot work, once per run, to every window; a paused
// reminder in the bubble and to every window, with the list read again.
TEST_F(DeliveryTest, TheClockReportsReachTheWindowsAndTheLog) {
  const std::unique_ptr<Delivery> made = delivery();
  std::size_t from = desktop.events.size();
  made->down("disk I/O error");
  auto all = events(from);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].event, kErrorEvent);
  EXPECT_EQ(all[0].payload, "Reminder timing is unavailable for now");
  EXPECT_NE(testing::read_file(logs() / "brain.log").find("reminder scheduler unavailable"), std::string::npos);

  from = desktop.events.size();
  made->paused({{.id = 7, .name = "bins out", .error = "Invalid time zone"}});
  std::vector<std::string> names = sent(from);
  EXPECT_EQ(std::count(names.begin(), names.end(), "bubble bubble-open"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "quimbly reminders-changed"), 1);
  all = events(from);
  const auto open = std::find_if(all.begin(), all.end(),
                                 [](const auto& one) { return one.event == "bubble-open"; });
  ASSERT_NE(open, all.end());
  EXPECT_EQ(open->payload["mode"], "error");
  EXPECT_NE(open->payload["reason"].get<std::string>().find("bins out"), std::string::npos);
}

// The companion starts the clock when the reminder switch turns on and stops it when it turns off: a
// reminder due while it runs is delivered; the alarm rings nothing once it is stopped.
TEST_F(DeliveryTest, TheCompanionRunsTheClockWithTheReminderSwitch) {
  auto reminders = std::make_shared<Switch>(clock, companion->dir(), delivery());
  // The program's features, with this reminder switch.
  struct WithClock final : testing::AppFeatures {
    WithClock(app::App& app, std::shared_ptr<Switch> reminders) : AppFeatures(app), reminders(std::move(reminders)) {}
    Status switch_reminders(bool on) override { return reminders->set(on); }
    std::shared_ptr<Switch> reminders;
  };
  testing::plug(*companion, app, {}, std::make_shared<WithClock>(app, reminders));
  auto made = create_mode(companion->dir(),
                          {.pet = "mochi", .message = "tea", .rule = *schedule::Schedule::parse(R"({"kind":"once","after_seconds":1})"),
                           .request_key = "k", .mode = "notify"},
                          {.ms = clock.now_ms()});
  ASSERT_TRUE(made) << made.error();

  companion::Settings settings = companion->settings();
  settings.enabled = true;
  settings.reminders = true;
  {
    std::lock_guard configuration(companion->configuration());
    ASSERT_TRUE(companion->sync_clock(settings));
  }
  ASSERT_TRUE(clock.await_waiters(1, std::chrono::seconds(10)));
  clock.advance(std::chrono::seconds(1));
  testing::eventually([&] {
    for (const auto& one : desktop.events.all()) {
      if (one.event == "reminders-due" && one.payload.size() == 1) return true;
    }
    return false;
  });

  settings.reminders = false;
  {
    std::lock_guard configuration(companion->configuration());
    ASSERT_TRUE(companion->sync_clock(settings));
  }
  EXPECT_EQ(reminders->alarm.disconnect(), nullptr);
}

}  // namespace
}  // namespace quimbly::reminders::delivery
