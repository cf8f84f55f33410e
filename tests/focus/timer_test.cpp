// The focus timer as the pages drive it and as its tick ends its phases: a program in memory, the test
// clock moved instead of waiting, the tick's own thread noticing each end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_files.h"
#include "focus/operations.h"
#include "focus/program.h"
#include "platform/window_labels.h"

namespace quimbly::focus::testing {
namespace {

using json::Record;
using json::Value;

// One moment in the timer's life: at `at` (ms after the start) a command, or the tick ("tick": the
// clock moved there, and the tick's announcement awaited); then the snapshot's phase, round, endsAt
// and length, and the announced moment (null: nothing announced).
struct Row {
  std::int64_t at;
  const char* what;
  Value args;
  const char* phase;
  std::uint32_t round;
  std::int64_t ends_at;  // after the start
  std::int64_t length;
  Value moment;
};

class FocusTimer : public FocusProgram {
 protected:
  // Plays the rows in order, each checked before the next.
  void play(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + " at " + std::to_string(row.at));
      const std::size_t before = changes().size();
      Record state;
      if (std::string(row.what) == "tick") {
        state = tick_to(kStart + row.at)["state"];
      } else {
        clock.set(kStart + row.at);
        state = answer(row.what, row.args);
      }
      EXPECT_EQ(state["phase"], row.phase);
      EXPECT_EQ(state["round"], row.round);
      EXPECT_EQ(state["endsAt"], row.ends_at == 0 ? 0 : kStart + row.ends_at);
      EXPECT_EQ(state["length"], row.length);
      if (row.moment.is_null()) {
        EXPECT_EQ(changes().size(), before) << "announced: " << changes().back()["moment"];
      } else {
        ASSERT_EQ(changes().size(), before + 1);
        EXPECT_EQ(changes().back()["moment"], row.moment);
        EXPECT_EQ(changes().back()["state"]["phase"], row.phase);
      }
    }
  }
};

TEST_F(FocusTimer, ANewInstallationIsIdleWithTheDefaultsAndWritesNothing) {
  const Record state = answer("focus_state");
  EXPECT_EQ(state["phase"], "idle");
  EXPECT_EQ(state["endsAt"], 0);
  EXPECT_EQ(state["round"], 0);
  EXPECT_EQ(state["pausedLeft"], nullptr);
  EXPECT_EQ(state["now"], kStart);
  EXPECT_EQ(state["settings"], to_json(Settings{}));
  EXPECT_EQ(state["today"], 0);
  EXPECT_EQ(state["week"].size(), 7u);
  EXPECT_FALSE(std::filesystem::exists(companion() / "focus.json"));
  EXPECT_TRUE(changes().empty());
}

