// The focus clock as a user has it, on a real X server: the program starts with a focus round running
// (as an earlier run left it in "focus.json"), and the clock stands collapsed above the pet, above it in
// the windows' stacking too, a window that never takes the keyboard. The user's click on it, while
// another window has the focus, opens it at once to its full size about its centre. The screenshot of
// the pet with its clock open is kept in the build folder ("screenshots/", the path printed).
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "focus_clock/focus_clock.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include "platform/gtk/screen_helpers.h"
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include "platform/gtk/x_window.h"

namespace quimbly::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kScreenWidth = 1280, kScreenHeight = 800;

// A focus round of 25 minutes, half run, that runs on when the program starts: the clock's strip is half
// filled once its page has its state. No tip comes up in the bubble: on a busy machine it could come over
// the clock just as the test clicks it.
void focus_running(const TempDir& home) {
  const fs::path folder = program_data(home) / "brain" / "shared-v1";
  no_bubbles(home);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  json::Value timer{{"phase", "focus"}, {"endsAt", now + 25 * 30000},  {"length", 25 * 60000},
                    {"pausedLeft", nullptr}, {"round", 0}, {"longBreak", false}};
  write_file(folder / "focus.json", json::Value{{"settings", json::Value::object()}, {"days", json::Value::object()},
                                                {"timer", timer}}.dump(2));
}

// Whether the window manager is told never to give `window` the keyboard (its input hint off).
bool refuses_keyboard(::Display* x, ::Window window) {
  XWMHints* hints = XGetWMHints(x, window);
  if (hints == nullptr) return false;
  const bool refuses = (hints->flags & InputHint) != 0 && hints->input == False;
  XFree(hints);
  return refuses;
}

// Whether `window` asks to be kept above others (_NET_WM_STATE_ABOVE in its _NET_WM_STATE).
bool asks_above(::Display* x, ::Window window) {
  const std::vector<unsigned long> state = items_of(x, window, "_NET_WM_STATE");
  return std::find(state.begin(), state.end(), XInternAtom(x, "_NET_WM_STATE_ABOVE", False)) != state.end();
}

// Where the clock goes for the pet at `pet_box`, at scale 1 on a screen without panels: its collapsed
// head, and the size of its full face.
struct ClockPlace {
  Box collapsed;
  platform::LogicalSize full;
};
ClockPlace clock_place(const Box& pet_box) {
  const auto unit = focus_clock::size_unit(static_cast<std::uint32_t>(pet_box.width), 1);
  const platform::LogicalSize head = focus_clock::head_size(unit);
  const platform::LogicalSize full = focus_clock::full_size(unit);
  const platform::PhysicalPosition at = focus_clock::anchor(
      {pet_box.x, pet_box.y, static_cast<std::uint32_t>(pet_box.width), static_cast<std::uint32_t>(pet_box.height)},
      static_cast<std::uint32_t>(full.width), static_cast<std::uint32_t>(full.height), 4,
      {0, 0, kScreenWidth, kScreenHeight}, focus_clock::kDefaultTop, focus_clock::kDefaultMiddle);
  return {{at.x + static_cast<int>(full.width - head.width) / 2, at.y + static_cast<int>(full.height - head.height) / 2,
           static_cast<int>(head.width), static_cast<int>(head.height)},
          full};
}

// The program's window other than `pet` standing at `collapsed` (the clock), once there is one. The test
// ends when none comes within the bound, saying which windows it saw.
::Window wait_clock(::Display* x, ::Window pet, const Box& pet_box, const Box& collapsed,
                    std::source_location where = std::source_location::current()) {
  ::Window clock = 0;
  std::vector<std::vector<int>> seen;
  eventually(
      [&] {
        seen.clear();
        for (::Window w : program_windows(x)) {
          const Box box = box_of(x, w);
          seen.push_back({box.x, box.y, box.width, box.height});
          if (w != pet && box.x == collapsed.x && box.y == collapsed.y && box.width == collapsed.width &&
              box.height == collapsed.height) {
            clock = w;
          }
        }
        return clock != 0;
      },
      kStartBound,
      [&] {
        return "no clock; pet " + std::to_string(pet_box.x) + "," + std::to_string(pet_box.y) + " " +
               std::to_string(pet_box.width) + "x" + std::to_string(pet_box.height) + "; windows " +
               ::testing::PrintToString(seen);
      },
      where);
  return clock;
}

