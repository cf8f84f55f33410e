// The program on an X server of its own whose session bus has no status area (no StatusNotifier watcher),
// as on many desktops: the tray's menu is out of reach, so
//  - a second start while it runs (on the same session bus) ends at once with status 0 and brings the
//    running program forward: its Quimbly window, and the pet that was hidden;
//  - the pet's own menu carries Quit, which ends the program with nothing of its session left running;
//  - a shortcut key another program holds when the program takes its keys is claimed once that program
//    lets it go, and said held until then.
// Screenshots of the Quimbly window brought forward and of the pet's menu are kept in the build folder
// ("screenshots/") for a person to look at.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "testing/processes.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include "platform/gtk/screen_helpers.h"
#include "platform/gtk/x_window.h"
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace quimbly::testing {
namespace {

namespace fs = std::filesystem;

// The session bus the program `root` (dbus-run-session's pid) runs on, from the program's environment.
std::string bus_of(pid_t root) {
  for (pid_t pid : descendants(root)) {
    if (command_of(pid) != "quimbly") continue;
    std::ifstream environ(fs::path("/proc") / std::to_string(pid) / "environ", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < all.size()) {
      const std::size_t end = all.find('\0', start);
      const std::string entry = all.substr(start, end - start);
      if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) return entry.substr(entry.find('=') + 1);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return {};
}

bool shows(const std::vector<::Window>& windows, ::Window window) {
  return std::ranges::find(windows, window) != windows.end();
}

TEST(DesktopWithoutTrayTest, ASecondStartBringsTheFirstForwardAndThePetsMenuQuits) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  const auto environment = program_environment(server, home);
  ASSERT_NO_FATAL_FAILURE(on_screen.start(environment));
  (void)wait_pet_drawn(x, pet, on_screen.runtime());
  PageCalls calls(on_screen.runtime(), "pet");
  EXPECT_EQ(calls.invoke("hide_pet"), (json::Value{{"ok", nullptr}}));
  eventually([&] { return !shows(program_windows(x), pet); }, kStartBound);

  // The second start, on the first one's bus, as a user starting the program again in that session.
  auto again = environment;
  again["DBUS_SESSION_BUS_ADDRESS"] = bus_of(child);
  ASSERT_NE(again["DBUS_SESSION_BUS_ADDRESS"], "");
  const pid_t second = spawn_with({built_program().string()}, again);
  ASSERT_GT(second, 0);
  const int status = wait_child(second, std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // The first comes forward: the pet shows again and the Quimbly window opens; the settings keep the
  // pet shown.
  ::Window quimbly = 0;
  eventually(
      [&] {
        const auto shown = program_windows(x);
        auto other = std::ranges::find_if(shown, [&](::Window w) { return w != pet && box_of(x, w).width > 500; });
        quimbly = other != shown.end() ? *other : 0;
        return quimbly != 0 && shows(shown, pet);
      },
      kStartBound);
  const json::Value state = calls.invoke("get_state");
  EXPECT_EQ(state["ok"]["settings"].value("visible", false), true) << state.dump();
  const Box window = box_of(x, quimbly);
  eventually([&] {
    const image::Picture shot = capture(x, quimbly, static_cast<unsigned>(window.width), static_cast<unsigned>(window.height));
    std::size_t dark = 0;
    for (std::uint32_t y = 0; y < shot.height; y += 2) {
      for (std::uint32_t px = 0; px < shot.width; px += 2) {
        const std::uint8_t* p = shot.pixel(px, y);
        dark += p[3] != 0 && p[0] < 100 && p[1] < 100 && p[2] < 100;
      }
    }
    return dark > 100;
  }, kStartBound);
  keep_screenshot(capture(x, DefaultRootWindow(x), 1280, 800), build_dir, "second-start-brings-quimbly-forward.png");
  // Only the first program runs.
  std::size_t programs = 0;
  for (pid_t pid : descendants(child)) programs += command_of(pid) == "quimbly";
  EXPECT_EQ(programs, 1u);

  // The user closes the Quimbly window, which stands over the pet on this screen without a window
  // manager; then the pet's menu, opened by the user, ends with Quit, and choosing it ends the program.
  ask_to_close(x, quimbly);
  eventually([&] { return !shows(program_windows(x), quimbly); }, kStartBound);
  const Box pet_box = wait_pet_drawn(x, pet, on_screen.runtime());
  ::Display* user = XOpenDisplay(server.display().c_str());
  ASSERT_NE(user, nullptr);
  right_click(user, pet_box.x + pet_box.width / 2, pet_box.y + pet_box.height / 2);
  ::Window menu = 0;
  eventually(
      [&] {
        const auto open = popups(x, 20);
        menu = open.empty() ? 0 : open.front();
        return menu != 0;
      },
      kStartBound);
  const Box menu_box = box_of(x, menu);
  // Drawn: its light background over most of its box.
  eventually([&] {
    const image::Picture shot = capture(x, menu, static_cast<unsigned>(menu_box.width), static_cast<unsigned>(menu_box.height));
    std::size_t light = 0;
    for (std::uint32_t y = 0; y < shot.height; ++y) {
      for (std::uint32_t px = 0; px < shot.width; ++px) light += shot.pixel(px, y)[0] > 200;
    }
    return light * 2 > std::size_t{shot.width} * shot.height;
  }, kStartBound);
  keep_screenshot(image::crop(capture(x, DefaultRootWindow(x), 1280, 800), std::min(menu_box.x, pet_box.x),
                              std::min(menu_box.y, pet_box.y),
                              std::max(menu_box.x + menu_box.width, pet_box.x + pet_box.width) - std::min(menu_box.x, pet_box.x),
                              std::max(menu_box.y + menu_box.height, pet_box.y + pet_box.height) - std::min(menu_box.y, pet_box.y)),
                  build_dir, "pet-menu-without-tray.png");
  // Quit is the menu's last entry: the user clicks in its row, at the menu's foot.
  click(user, menu_box.x + menu_box.width / 2, menu_box.y + menu_box.height - 14);
  XCloseDisplay(user);
  const int ended = wait_child(child, std::chrono::seconds(30));
  child = -1;
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << "status " << ended;
  XCloseDisplay(x);
}

TEST(DesktopWithoutTrayTest, AShortcutKeyAnotherProgramHeldIsClaimedOnceItIsLetGo) {
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  // Another program holds the clipboard's key, Control+Shift+2, before the program starts.
  ::Display* other = XOpenDisplay(server.display().c_str());
  ASSERT_NE(other, nullptr);
  const ::KeyCode two = XKeysymToKeycode(other, XK_2);
  XGrabKey(other, two, ControlMask | ShiftMask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  ASSERT_NO_FATAL_FAILURE(on_screen.start());
  (void)wait_pet_drawn(x, pet, on_screen.runtime());
  PageCalls calls(on_screen.runtime(), "quimbly");
  json::Value clipboard_key = json::Value::object();
  clipboard_key["keys"] = "Control+Shift+2";
  clipboard_key["action"] = "clipboard";
  json::Value held = json::Value::object();
  held["ok"] = json::Value::array();
  held["ok"].push_back(clipboard_key);
  eventually([&] { return calls.invoke("shortcuts_held") == held; }, kStartBound);

  // The other program lets go: within a few seconds the program holds the key.
  XUngrabKey(other, two, ControlMask | ShiftMask, DefaultRootWindow(other));
  XSync(other, False);
  json::Value none = json::Value::object();
  none["ok"] = json::Value::array();
  eventually([&] { return calls.invoke("shortcuts_held") == none; }, kStartBound);
  EXPECT_TRUE(shortcut_taken(other, XK_2));
  XCloseDisplay(other);
  XCloseDisplay(x);
  expect_quits(calls, child);
}

}  // namespace
}  // namespace quimbly::testing
