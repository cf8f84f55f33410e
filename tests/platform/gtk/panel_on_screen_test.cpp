// The chat panel as a user has it, on a real X server: the companion is on, the pet stands where the user
// left it, and the panel shortcut opens the panel at the right edge of the screen, full height, beside
// the pet, drawn in the desktop's appearance and holding the keyboard. The shortcut pressed again closes
// it; a place the user moves it to is remembered in "chat-window.json" and it opens there again. Run in the light and the dark appearance;
// the screenshots of the panel beside the pet are kept in the build folder ("screenshots/", the path
// printed) for a person to look at.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/processes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include "platform/gtk/screen_helpers.h"
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quimbly::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kScreenWidth = 1280, kScreenHeight = 800;

struct Appearance {
  const char* name;
  const char* gtk_theme;
  std::uint8_t sheet[3];  // the panel's colour in it
  std::uint8_t field[3];  // the question box's
  const char* screenshot;
};

// The remembered place in "chat-window.json", once it is there: {"width", "height", "pos"}.
json::Value remembered(const fs::path& file) {
  if (!fs::exists(file)) return nullptr;
  auto place = json::parse(read_file(file));
  return place ? *place : json::Value(nullptr);
}

TEST(PanelOnScreenTest, ThePanelShortcutOpensThePanelBesideThePetAndClosesIt) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  for (const Appearance& appearance : {
           Appearance{"light", "Adwaita", {0xff, 0xff, 0xff}, {0xf3, 0xf4, 0xf6}, "chat-panel.png"},
           Appearance{"dark", "Adwaita:dark", {0x23, 0x24, 0x28}, {0x1a, 0x1b, 0x1e}, "chat-panel-dark.png"}}) {
    SCOPED_TRACE(appearance.name);
    OnScreen on_screen;
    auto& [server, home, child, reap, x, pet] = on_screen;
    companion_switched_on(home);
    auto environment = program_environment(server, home);
    environment["GTK_THEME"] = appearance.gtk_theme;
    ASSERT_NO_FATAL_FAILURE(on_screen.start(environment));
    (void)wait_pet_drawn(x, pet, home.path() / "run");
    PageCalls pet_calls(home.path() / "run", "pet");
    const image::Picture sheet = pet_calls.pet_sheet();

    // The user drags the pet left of where the panel will stand: the pointer goes there holding the pet
    // by its middle, and the pet page asks for the pet to follow it.
    ::Display* user = XOpenDisplay(server.display().c_str());
    ASSERT_NE(user, nullptr);
    XTestFakeMotionEvent(user, -1, 560, 640, CurrentTime);
    XSync(user, False);
    ASSERT_EQ(pet_calls.invoke("drag_pet", {{"grabX", 80}, {"grabY", 100}, {"release", true}}),
              (json::Value{{"ok", nullptr}}));
    Box pet_box;
    eventually([&] {
      pet_box = box_of(x, pet);
      return pet_box.x == 480 && pet_box.y == 540;
    }, kStartBound);
    // The program has taken its shortcuts (after the pet was drawn).
    eventually([&] { return shortcut_taken(user, XK_1); }, kStartBound);

    // The panel shortcut: the panel stands at the screen's right edge, 400 wide and full height with a
    // margin of 8 all round, and takes the keyboard.
    press(user, {XK_Control_L, XK_Shift_L, XK_1});
    const ::Window panel = wait_other_window(x, pet);
    ASSERT_NE(panel, 0u);
    const Box expected{kScreenWidth - 8 - 400, 8, 400, kScreenHeight - 16};
    Box box;
    eventually([&] {
      box = box_of(x, panel);
      return box.x == expected.x && box.y == expected.y && box.width == expected.width &&
             box.height == expected.height && has_focus(x, panel);
    }, kStartBound);
    // Its page draws the sheet in the appearance's colour, the question box at its foot.
    eventually([&] {
      const image::Picture shot = capture(x, panel, static_cast<unsigned>(box.width), static_cast<unsigned>(box.height));
      return same_colour(shot.pixel(12, static_cast<unsigned>(box.height / 2)), appearance.sheet) &&
             same_colour(shot.pixel(static_cast<unsigned>(box.width / 2), static_cast<unsigned>(box.height - 30)),
                         appearance.field);
    }, kStartBound);
    // Beside the pet, which still shows whole.
    EXPECT_LE(pet_box.x + pet_box.width, box.x);
    EXPECT_LT(distance_to_nearest_cell(capture(x, pet, pet_box.width, pet_box.height), sheet), kSameCell);
    const auto left = static_cast<std::uint32_t>(pet_box.x - 16);
    keep_screenshot(image::crop(capture(x, DefaultRootWindow(x), kScreenWidth, kScreenHeight), left, 0,
                                kScreenWidth - left, kScreenHeight),
                    build_dir, appearance.screenshot);

    // The shortcut again, with the panel in front and holding the keyboard: the panel closes.
    auto shown = [&] {
      const std::vector<::Window> windows = program_windows(x);
      return std::ranges::find(windows, panel) != windows.end();
    };
    press(user, {XK_Control_L, XK_Shift_L, XK_1});
    eventually([&] { return !shown(); }, kStartBound);

    // Opened again, the user moves it (the desktop moves the window as the user asks): the place is
    // remembered once the move has settled, and the panel opens there next time.
    press(user, {XK_Control_L, XK_Shift_L, XK_1});
    eventually([&] { return shown() && has_focus(x, panel); }, kStartBound);
    XMoveWindow(user, panel, 640, 8);
    XSync(user, False);
    const fs::path file = program_data(home) / "chat-window.json";
    eventually([&] {
      const json::Value place = remembered(file);
      return place.is_object() && place.value("pos", json::Value(nullptr)) == json::Value::array({640, 8});
    }, kStartBound);
    EXPECT_EQ(remembered(file).value("width", 0.0), 400.0);
    eventually([&] { return has_focus(x, panel); }, kStartBound);
    press(user, {XK_Control_L, XK_Shift_L, XK_1});
    eventually([&] { return !shown(); }, kStartBound);
    press(user, {XK_Control_L, XK_Shift_L, XK_1});
    eventually([&] {
      const Box moved = box_of(x, panel);
      return shown() && moved.x == 640 && moved.y == 8;
    }, kStartBound);

    PageCalls calls(home.path() / "run", "chat");
    XCloseDisplay(user);
    XCloseDisplay(x);
    expect_quits(calls, child);
  }
}

}  // namespace
}  // namespace quimbly::testing