// Returns once the clock's page, collapsed at `box`, takes clicks. It does once it has loaded, which a
// loaded machine can hold up past its first frame: the page shows the round's state, the strip filled in
// the phase's colour on its left half (it listens for clicks before it asks for the state) and its right
// half plain.
void wait_clock_ready(::Display* x, ::Window clock, const Box& box) {
  eventually(
      [&] {
        const image::Picture shot = capture(x, clock, static_cast<unsigned>(box.width), static_cast<unsigned>(box.height));
        const std::uint8_t* fill = shot.pixel(static_cast<unsigned>(box.width / 5), static_cast<unsigned>(box.height / 2));
        const std::uint8_t* rest = shot.pixel(static_cast<unsigned>(box.width * 4 / 5), static_cast<unsigned>(box.height / 2));
        auto tinted = [](const std::uint8_t* p) { return p[0] > p[1] + 30 && p[0] > p[2] + 30; };
        return tinted(fill) && !tinted(rest);
      },
      kStartBound);
}

TEST(ClockOnScreenTest, TheClockStandsAboveThePetNeverTakesTheKeyboardAndOpensOnAClick) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  focus_running(home);
  ASSERT_NO_FATAL_FAILURE(on_screen.start());
  const Box pet_box = wait_pet_drawn(x, pet, home.path() / "run");

  const ClockPlace place = clock_place(pet_box);
  const platform::LogicalSize full = place.full;

  // The clock shows collapsed, above the pet's head and over the pet in the stacking (the window of the
  // clock's place and size).
  const ::Window clock = wait_clock(x, pet, pet_box, place.collapsed);
  ASSERT_NE(clock, 0u);
  Box box = box_of(x, clock);
  EXPECT_LT(box.y + box.height, pet_box.y + pet_box.height * 3 / 10);
  const std::vector<::Window> stacked = program_windows(x);  // bottom first
  EXPECT_GT(std::ranges::find(stacked, clock) - stacked.begin(), std::ranges::find(stacked, pet) - stacked.begin());
  EXPECT_TRUE(refuses_keyboard(x, clock));
  EXPECT_TRUE(asks_above(x, clock));

  // The user's click on it, the keyboard elsewhere: it opens at once to its full size about its centre,
  // and still does not hold the keyboard.
  XSetInputFocus(x, pet, RevertToParent, CurrentTime);
  XSync(x, False);
  ::Display* user = XOpenDisplay(server.display().c_str());
  ASSERT_NE(user, nullptr);
  wait_clock_ready(x, clock, box);
  // It grows in an animation that passes its full size and comes back to it, and the window manager may
  // show a new size a moment before the new place: the test looks until it sees the full size about the
  // centre, and reads no second time (a second look could fall in the overshoot).
  Box opened;
  bool open = false;
  click(user, box.x + box.width / 2, box.y + box.height / 2);
  eventually(
      [&] {
        opened = box_of(x, clock);
        open = opened.width == static_cast<int>(full.width) && opened.height == static_cast<int>(full.height) &&
               std::abs(opened.x + opened.width / 2.0 - (box.x + box.width / 2.0)) <= 1 &&
               std::abs(opened.y + opened.height / 2.0 - (box.y + box.height / 2.0)) <= 1;
        return open;
      },
      kStartBound,
      [&] {
        return "the clock at " + std::to_string(opened.x) + "," + std::to_string(opened.y) + " " +
               std::to_string(opened.width) + "x" + std::to_string(opened.height) + "; closed at " +
               std::to_string(box.x) + "," + std::to_string(box.y) + " " + std::to_string(box.width) + "x" +
               std::to_string(box.height) + ", full " + std::to_string(full.width) + "x" + std::to_string(full.height);
      });
  ASSERT_TRUE(open) << "the clock did not open to its full size about its centre on a click";
  EXPECT_FALSE(has_focus(x, clock));
  XCloseDisplay(user);

  // Kept for a person to look at: the pet with its clock open, once the page has drawn its face.
  eventually([&] {
    const image::Picture shot = capture(x, clock, static_cast<unsigned>(opened.width), static_cast<unsigned>(opened.height));
    return shot.pixel(static_cast<unsigned>(opened.width / 2), static_cast<unsigned>(opened.height / 2))[3] != 0;
  }, kStartBound);
  const int left = std::max(0, std::min(pet_box.x, opened.x) - 16);
  const int top = std::max(0, std::min(pet_box.y, opened.y) - 16);
  const int right = std::min(kScreenWidth, std::max(pet_box.x + pet_box.width, opened.x + opened.width) + 16);
  const int bottom = std::min(kScreenHeight, pet_box.y + pet_box.height + 16);
  keep_screenshot(image::crop(capture(x, DefaultRootWindow(x), kScreenWidth, kScreenHeight), static_cast<std::uint32_t>(left),
                              static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(right - left),
                              static_cast<std::uint32_t>(bottom - top)),
                  build_dir, "focus-clock.png");
  XCloseDisplay(x);
}

