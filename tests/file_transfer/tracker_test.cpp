// The pointer tracker poll by poll with a scripted pointer on the sim desktop: what the pet page hears,
// how fast the next poll comes, and the refits; then its thread in an App on the test clock.
#include "file_transfer/tracker.h"

#include "core/app.h"
#include "file_transfer/scene_fixture.h"
#include "testing/page_events.h"
#include "testing/wait.h"

namespace quimbly::file_transfer::tracker {
namespace {

using platform::Pointer;

// The pet anchor at (500, 300), size 160 (cell 160 × 173.3); its body the middle half of the cell:
// (540, 343.3)–(620, 430) on screen. An open region (a pile) at cell-local (170, 0, 80, 86).
constexpr double kAnchorX = 500;
constexpr double kAnchorY = 300;

Pointer at(double x, double y, bool left = false, std::int64_t drags = 0) { return {x, y, left, drags}; }

// The focus timer and the refit as the tests see them: a switch, and a count.
class TrackerTest : public testing_support::SceneTest, public FocusTimer, public Refit {
 protected:
  bool running() const override { return focusing; }
  void refit() override { ++refits; }

  void SetUp() override {
    SceneTest::SetUp();
    ASSERT_TRUE(desktop.shell.show("pet"));
    lab->set_pet_position({kAnchorX, kAnchorY});
    lab->set_pet_body({0.25, 0.25, 0.5, 0.5});
    lab->set_regions({{170, 0, 80, 86}}, {{170, 0, 80, 86}});
    lab->cursor_near.store(false);
    tracker.emplace(desktop.shell, *this, *this, lab, at(0, 0), now);
  }

  // One poll `after` ms after the previous one; the names of the events it sent (pet-cursor left out
  // unless asked), and its next interval in `next`.
  std::vector<std::string> poll(const Pointer& pointer, std::int64_t after, bool with_cursor = false, bool woken = false) {
    const std::size_t before = desktop.events.size();
    now += after;
    next = tracker->poll(pointer, now, woken);
    std::vector<std::string> names;
    const auto all = desktop.events.all();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].event == kCursorEvent && !with_cursor) continue;
      names.push_back(all[i].target + ":" + all[i].event);
    }
    return names;
  }
  json::Value last(std::string_view name) const {
    auto sent = emitted(name);
    return sent.empty() ? json::Value() : json::Value::parse(json::compact(sent.back().payload));
  }

  std::int64_t now = 10'000;
  std::int64_t next = 0;
  bool focusing = false;
  int refits = 0;
  std::optional<Tracker> tracker;
};

using Names = std::vector<std::string>;

TEST_F(TrackerTest, ThePointerIsReportedWhenItMovesAsOftenAsThePetNeedsIt) {
  const struct {
    const char* name;
    Pointer pointer;
    std::int64_t after;
    bool near;
    bool open;
    Names sent;
    std::int64_t next;
  } steps[] = {
      {"first poll: where the pointer is", at(0, 0), 35, false, false, {"pet:pet-cursor"}, kSlowMs},
      {"still: nothing", at(0, 0), 250, false, false, {}, kSlowMs},
      {"moved far away", at(10, 0), 250, false, false, {"pet:pet-cursor"}, kSlowMs},
      {"a pile open: fast polls, far moves held back", at(20, 0), 35, false, true, {}, kFastMs},
      {"held back still", at(30, 0), 35, false, true, {}, kFastMs},
      {"250 ms after the last report", at(40, 0), 180, false, true, {"pet:pet-cursor"}, kFastMs},
      {"near the pet: every move", at(41, 0), 35, true, false, {"pet:pet-cursor"}, kFastMs},
      {"near, moved 1.9 s ago", at(41, 0), 1900, true, false, {}, kFastMs},
      {"near, still for 2 s: slow", at(41, 0), 100, true, false, {}, kSlowMs},
      {"the button down far away: every move", at(45, 0, true), 35, false, false,
       {"pet:pet-cursor", "pet:lab-collapse", "pet:lab-pointer"}, kFastMs},
      {"held", at(46, 0, true), 35, false, false, {"pet:pet-cursor"}, kFastMs},
      {"released: fast once more", at(46, 0), 35, false, false, {"pet:lab-pointer"}, kFastMs},
      {"then slow", at(46, 0), 35, false, false, {}, kSlowMs},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    lab->cursor_near.store(step.near);
    lab->open.store(step.open);
    EXPECT_EQ(poll(step.pointer, step.after, true), step.sent);
    EXPECT_EQ(next, step.next);
  }
  EXPECT_EQ(last(kCursorEvent), json::parse(R"({"x":46.0,"y":0.0})").value());

  // While the focus timer runs the focus clock follows the pointer too.
  platform::WindowConfig clock_window;
  clock_window.label = "clock";
  ASSERT_TRUE(desktop.shell.create_window(clock_window));
  focusing = true;
  EXPECT_EQ(poll(at(60, 0), 250, true), (Names{"pet:pet-cursor", "clock:pet-cursor"}));
}