TEST_F(FocusTimer, TheStateMachineOnTheClock) {
  play({
      // A round of the stored 25 minutes; restarted in its middle as a 1-minute round (0 means 1).
      {0, "focus_start", Value::object(), "focus", 0, 25 * kMin, 25 * kMin, "Started"},
      {10 * kMin, "focus_start", {{"minutes", 0}}, "focus", 0, 11 * kMin, kMin, "Started"},
      // Noticed exactly 60 s after its end: still in time.
      {12 * kMin, "tick", nullptr, "done", 1, 11 * kMin, kMin, "Finished"},
      {12 * kMin, "focus_pause", Value::object(), "done", 1, 11 * kMin, kMin, nullptr},
      {12 * kMin, "focus_resume", Value::object(), "done", 1, 11 * kMin, kMin, nullptr},
      {13 * kMin, "focus_rest", Value::object(), "break", 1, 18 * kMin, 5 * kMin, "BreakStarted"},
      {13 * kMin, "focus_rest", Value::object(), "break", 1, 18 * kMin, 5 * kMin, nullptr},
      // Paused with 4 minutes left; its end passes unnoticed; resumed, it runs the 4 minutes from then.
      {14 * kMin, "focus_pause", Value::object(), "break", 1, 18 * kMin, 5 * kMin, "Paused"},
      {30 * kMin, "focus_resume", Value::object(), "break", 1, 34 * kMin, 5 * kMin, "Resumed"},
      {34 * kMin, "tick", nullptr, "rested", 1, 34 * kMin, 5 * kMin, "BreakOver"},
      // From rested the round count is kept; 500 minutes are 180.
      {35 * kMin, "focus_start", {{"minutes", 500}}, "focus", 1, 215 * kMin, 180 * kMin, "Started"},
      // Noticed 60 001 ms after its end: it finished while nobody was there.
      {215 * kMin + 60'001, "tick", nullptr, "done", 2, 215 * kMin, 180 * kMin, "FinishedAway"},
      {216 * kMin, "focus_stop", Value::object(), "idle", 0, 0, 0, "Ended"},
      {216 * kMin, "focus_stop", Value::object(), "idle", 0, 0, 0, nullptr},
      {216 * kMin, "focus_rest", Value::object(), "idle", 0, 0, 0, nullptr},
  });
  // Both rounds that ran out were logged with their whole length and count for today.
  const Record state = answer("focus_state");
  EXPECT_EQ(state["today"], 2);
  EXPECT_EQ(state["todayMinutes"], 181);
  EXPECT_EQ(state["sessions"], Record::parse(R"([{"at": 1767226200000, "done": true, "minutes": 1},
                                                 {"at": 1767227700000, "done": true, "minutes": 180}])"));
  EXPECT_EQ(state["streak"], 1);
  // The focus clock was told at every announced change whether the timer is on.
  std::lock_guard lock(mutex);
  EXPECT_EQ(clock_on, (std::vector<bool>{true, true, true, true, true, true, true, true, true, false}));
}

TEST_F(FocusTimer, BreaksStartAndEndByThemselvesWhenAsked) {
  answer("focus_settings", {{"settings",
                             {{"focusMinutes", 1}, {"breakMinutes", 2}, {"longBreakMinutes", 3}, {"longEvery", 2},
                              {"autoBreak", true}, {"autoNext", true}}}});
  play({
      {0, "focus_start", Value::object(), "focus", 0, kMin, kMin, "Started"},
      {kMin, "tick", nullptr, "break", 1, 3 * kMin, 2 * kMin, "Finished"},
      {3 * kMin, "tick", nullptr, "focus", 1, 4 * kMin, kMin, "BreakOver"},
      // The second round: a long break, counted from when the tick noticed the end.
      {4 * kMin + 500, "tick", nullptr, "break", 2, 7 * kMin + 500, 3 * kMin, "Finished"},
  });
  EXPECT_EQ(answer("focus_state")["longBreak"], true);
}

TEST_F(FocusTimer, StoppingARoundLogsTheWholeMinutesSpentButCountsNoRound) {
  answer("focus_start");
  clock.set(kStart + 30'000);
  EXPECT_EQ(answer("focus_stop")["sessions"], Record::array());
  EXPECT_EQ(changes().back()["moment"], "GaveUp");
  EXPECT_EQ(changes().back()["ended"], nullptr);

  answer("focus_start");
  clock.set(kStart + 30'000 + 12 * kMin + 30'000);
  const Record state = answer("focus_stop");
  EXPECT_EQ(changes().back()["ended"], (Record{{"at", kStart + 30'000}, {"done", false}, {"minutes", 12}}));
  EXPECT_EQ(state["todayMinutes"], 12);
  EXPECT_EQ(state["today"], 0);
  EXPECT_EQ(state["streak"], 0);

  // Paused, it counts what was done until the pause.
  answer("focus_start");
  clock.advance(std::chrono::minutes(3));
  answer("focus_pause");
  clock.advance(std::chrono::minutes(40));
  answer("focus_stop");
  EXPECT_EQ(changes().back()["ended"]["minutes"], 3);
}

TEST_F(FocusTimer, APausedRoundIsNotEndedWhenItsEndPasses) {
  answer("focus_start", {{"minutes", 1}});
  answer("focus_pause");
  clock.set(kStart + 10 * kMin);
  const Record state = answer("focus_state");
  EXPECT_EQ(state["phase"], "focus");
  EXPECT_EQ(state["pausedLeft"], kMin);
  const Record resumed = answer("focus_resume");
  EXPECT_EQ(resumed["endsAt"], kStart + 11 * kMin);
  EXPECT_EQ(resumed["pausedLeft"], nullptr);
  EXPECT_EQ(tick_to(kStart + 11 * kMin)["moment"], "Finished");
}

// The program quits in the middle of a round and starts again after its end: the tick ends it at once,
// for the day of the restart.
TEST_F(FocusTimer, ARestartContinuesTheRoundAndEndsItWhenItsTimeHasCome) {
  answer("focus_start");
  clock.set(kStart + 10 * kMin);
  close_program();
  open_program();
  const Record state = answer("focus_state");
  EXPECT_EQ(state["phase"], "focus");
  EXPECT_EQ(state["endsAt"], kStart + 25 * kMin);

  close_program();
  clock.set(kStart + 26 * 60 * kMin);  // the next day
  const std::size_t before = changes().size();
  open_program();
  quimbly::testing::eventually([&] { return changes().size() > before; });
  const Record change = changes().back();
  EXPECT_EQ(change["moment"], "FinishedAway");
  EXPECT_EQ(change["ended"], (Record{{"at", kStart}, {"done", true}, {"minutes", 25}}));
  EXPECT_EQ(change["state"]["today"], 1);
  EXPECT_EQ(change["state"]["week"][6], (Record{{"count", 1}, {"day", "2026-01-02"}, {"minutes", 25}}));
}

TEST_F(FocusTimer, TheFocusBubbleOpensOrIsToldWhenItIsShown) {
  answer("focus_start", {{"minutes", 1}});
  tick_to(kStart + kMin);
  // The bubble comes after "focus-changed", on the tick's thread.
  quimbly::testing::eventually([&] { return !emitted("bubble-open").empty(); });
  auto opened = emitted("bubble-open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].payload, (Record{{"at", kStart + kMin}, {"focus", "done"}, {"mode", "focus"}}));
  EXPECT_TRUE(emitted(kBubbleFocusEvent).empty());

  // The bubble is up now: the next one is only told.
  answer("focus_rest");
  tick_to(kStart + 7 * kMin);
  quimbly::testing::eventually([&] { return !emitted(kBubbleFocusEvent).empty(); });
  EXPECT_EQ(emitted("bubble-open").size(), 1u);
  auto told = emitted(kBubbleFocusEvent);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].target, window_labels::kBubble);
  EXPECT_EQ(told[0].payload, "rested");
}

TEST_F(FocusTimer, SettingsAreSanitizedAndAnnouncedWithoutAMoment) {
  answer("focus_start");
  const Record state = answer(
      "focus_settings", {{"settings", {{"focusMinutes", 0}, {"longEvery", 1}, {"volume", 250}, {"ambient", "waves"}}}});
  Settings expected;
  expected.focusMinutes = 1;
  expected.longEvery = 2;
  expected.volume = 100;
  EXPECT_EQ(state["settings"], to_json(expected));
  EXPECT_EQ(state["endsAt"], kStart + 25 * kMin);  // the running round keeps its end
  EXPECT_EQ(changes().back()["moment"], nullptr);
  EXPECT_EQ(changes().back()["ended"], nullptr);
  EXPECT_EQ(load(companion()).settings, expected);
  EXPECT_FALSE(call("focus_settings", {{"settings", {{"volume", -1}}}}));
  EXPECT_FALSE(call("focus_start", {{"minutes", "ten"}}));
}

TEST_F(FocusTimer, ADamagedFileIsKeptBesideAndTheTimerStartsFromTheDefaults) {
  close_program();
  const std::string damaged = R"({"days": {"2025-12-30": 3}, "timer": {"phase": "nap"}})";
  quimbly::testing::write_file(companion() / "focus.json", damaged);
  open_program();
  EXPECT_EQ(answer("focus_state")["settings"], to_json(Settings{}));
  answer("focus_start");
  EXPECT_EQ(quimbly::testing::read_file(companion() / "focus.json.bad"), damaged);
  EXPECT_EQ(load(companion()).timer->phase, Phase::focus);
}

TEST_F(FocusTimer, TheQuestionsOfTheRestOfTheProgram) {
  EXPECT_FALSE(on(timer.get()));
  answer("focus_settings", {{"settings", {{"holdReminders", true}}}});
  answer("focus_start", {{"minutes", 1}});
  EXPECT_TRUE(on(timer.get()));
  EXPECT_TRUE(active(timer.get()));
  EXPECT_TRUE(holds_reminders(timer.get()));
  answer("focus_pause");
  EXPECT_TRUE(active(timer.get()));
  answer("focus_resume");
  tick_to(kStart + kMin);
  EXPECT_TRUE(on(timer.get()));
  EXPECT_FALSE(active(timer.get()));
  EXPECT_FALSE(holds_reminders(timer.get()));

  // A program whose timer is registered but not set up yet: idle, and its operations wait for it.
  app::App bare(desktop.services(), clock, 1);
  const auto bare_timer = [&bare] {
    auto registered = bare.state<Focus>();
    return registered ? *registered : nullptr;
  };
  EXPECT_FALSE(on(bare_timer().get()));
  bare.manage(std::make_shared<Focus>());
  EXPECT_FALSE(on(bare_timer().get()));
  EXPECT_FALSE(active(bare_timer().get()));
  EXPECT_FALSE(holds_reminders(bare_timer().get()));
  EXPECT_EQ(snapshot(*bare_timer()), Outcome(std::unexpected(std::string(kNotReady))));
  EXPECT_EQ(focus_start(*bare_timer(), 5), Outcome(std::unexpected(std::string(kNotReady))));
}

}  // namespace
}  // namespace quimbly::focus::testing