// The client windows as the window manager stacks them, bottom first (_NET_CLIENT_LIST_STACKING).
std::vector<::Window> managed_stacking(::Display* x) {
  return items_of(x, DefaultRootWindow(x), "_NET_CLIENT_LIST_STACKING");
}

// On a desktop with a window manager (openbox), a click on the pet raises the pet; the clock, laid over
// the pet's head, stays above it all the same, and the user's next click on the clock opens it instead
// of reaching the pet beneath.
TEST(ClockOnScreenTest, AClickThatRaisesThePetLeavesTheClockAboveIt) {
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  focus_running(home);
  ASSERT_NO_FATAL_FAILURE(on_screen.start());
  const Box pet_box = wait_pet_drawn(x, pet, home.path() / "run");
  const ClockPlace place = clock_place(pet_box);
  const ::Window clock = wait_clock(x, pet, pet_box, place.collapsed);
  ASSERT_NE(clock, 0u);
  wait_clock_ready(x, clock, place.collapsed);

  // The window manager comes and takes both windows in hand, as they are. It carries the session's mark,
  // so that it ends with the session however the test ends.
  const std::string mark = reap->mark;
  const std::size_t equals = mark.find('=');
  const pid_t manager = spawn_with({"openbox", "--sm-disable"}, {{"DISPLAY", server.display()},
                                                                 {"HOME", home.path().string()},
                                                                 {mark.substr(0, equals), mark.substr(equals + 1)}});
  ASSERT_GT(manager, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      wait_child(pid);
    }
  } stopping{manager};
  eventually([&] {
    const std::vector<::Window> stacked = managed_stacking(x);
    return std::ranges::find(stacked, pet) != stacked.end() && std::ranges::find(stacked, clock) != stacked.end();
  }, kStartBound);

  ::Display* user = XOpenDisplay(server.display().c_str());
  ASSERT_NE(user, nullptr);
  // The click on the pet's body, below the clock: the window manager raises the pet before the pet
  // hears the press.
  // The user's next click comes once the window manager has raised the pet and the program has put the
  // clock back above it: one at once could land on the pet before the clock is back and make a
  // double-click of the two. The window manager's restacks are heard as changes of its stacking list,
  // each kept in the order it came, so that the raise is not missed however soon the clock is back.
  const ::Window root = DefaultRootWindow(x);
  const Atom stacking = XInternAtom(x, "_NET_CLIENT_LIST_STACKING", False);
  XSelectInput(x, root, PropertyChangeMask);
  XSync(x, False);
  click(user, pet_box.x + pet_box.width / 2, pet_box.y + pet_box.height * 3 / 4);
  bool restacked = false;
  std::vector<::Window> stacked;
  eventually([&] {
    while (XPending(x) > 0) {
      XEvent event;
      XNextEvent(x, &event);
      restacked = restacked || (event.type == PropertyNotify && event.xproperty.atom == stacking);
    }
    stacked = managed_stacking(x);
    return restacked && std::ranges::find(stacked, clock) - stacked.begin() > std::ranges::find(stacked, pet) - stacked.begin();
  }, kStartBound, [&] {
    return restacked ? "the clock went under the pet: " + ::testing::PrintToString(stacked)
                     : std::string("the window manager did not raise the pet");
  });
  XSelectInput(x, root, NoEventMask);

  // The clock opens on the next click, so it, not the pet, had it.
  const Box head = box_of(x, clock);
  click(user, head.x + head.width / 2, head.y + head.height / 2);
  XCloseDisplay(user);
  eventually(
      [&] {
        const Box now = box_of(x, clock);
        return now.width == static_cast<int>(place.full.width) && now.height == static_cast<int>(place.full.height);
      },
      kStartBound,
      [&] {
        const Box now = box_of(x, clock);
        return ::testing::PrintToString(std::vector<int>{now.x, now.y, now.width, now.height}) +
               " is where the clock stands after a click at its head; the stacking, bottom first: " +
               ::testing::PrintToString(managed_stacking(x)) + " (pet " + std::to_string(pet) + ", clock " +
               std::to_string(clock) + ")";
      });
  XCloseDisplay(x);
}

}  // namespace
}  // namespace quimbly::testing
