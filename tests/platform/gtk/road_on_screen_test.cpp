// The whole road a user takes, again and again in one run of the program on a real X server, with the
// stand-in brain and a real keyring: a model set up in the Quimbly window (the key saved in the keyring,
// tested, used), a question typed into the bubble and answered there, the chat panel opened and closed
// with its shortcut, a focus round started with the clock beside the pet and stopped, and a reminder
// rung and acknowledged. Every page talks to the program through WebKit's message handler all along,
// with answers coming back from workers, and the program must still run after each round. (The program
// once died in WebKit's allocator after the first question that followed a set-up; what brought it down,
// a JavaScript context of WebKit's kept past WebKit's own use, is held to account by the shell's own test,
// GtkShellTest.AnAnswerGivenAfterWebKitLetItsContextGoReachesThePage. This one keeps the whole road.)
//
// The suite runs a few rounds; QUIMBLY_ROAD_ROUNDS asks for more by hand (with Malloc=1 in the
// environment, WebKit uses the system allocator, so valgrind or AddressSanitizer see its frees).
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <source_location>
#include <thread>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "focus_clock/focus_clock.h"
#include "testing/processes.h"
#include "testing/program.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include "platform/gtk/screen_helpers.h"
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#include "platform/gtk/x_window.h"

namespace quimbly::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kScreenWidth = 1280, kScreenHeight = 800;
constexpr int kSuiteRounds = 2;

int rounds() {
  const char* asked = std::getenv("QUIMBLY_ROAD_ROUNDS");
  const int n = asked != nullptr ? std::atoi(asked) : 0;
  return n > 0 ? n : kSuiteRounds;
}

// Whether the chat history holds `question` answered with `answer`.
bool history_holds(PageCalls& calls, std::string_view question, std::string_view answer) {
  const json::Value reply = calls.invoke("chat_history");
  if (!reply.contains("ok") || !reply["ok"].is_array()) return false;
  return std::ranges::any_of(reply["ok"], [&](const json::Value& turn) {
    return turn.value("question", "") == question && turn.value("answer", "") == answer;
  });
}

// The window of the program that holds the keyboard, if any.
::Window focused_program_window(::Display* x) {
  for (::Window w : program_windows(x)) {
    if (has_focus(x, w)) return w;
  }
  return 0;
}

bool shows(::Display* x, ::Window window) {
  const std::vector<::Window> windows = program_windows(x);
  return std::ranges::find(windows, window) != windows.end();
}


// The notices due, as the bubble reads them.
json::Value pending(PageCalls& bubble) {
  const json::Value reply = bubble.invoke("pending_reminders");
  return reply.contains("ok") && reply["ok"].is_array() ? reply["ok"] : json::Value::array();
}