TEST_F(TrackerTest, APressAwayCollapsesThePilesAndAReleaseRefits) {
  const struct {
    const char* name;
    Pointer press;
    Names sent;
  } cases[] = {
      {"away from everything", at(100, 100, true), {"pet:lab-collapse", "pet:lab-pointer"}},
      {"on the pet's body", at(580, 380, true), {"pet:lab-collapse", "pet:lab-pointer"}},
      {"on a pile's top edge", at(700, 300, true), {"pet:lab-pointer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int refitted = refits;
    EXPECT_EQ(poll(c.press, 35), c.sent);
    EXPECT_EQ(last(kPointerEvent)["left"], true);
    Pointer up = c.press;
    up.left_pressed = false;
    EXPECT_EQ(poll(up, 35), (Names{"pet:lab-pointer"}));
    const json::Value released = last(kPointerEvent);
    EXPECT_EQ(released["left"], false);
    EXPECT_EQ(released["petX"], c.press.x - kAnchorX);
    EXPECT_EQ(released["petY"], c.press.y - kAnchorY);
    EXPECT_EQ(refits, refitted + 1);
  }
  // "x", "y": relative to the window's corner, "near": within 16 points of the body.
  ASSERT_TRUE(desktop.shell.user_moves("pet", {480, 284}));
  poll(at(630, 440, true), 35);
  const json::Value pressed = last(kPointerEvent);
  EXPECT_EQ(pressed["x"], 150.0);
  EXPECT_EQ(pressed["y"], 156.0);
  EXPECT_EQ(pressed["near"], true);
  EXPECT_EQ(pressed["external"], false);
  poll(at(637, 447), 35);
  EXPECT_EQ(last(kPointerEvent)["near"], false);
}

TEST_F(TrackerTest, ADragFromAnotherApplicationShowsOverThePet) {
  // The button goes down in another application; its drag starts a poll later.
  EXPECT_EQ(poll(at(300, 380, true), 35), (Names{"pet:lab-collapse", "pet:lab-pointer"}));
  EXPECT_EQ(poll(at(303, 380, true, 1), 35), (Names{"pet:lab-collapse"}));
  EXPECT_EQ(poll(at(310, 380, true, 1), 35), Names{});  // far from the pet
  // Within 16 points of the body: shown, and the bubble looks at it every poll.
  EXPECT_EQ(poll(at(525, 380, true, 1), 35), (Names{"pet:file-transfer-drag", "pet:bubble-look"}));
  EXPECT_EQ(last(kDragOverEvent), true);
  EXPECT_EQ(last(kLookEvent), json::parse(R"({"typing":true,"x":525.0,"y":380.0})").value());
  EXPECT_EQ(poll(at(560, 380, true, 1), 35), (Names{"pet:bubble-look"}));
  // Over a pile: still over.
  EXPECT_EQ(poll(at(700, 320, true, 1), 35), (Names{"pet:bubble-look"}));
  // Away, back, and released over the pet.
  EXPECT_EQ(poll(at(900, 600, true, 1), 35), (Names{"pet:file-transfer-drag"}));
  EXPECT_EQ(last(kDragOverEvent), false);
  EXPECT_EQ(poll(at(560, 380, true, 1), 35), (Names{"pet:file-transfer-drag", "pet:bubble-look"}));
  EXPECT_EQ(poll(at(560, 380, false, 1), 35), (Names{"pet:file-transfer-drag", "pet:lab-pointer"}));
  EXPECT_EQ(last(kDragOverEvent), false);
}

TEST_F(TrackerTest, TheUsersOwnDragsNeverShowAsOutsideDrags) {
  const struct {
    const char* name;
    Pointer press;
    bool pet_dragged;
    bool dragging_out;
  } cases[] = {
      {"the pet moved from its body", at(580, 380, true), false, false},
      {"files dragged out of a pile", at(700, 320, true), false, false},
      {"a drag from elsewhere while the pet is dragged", at(300, 380, true), true, false},
      {"a drag from elsewhere while files are dragged out", at(300, 380, true), false, true},
  };
  std::int64_t drags = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab->pet_dragged.store(c.pet_dragged);
    lab->dragging_out.store(c.dragging_out);
    lab->drag_has_files.store(true);
    Pointer press = c.press;
    press.drag_sequence = drags;
    poll(press, 35);
    ++drags;  // the system's drag starts
    for (const Pointer& p : {at(c.press.x + 1, c.press.y, true, drags), at(560, 390, true, drags), at(565, 390, true, drags)}) {
      const Names sent = poll(p, 35);
      EXPECT_EQ(std::count(sent.begin(), sent.end(), "pet:file-transfer-drag"), 0);
      EXPECT_EQ(std::count(sent.begin(), sent.end(), "pet:bubble-look"), 0);
    }
    lab->dragging_out.store(false);
    poll(at(565, 390, false, drags), 35);
    EXPECT_FALSE(lab->pet_dragged.load());
    EXPECT_FALSE(lab->drag_has_files.load());
  }
}

TEST_F(TrackerTest, WithoutAPlacedPetOrAVisibleWindowOnlyThePointerIsReported) {
  // The pet not placed by the holding area: presses tell the page nothing.
  auto unplaced = file_transfer::open({.identifier = "app.quimbly.desktop", .data_dir = dir / "other",
                                       .cache_dir = dir / "cache2", .pet_size = 160, .clock = clock});
  ASSERT_TRUE(unplaced);
  tracker.emplace(desktop.shell, *this, *this, *unplaced, at(0, 0), now);
  EXPECT_EQ(poll(at(300, 380, true), 35, true), (Names{"pet:pet-cursor"}));
  EXPECT_EQ(poll(at(300, 390, false), 250, true), (Names{"pet:pet-cursor"}));
  EXPECT_EQ(refits, 0);

  // The pet window hidden, then gone: slow polls and no pointer until it is back.
  tracker.emplace(desktop.shell, *this, *this, lab, at(0, 0), now);
  ASSERT_TRUE(desktop.shell.hide("pet"));
  EXPECT_EQ(poll(at(10, 10, true), 35, true), (Names{"pet:pet-cursor"}));
  EXPECT_TRUE(tracker->hidden());
  EXPECT_EQ(poll(at(20, 10, false), 35, true), Names{});
  EXPECT_EQ(next, kSlowMs);
  ASSERT_TRUE(desktop.shell.destroy("pet"));
  EXPECT_EQ(poll(at(30, 10, true), 250, true), Names{});
  EXPECT_EQ(poll(at(40, 10, false), 250, true), Names{});
  EXPECT_EQ(next, kSlowMs);
  EXPECT_EQ(refits, 0);

  // Made again: the next idle poll finds it, refits, and the pointer is followed again.
  platform::WindowConfig pet;
  pet.label = "pet";
  pet.size = {160, 160 * 208.0 / 192.0};
  ASSERT_TRUE(desktop.shell.create_window(pet));
  EXPECT_EQ(poll(at(50, 10), 250, true), Names{});
  EXPECT_FALSE(tracker->hidden());
  EXPECT_EQ(refits, 1);
  EXPECT_EQ(poll(at(60, 10), 250, true), (Names{"pet:pet-cursor"}));
  EXPECT_EQ(poll(at(300, 380, true), 35), (Names{"pet:lab-collapse", "pet:lab-pointer"}));
}

TEST_F(TrackerTest, IdlePollsLookAtThePetWindowEveryFiveSeconds) {
  poll(at(0, 0), 4999);
  EXPECT_EQ(refits, 0);
  poll(at(0, 0), 1);
  EXPECT_EQ(refits, 1);
  lab->dragging_out.store(true);
  poll(at(0, 0), 5000);
  EXPECT_EQ(refits, 1);  // never while files are dragged out
}

TEST_F(TrackerTest, AStillPointerWhosePlaceWasReportedLetsTheTrackerRestUntilTheIdleLook) {
  poll(at(0, 0), 250);  // the first place is reported at once
  EXPECT_TRUE(tracker->resting());
  EXPECT_EQ(tracker->until_idle_check(now), 4750);
  poll(at(10, 0), 100);  // moved: the place is held back (far from the pet, 100 ms after the last)
  EXPECT_FALSE(tracker->resting());
  poll(at(10, 0), 100);  // still, but its place is not reported yet
  EXPECT_FALSE(tracker->resting());
  poll(at(10, 0), 100);
  EXPECT_EQ(last("pet-cursor")["x"].get<double>(), 10);
  EXPECT_TRUE(tracker->resting());
  poll(at(10, 0, true), 250);  // a press where it stood
  EXPECT_FALSE(tracker->resting());
  poll(at(10, 0), 35);
  poll(at(10, 0), 35);
  EXPECT_TRUE(tracker->resting());
  lab->open.store(true);  // a pile open: fast polls
  poll(at(10, 0), 250);
  EXPECT_FALSE(tracker->resting());
  lab->open.store(false);
  poll(at(10, 0), 250);
  EXPECT_TRUE(tracker->resting());
  EXPECT_EQ(tracker->until_idle_check(now), 4465);  // 5 s after the last release

  // Woken by the pointer with the idle look overdue: the first look is no idle moment even though the
  // button reads up (a press may not show yet), and the next look comes at the usual interval.
  const int refitted = refits;
  EXPECT_EQ(poll(at(10, 0), 6000, false, true), Names{});
  EXPECT_EQ(refits, refitted);
  EXPECT_FALSE(tracker->resting());
  EXPECT_EQ(next, kSlowMs);
  EXPECT_EQ(poll(at(10, 0, true), 35), (Names{"pet:lab-collapse", "pet:lab-pointer"}));  // the press shows now
  EXPECT_EQ(refits, refitted);
  EXPECT_EQ(poll(at(10, 0), 35), Names{"pet:lab-pointer"});
  EXPECT_EQ(refits, refitted + 1);  // the refit after the release
  // Woken with the button still up at the next look too: that look is an idle one.
  poll(at(10, 0), 35);
  EXPECT_TRUE(tracker->resting());
  poll(at(12, 0), 5000, false, true);
  EXPECT_EQ(refits, refitted + 1);
  poll(at(12, 0), 250);
  EXPECT_EQ(refits, refitted + 2);

  // Hidden, the pet window is looked at every 250 ms: no rest.
  EXPECT_TRUE(desktop.shell.hide("pet"));
  poll(at(12, 0), 5000);
  EXPECT_TRUE(tracker->hidden());
  EXPECT_FALSE(tracker->resting());
  EXPECT_EQ(next, kSlowMs);
}

// The thread in an App on the test clock, with the pet window and the holding area of the scene tests;
// the focus timer off, refits ignored.
class TrackerThreadTest : public testing_support::SceneTest, public FocusTimer {
 protected:
  struct NoRefit final : Refit {
    void refit() override {}
  };
  bool running() const override { return false; }
};

TEST_F(TrackerThreadTest, TheThreadPollsOnTheAppsClockUntilTheAppStops) {
  desktop.session.pointer.set_pointer(at(5, 6));
  {
    app::App app{desktop.services(), clock, 1};
    ASSERT_TRUE(spawn(app, app.pointer(), lab, desktop.shell, *this, std::make_shared<NoRefit>()));
    // Time moves on until the thread has polled (its sleep may begin after any one step).
    quimbly::testing::eventually([&] {
      clock.advance(std::chrono::milliseconds(kSlowMs));
      desktop.shell.pump();  // the main thread sends what the tracker's thread gave
      for (const auto& e : desktop.events.all()) {
        if (e.event == kCursorEvent) return true;
      }
      return false;
    });
  }  // the App stops the thread on its way out
}

// Where the desktop tells when the pointer moves, the thread at rest waits for that: a movement is
// reported with the test clock standing still.
TEST_F(TrackerThreadTest, AtRestTheThreadWaitsForThePointerToMove) {
  lab->cursor_near.store(false);
  ASSERT_TRUE(desktop.shell.show("pet"));
  auto& pointer = desktop.session.pointer;
  pointer.hear_activity();
  pointer.set_pointer(at(5, 6));
  auto reported = [&](double x) {
    for (const auto& e : desktop.events.all()) {
      if (e.event == kCursorEvent && json::Value::parse(json::compact(e.payload))["x"].get<double>() == x) return true;
    }
    return false;
  };
  {
    app::App app{desktop.services(), clock, 1};
    ASSERT_TRUE(spawn(app, app.pointer(), lab, desktop.shell, *this, std::make_shared<NoRefit>()));
    // The first polls report the pointer's place; then the thread rests.
    quimbly::testing::eventually([&] {
      if (pointer.armed()) return true;
      clock.advance(std::chrono::milliseconds(kFastMs));
      return false;
    });
    desktop.shell.pump();  // the main thread sends what the tracker's thread gave
    EXPECT_TRUE(reported(5));
    lab->cursor_near.store(true);  // near the pet, a new place is reported at once
    pointer.set_pointer(at(50, 60));
    quimbly::testing::eventually([&] {
      desktop.shell.pump();
      return reported(50);
    });
  }  // the App stops the thread, which disarms its wake-up on the way out
  EXPECT_FALSE(pointer.armed());
}

}  // namespace
}  // namespace quimbly::file_transfer::tracker