TEST(RoadOnScreenTest, TheWholeRoadAgainAndAgainInOneRun) {
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  companion_switched_on(home);
  const fs::path runtime = home.path() / "run";
  auto environment = program_environment(server, home);
  // The stand-in brain passes every model test; its chat answers "You said: " and the question.
  const json::Value scenario{
      {"test", json::Value::array({{{"result", {{"canSee", false}, {"firstMs", 5}, {"model", "deepseek-chat"}}}}})},
      {"test_tools", json::Value::array({{{"result", {{"toolStatus", "yes"}}}}})},
  };
  environment["COMPANION_BRAIN_SCENARIO"] = json::compact(scenario);
  ASSERT_NO_FATAL_FAILURE(on_screen.start(environment, {.keyring = true}));
  ::Display* user = XOpenDisplay(server.display().c_str());
  ASSERT_NE(user, nullptr);
  (void)wait_pet_drawn(x, pet, runtime);
  PageCalls pet_calls(runtime, "pet");
  // The user drags the pet left of where the panel stands, as the panel's own test does.
  XTestFakeMotionEvent(user, -1, 560, 640, CurrentTime);
  XSync(user, False);
  ASSERT_EQ(pet_calls.invoke("drag_pet", {{"grabX", 80}, {"grabY", 100}, {"release", true}}), (json::Value{{"ok", nullptr}}));
  Box pet_box;
  eventually([&] {
    pet_box = box_of(x, pet);
    return pet_box.x == 480 && pet_box.y == 540;
  }, kStartBound);
  PageCalls main_calls(runtime, "quimbly");
  PageCalls bubble_calls(runtime, "bubble");
  const fs::path reminders = program_data(home) / "brain" / "shared-v1" / "reminders.sqlite3";

  // Where the focus clock stands collapsed for this pet (see the clock's own test).
  const auto unit = focus_clock::size_unit(static_cast<std::uint32_t>(pet_box.width), 1);
  const platform::LogicalSize head = focus_clock::head_size(unit);
  const platform::LogicalSize full = focus_clock::full_size(unit);
  const platform::PhysicalPosition at = focus_clock::anchor(
      {pet_box.x, pet_box.y, static_cast<std::uint32_t>(pet_box.width), static_cast<std::uint32_t>(pet_box.height)},
      static_cast<std::uint32_t>(full.width), static_cast<std::uint32_t>(full.height), 4,
      {0, 0, kScreenWidth, kScreenHeight}, focus_clock::kDefaultTop, focus_clock::kDefaultMiddle);
  const Box collapsed{at.x + static_cast<int>(full.width - head.width) / 2,
                      at.y + static_cast<int>(full.height - head.height) / 2, static_cast<int>(head.width),
                      static_cast<int>(head.height)};
  const Box panel_box{kScreenWidth - 8 - 400, 8, 400, kScreenHeight - 16};
  auto window_at = [&](const Box& wanted) -> ::Window {
    for (::Window w : program_windows(x)) {
      const Box b = box_of(x, w);
      if (w != pet && b.x == wanted.x && b.y == wanted.y && b.width == wanted.width && b.height == wanted.height) return w;
    }
    return 0;
  };

  // Waits for `done` like `eventually`; past the bound, the screen and the program's windows are kept
  // for a person to look at before the test gives up.
  auto until = [&](std::string_view what, const std::function<bool()>& done, std::source_location where = std::source_location::current()) {
    const auto give_up_at = std::chrono::steady_clock::now() + kStartBound;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= give_up_at) {
        const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
        keep_screenshot(capture(x, DefaultRootWindow(x), kScreenWidth, kScreenHeight), build_dir ? build_dir : ".", "road-stuck.png");
        for (::Window w : program_windows(x)) {
          const Box b = box_of(x, w);
          std::cout << "window " << w << " \"" << title_of(x, w) << "\" " << b.x << "," << b.y << " " << b.width << "x" << b.height
                    << (has_focus(x, w) ? " (keyboard)" : "") << std::endl;
        }
        for (pid_t pid : descendants(child)) std::cout << "process " << pid << " " << command_of(pid) << std::endl;
        give_up(what, kStartBound, where);
      }
      std::this_thread::yield();
    }
  };

  const int total = rounds();
  for (int round = 1; round <= total; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string n = std::to_string(round);

    // ---- A model set up in the Quimbly window: the key saved in the keyring, tested, used ----
    ASSERT_EQ(pet_calls.invoke("open_quimbly"), (json::Value{{"ok", nullptr}}));
    ::Window quimbly = 0;
    until("the Quimbly window", [&] {
      for (::Window w : program_windows(x)) {
        if (w != pet && title_of(x, w) == "Quimbly") quimbly = w;
      }
      return quimbly != 0;
    });
    json::Value shown = main_calls.invoke("model_setup_view", {{"service", "deepseek"}});
    ASSERT_TRUE(shown.contains("ok")) << json::compact(shown);
    json::Value draft = shown["ok"]["draft"];
    draft["model"] = "deepseek-chat";
    shown = main_calls.invoke("model_setup_save_key", {{"draft", draft}, {"key", "sk-road-" + n + "-0123456789"}});
    ASSERT_TRUE(shown.contains("ok")) << json::compact(shown);
    const json::Value tested =
        main_calls.invoke("model_setup_test", {{"draft", draft}, {"revision", shown["ok"]["revision"]}});
    ASSERT_TRUE(tested.contains("ok")) << json::compact(tested);
    const json::Value used = main_calls.invoke("model_setup_use", {{"ticket", tested["ok"]["ticket"]}});
    ASSERT_TRUE(used.contains("ok")) << json::compact(used);
    EXPECT_EQ(used["ok"].value("enabled", false), true);
    // Done, the user closes the Quimbly window with its title bar's button (the window manager's request;
    // the test's server has no window manager to keep the pet above it).
    ask_to_close(user, quimbly);
    until("the Quimbly window closed", [&] { return !shows(x, quimbly); });

    // ---- A question typed into the bubble, answered there ----
    // Until the companion has its bubble again after the change of model, a click on the pet opens the
    // Quimbly window instead, as the pet's page does whenever the bubble cannot open: the user closes
    // it and clicks again.
    ::Window bubble = 0;
    for (int clicks = 1;; ++clicks) {
      ASSERT_LE(clicks, 5) << "the bubble never opened on a click on the pet";
      click(user, pet_box.x + pet_box.width / 2, pet_box.y + pet_box.height / 2);
      ::Window opened_instead = 0;
      until("the bubble holding the keyboard", [&] {
        bubble = focused_program_window(x);
        for (::Window w : program_windows(x)) {
          if (w != pet && title_of(x, w) == "Quimbly") opened_instead = w;
        }
        return opened_instead != 0 || (bubble != 0 && bubble != pet);
      });
      if (opened_instead == 0) break;
      ask_to_close(user, opened_instead);
      until("the Quimbly window closed", [&] { return !shows(x, opened_instead); });
    }
    const std::string question = "Round " + n + ": could a pet like me visit the moon?";
    type_text(user, question);
    press(user, {XK_Return});
    until("the answer in the chat history", [&] { return history_holds(bubble_calls, question, "You said: " + question); });
    // Put away; the page may bring it back once more to show the answer whole, when the answer reached
    // the history before the page drew it: it is put away again.
    until("the bubble put away", [&] {
      if (shows(x, bubble)) {
        EXPECT_EQ(bubble_calls.invoke("hide_bubble"), (json::Value{{"ok", nullptr}}));
      }
      return !shows(x, bubble);
    });

    // ---- The chat panel opened with its shortcut, holding the keyboard, and closed with it ----
    press(user, {XK_Control_L, XK_Shift_L, XK_1});
    ::Window panel = 0;
    until("the panel holding the keyboard", [&] {
      panel = window_at(panel_box);
      return panel != 0 && has_focus(x, panel);
    });
    // Its page has drawn its sheet and, at its foot, the question box (the light appearance's colours).
    until("the panel's page drawn", [&] {
      const image::Picture shot = capture(x, panel, static_cast<unsigned>(panel_box.width), static_cast<unsigned>(panel_box.height));
      const std::uint8_t sheet[3] = {0xff, 0xff, 0xff}, field[3] = {0xf3, 0xf4, 0xf6};
      return same_colour(shot.pixel(12, static_cast<unsigned>(panel_box.height / 2)), sheet) &&
             same_colour(shot.pixel(static_cast<unsigned>(panel_box.width / 2), static_cast<unsigned>(panel_box.height - 30)), field);
    });
    press(user, {XK_Control_L, XK_Shift_L, XK_1});
    until("the panel closed", [&] { return !shows(x, panel); });

    // ---- A focus round: the clock stands beside the pet, then goes with the round ----
    const json::Value started = pet_calls.invoke("focus_start", {{"minutes", 25}});
    ASSERT_TRUE(started.contains("ok")) << json::compact(started);
    ::Window clock = 0;
    until("the clock beside the pet", [&] { return (clock = window_at(collapsed)) != 0; });
    EXPECT_EQ(pet_calls.invoke("focus_stop").contains("ok"), true);
    until("the clock gone with the round", [&] { return !shows(x, clock); });

    // ---- A reminder rings in the bubble and is acknowledged ----
    until("the reminders database", [&] { return fs::exists(reminders); });
    const std::string message = "Stretch your back, round " + n;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    const ScriptRun inserted = run_bounded(
        {"sqlite3", reminders.string(),
         "INSERT INTO reminders(id,pet,message,rule,next_at,paused,request_key) VALUES (" + std::to_string(100 + round) +
             ",'pimsy','" + message + "','{\"kind\":\"interval\",\"seconds\":3600}'," + std::to_string(now) + ",0,'road-" + n +
             "');"});
    ASSERT_EQ(inserted.status, 0) << inserted.output;
    json::Value due;
    until("the reminder's notice", [&] {
      due = pending(bubble_calls);
      return std::ranges::any_of(due, [&](const json::Value& notice) { return notice.value("message", "") == message; });
    });
    json::Value items = json::Value::array();
    for (const json::Value& notice : due) items.push_back({{"id", notice["id"]}, {"revision", notice["revision"]}});
    EXPECT_TRUE(bubble_calls.invoke("resolve_reminders", {{"items", items}, {"snooze", false}}).contains("ok"));
    until("the notice acknowledged", [&] { return pending(bubble_calls).empty(); });
    EXPECT_EQ(bubble_calls.invoke("hide_bubble"), (json::Value{{"ok", nullptr}}));

    // The program still runs: nothing on the road brought it down.
    ASSERT_TRUE(std::ranges::any_of(descendants(child), [](pid_t pid) { return command_of(pid) == "quimbly"; }))
        << "the program ended in round " << round;
    std::cout << "road: round " << round << " of " << total << " passed" << std::endl;
  }

  XCloseDisplay(user);
  XCloseDisplay(x);
  expect_quits(pet_calls, child);
}

}  // namespace
}  // namespace quimbly::testing
