// The pet as a user has it, on a real X server: its own menu on a right click (no page menu of the
// browser), each entry doing its thing; a double-click that opens the Quimbly window, on the model
// set-up while the companion has no model; the focus clock and the speech bubble following the pet
// the user drags, a long answer below the pet where the room is, cut to it; and the start line with no
// pet on the screen. Run in the light and the dark appearance; the screenshots are kept in the build
// folder ("screenshots/", the paths printed) for a person to look at.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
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
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include "platform/gtk/x_window.h"

namespace quimbly::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280, kScreenHeight = 800;

struct Appearance {
  const char* name;
  const char* gtk_theme;
  const char* suffix;  // of the screenshots' names
};
constexpr Appearance kAppearances[] = {{"light", "Adwaita", ""}, {"dark", "Adwaita:dark", "-dark"}};

std::string shot_name(std::string_view stem, const Appearance& appearance) {
  return std::string(stem) + appearance.suffix + ".png";
}

// The companion's folder as an earlier run leaves it (upgraded), in English, with the feature tips off
// so that none comes between the test and what it looks at; the companion switched on or off.
void companion_in_english(const TempDir& home, bool on) {
  const fs::path companion = program_data(home) / "brain" / "shared-v1";
  write_file(companion / "migration.json", R"({"backup": "backup-v1-e2e", "overflow": 0, "version": 1})");
  write_file(companion / "settings.json", on ? R"({"credentialRef": "none", "enabled": true, "language": "en"})"
                                             : R"({"credentialRef": "none", "enabled": false, "language": "en"})");
  write_file(companion / "tips.json", R"({"guideShown": true, "off": true})");
}

// A focus round of 25 minutes that runs on when the program starts: the clock shows beside the pet.
void focus_running(const TempDir& home) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  json::Value timer{{"phase", "focus"}, {"endsAt", now + 25 * 60000}, {"length", 25 * 60000},
                    {"pausedLeft", nullptr}, {"round", 0}, {"longBreak", false}};
  write_file(program_data(home) / "brain" / "shared-v1" / "focus.json",
             json::Value{{"settings", json::Value::object()}, {"days", json::Value::object()}, {"timer", timer}}.dump(2));
}

// The viewable windows straight under the root that the window manager is not to handle (menus,
// popups), each with its box.
std::vector<std::pair<::Window, Box>> popups(::Display* x) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<std::pair<::Window, Box>> found;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || !attributes.override_redirect) continue;
    // GTK's own small helpers (1 × 1, or off the screen) are no menu.
    if (attributes.width < 60 || attributes.height < 60) continue;
    found.push_back({children[i], box_of(x, children[i])});
  }
  if (children) XFree(children);
  return found;
}

// The user's right click at (`x`, `y`): the menu that comes, with its box.
Box right_click_menu(::Display* x, ::Display* user, int at_x, int at_y) {
  const auto before = popups(x);
  XTestFakeMotionEvent(user, -1, at_x, at_y, CurrentTime);
  XTestFakeButtonEvent(user, 3, True, CurrentTime);
  XTestFakeButtonEvent(user, 3, False, CurrentTime);
  XSync(user, False);
  Box menu;
  eventually([&] {
    for (const auto& [window, box] : popups(x)) {
      if (std::ranges::none_of(before, [&](const auto& seen) { return seen.first == window; })) {
        menu = box;
        return true;
      }
    }
    return false;
  }, kStartBound);
  return menu;
}

// The Quimbly window once it shows (titled "Quimbly", as the pet's window is too), or 0.
::Window quimbly_window(::Display* x, ::Window pet) {
  for (::Window w : program_windows(x)) {
    if (w != pet && title_of(x, w) == "Quimbly") return w;
  }
  return 0;
}

// A part of the screen around `boxes`, `margin` pixels wider on each side, kept within the screen.
image::Picture screen_around(::Display* x, std::initializer_list<Box> boxes, int margin = 16) {
  int left = kScreenWidth, top = kScreenHeight, right = 0, bottom = 0;
  for (const Box& b : boxes) {
    left = std::min(left, b.x);
    top = std::min(top, b.y);
    right = std::max(right, b.x + b.width);
    bottom = std::max(bottom, b.y + b.height);
  }
  left = std::max(0, left - margin);
  top = std::max(0, top - margin);
  right = std::min(kScreenWidth, right + margin);
  bottom = std::min(kScreenHeight, bottom + margin);
  return image::crop(capture(x, DefaultRootWindow(x), kScreenWidth, kScreenHeight), static_cast<std::uint32_t>(left),
                     static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(right - left),
                     static_cast<std::uint32_t>(bottom - top));
}

// Whether `window`'s part of the screen shows a drawn page: more than a tenth of it not black.
bool drawn(::Display* x, ::Window window) {
  const Box box = box_of(x, window);
  if (box.width <= 0 || box.height <= 0) return false;
  const image::Picture shot = capture(x, window, static_cast<unsigned>(box.width), static_cast<unsigned>(box.height));
  std::size_t lit = 0;
  for (unsigned y = 0; y < shot.height; y += 4) {
    for (unsigned px = 0; px < shot.width; px += 4) lit += shot.pixel(px, y)[3] != 0;
  }
  return lit * 10 > (shot.width / 4) * (shot.height / 4);
}

// Whether the screen shows text (or other drawn marks) in `box`: more than `marks` pixels far in
// brightness from the colour most of the box has.
bool shows_text(::Display* x, const Box& box, std::size_t marks = 300) {
  if (box.width <= 0 || box.height <= 0) return false;
  const image::Picture shot = image::crop(capture(x, DefaultRootWindow(x), kScreenWidth, kScreenHeight),
                                          static_cast<std::uint32_t>(std::max(0, box.x)), static_cast<std::uint32_t>(std::max(0, box.y)),
                                          static_cast<std::uint32_t>(std::min(box.width, kScreenWidth - std::max(0, box.x))),
                                          static_cast<std::uint32_t>(std::min(box.height, kScreenHeight - std::max(0, box.y))));
  std::vector<int> brightness;
  std::array<std::size_t, 64> histogram{};
  for (unsigned y = 0; y < shot.height; ++y) {
    for (unsigned px = 0; px < shot.width; ++px) {
      const std::uint8_t* p = shot.pixel(px, y);
      const int value = (p[0] * 3 + p[1] * 6 + p[2]) / 10;
      brightness.push_back(value);
      ++histogram[static_cast<std::size_t>(value / 4)];
    }
  }
  const int background = static_cast<int>(std::ranges::max_element(histogram) - histogram.begin()) * 4;
  return static_cast<std::size_t>(std::ranges::count_if(brightness, [&](int v) { return std::abs(v - background) > 80; })) >
         marks;
}

// Whether the card in the bubble's window `box` stands whole within it: the window's top and bottom
// rows are its clear margins (the screen's black without a compositing manager), not the card.
bool card_within(::Display* x, const Box& box) {
  if (box.width <= 0 || box.height <= 8) return false;
  const image::Picture shot = capture(x, DefaultRootWindow(x), kScreenWidth, kScreenHeight);
  for (int y : {box.y + 2, box.y + box.height - 3}) {
    if (y < 0 || y >= kScreenHeight) return false;
    int clear = 0, all = 0;
    for (int px = std::max(0, box.x); px < std::min(kScreenWidth, box.x + box.width); ++px, ++all) {
      clear += shot.pixel(static_cast<unsigned>(px), static_cast<unsigned>(y))[3] == 0;
    }
    if (clear * 10 < all * 9) return false;
  }
  return true;
}

// Whether the bubble's tail shows at `centre_x`, on the pet's side of its window `box` (below the card
// when the bubble stands `above` the pet).
bool tail_at(::Display* x, const Box& box, int centre_x, bool above) {
  const int y = above ? box.y + box.height - 15 : box.y + 14;
  if (centre_x < 0 || centre_x >= kScreenWidth || y < 0 || y >= kScreenHeight) return false;
  const image::Picture shot = capture(x, DefaultRootWindow(x), kScreenWidth, kScreenHeight);
  return shot.pixel(static_cast<unsigned>(centre_x), static_cast<unsigned>(y))[3] != 0;
}

TEST(PetOnScreenTest, ARightClickShowsThePetsMenuAndADoubleClickOpensTheQuimblyWindow) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  for (const Appearance& appearance : kAppearances) {
    SCOPED_TRACE(appearance.name);
    OnScreen on_screen;
    auto& [server, home, child, reap, x, pet] = on_screen;
    companion_in_english(home, false);  // no model in use yet
    auto environment = program_environment(server, home);
    environment["GTK_THEME"] = appearance.gtk_theme;
    ASSERT_NO_FATAL_FAILURE(on_screen.start(environment));
    ::Display* user = XOpenDisplay(server.display().c_str());
    ASSERT_NE(user, nullptr);
    const Box pet_box = wait_pet_drawn(x, pet, home.path() / "run");
    const int centre_x = pet_box.x + pet_box.width / 2, centre_y = pet_box.y + pet_box.height / 2;

    // A double-click that no learned action answers opens the Quimbly window, on the model set-up
    // (the companion has no model): what the third click's tip promises.
    // The page tells a double-click from two clicks by the time between them as it handles them: on a
    // busy machine its process may take the second too late, and see two clicks. A user then
    // double-clicks again; so does the test, while no Quimbly window has come.
    double_click(user, centre_x, centre_y);
    auto clicked_at = std::chrono::steady_clock::now();
    ::Window quimbly = 0;
    eventually([&] {
      if ((quimbly = quimbly_window(x, pet)) != 0) return drawn(x, quimbly);
      if (std::chrono::steady_clock::now() - clicked_at > std::chrono::seconds(10)) {
        double_click(user, centre_x, centre_y);
        clicked_at = std::chrono::steady_clock::now();
      }
      return false;
    }, kStartBound, [&] {
      keep_screenshot(capture(x, DefaultRootWindow(x), kScreenWidth, kScreenHeight), build_dir,
                      shot_name("quimbly-not-opened", appearance));
      return std::string(quimbly == 0 ? "no Quimbly window" : "the Quimbly window not drawn");
    });
    const Box quimbly_box = box_of(x, quimbly);
    // Kept once its page has drawn the section it was sent to.
    eventually([&] { return shows_text(x, quimbly_box, 2000); }, kStartBound);
    keep_screenshot(capture(x, quimbly, static_cast<unsigned>(quimbly_box.width), static_cast<unsigned>(quimbly_box.height)),
                    build_dir, shot_name("quimbly-from-double-click", appearance));
    ask_to_close(x, quimbly);
    eventually([&] { return !is_viewable(x, quimbly); }, kStartBound);

    // A right click shows the pet's own menu, not the browser's: seven entries, the first "Open Quimbly",
    // the last "Quit" (the test's desktop has no tray).
    const Box menu = right_click_menu(x, user, centre_x, centre_y);
    EXPECT_GT(menu.height, 60);
    eventually([&] { return shows_text(x, menu); }, kStartBound);
    keep_screenshot(screen_around(x, {pet_box, menu}), build_dir, shot_name("pet-menu", appearance));
    const int entry_height = menu.height / 7;
    click(user, menu.x + menu.width / 2, menu.y + entry_height / 2);
    eventually([&] { return is_viewable(x, quimbly); }, kStartBound);
    ask_to_close(x, quimbly);
    eventually([&] { return !is_viewable(x, quimbly); }, kStartBound);

    // The entry before Quit, "Hide the pet": the pet goes, and stays hidden (the settings say so).
    const Box again = right_click_menu(x, user, centre_x, centre_y);
    click(user, again.x + again.width / 2, again.y + again.height - entry_height * 3 / 2);
    eventually([&] { return !is_viewable(x, pet); }, kStartBound);
    eventually([&] {
      auto settings = json::parse(read_file(program_data(home) / "settings.json"));
      return settings && settings->value("visible", true) == false;
    }, kStartBound);

    XCloseDisplay(user);
    XCloseDisplay(x);
    PageCalls calls(home.path() / "run", "pet");
    expect_quits(calls, child);
  }
}

// The long answer the stand-in brain gives, in lines of a story.
std::string long_answer() {
  std::string text;
  for (int line = 1; line <= 40; ++line) text += "Line " + std::to_string(line) + " of a long story about a small pet. ";
  return text;
}

// The user drags the pet from `from` to `to` (screen points), in steps, as a hand does.
void drag(::Display* user, int from_x, int from_y, int to_x, int to_y) {
  XTestFakeMotionEvent(user, -1, from_x, from_y, CurrentTime);
  XTestFakeButtonEvent(user, 1, True, CurrentTime);
  XSync(user, False);
  constexpr int kSteps = 24;
  for (int step = 1; step <= kSteps; ++step) {
    XTestFakeMotionEvent(user, -1, from_x + (to_x - from_x) * step / kSteps, from_y + (to_y - from_y) * step / kSteps,
                         CurrentTime);
    XSync(user, False);
  }
  XTestFakeButtonEvent(user, 1, False, CurrentTime);
  XSync(user, False);
}

// Where the collapsed clock stands beside a pet at `pet` (scale 1, no panels).
Box clock_beside(const Box& pet) {
  const auto unit = focus_clock::size_unit(static_cast<std::uint32_t>(pet.width), 1);
  const platform::LogicalSize head = focus_clock::head_size(unit);
  const platform::LogicalSize full = focus_clock::full_size(unit);
  const platform::PhysicalPosition at = focus_clock::anchor(
      {pet.x, pet.y, static_cast<std::uint32_t>(pet.width), static_cast<std::uint32_t>(pet.height)},
      static_cast<std::uint32_t>(full.width), static_cast<std::uint32_t>(full.height), 4,
      {0, 0, kScreenWidth, kScreenHeight}, focus_clock::kDefaultTop, focus_clock::kDefaultMiddle);
  return {at.x + static_cast<int>(full.width - head.width) / 2, at.y + static_cast<int>(full.height - head.height) / 2,
          static_cast<int>(head.width), static_cast<int>(head.height)};
}

bool same_box(const Box& a, const Box& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(PetOnScreenTest, TheClockAndTheBubbleFollowTheDraggedPetAndALongAnswerTakesTheRoomThereIs) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  const std::string answer = long_answer();
  for (const Appearance& appearance : kAppearances) {
    SCOPED_TRACE(appearance.name);
    OnScreen on_screen;
    auto& [server, home, child, reap, x, pet] = on_screen;
    companion_in_english(home, true);
    focus_running(home);
    auto environment = program_environment(server, home);
    environment["GTK_THEME"] = appearance.gtk_theme;
    const json::Value chat = json::Value::array({
        {{"notify", "chat.delta"}, {"params", {{"delta", answer}}}},
        {{"result", {{"answers", json::Value::array()}, {"sources", json::Value::array()}, {"text", answer}}}},
    });
    environment["COMPANION_BRAIN_SCENARIO"] = json::compact(json::Value{{"chat", chat}});
    ASSERT_NO_FATAL_FAILURE(on_screen.start(environment));
    ::Display* user = XOpenDisplay(server.display().c_str());
    ASSERT_NE(user, nullptr);
    const Box start = wait_pet_drawn(x, pet, home.path() / "run");

    // The clock of the running round stands at the pet's head.
    ::Window clock = 0;
    eventually([&] {
      for (::Window w : program_windows(x)) {
        if (w != pet && same_box(box_of(x, w), clock_beside(start))) clock = w;
      }
      return clock != 0;
    }, kStartBound);

    // The user drags the pet up to the left, by a point of its body: the pet follows the pointer, and
    // the clock follows the pet.
    const int grab_x = start.width / 2, grab_y = start.height * 2 / 3;
    drag(user, start.x + grab_x, start.y + grab_y, 300 + grab_x, 150 + grab_y);
    Box moved;
    eventually([&] {
      moved = box_of(x, pet);
      return moved.x == 300 && moved.y == 150;
    }, kStartBound);
    Box clock_box;
    eventually([&] { return same_box(clock_box = box_of(x, clock), clock_beside(moved)); }, kStartBound);

    // The user clicks the pet and asks: the long answer fits on neither side; below the pet is more
    // room, and the bubble takes it, down to the screen's bottom edge, its content scrolled there.
    click(user, moved.x + grab_x, moved.y + grab_y);
    const auto bubble_window = [&] {
      for (::Window w : program_windows(x)) {
        if (w != pet && w != clock) return w;
      }
      return ::Window{0};
    };
    ::Window bubble = 0;
    eventually([&] { return (bubble = bubble_window()) != 0 && has_focus(x, bubble); }, kStartBound);
    type_text(user, "Tell me a long story");
    press(user, {XK_Return});
    const int anchor_bottom = std::max(moved.y + moved.height, clock_box.y + clock_box.height);
    Box bubble_box;
    // (The window takes its new size before its page draws into it: the answer's lines must show.)
    eventually([&] {
      bubble_box = box_of(x, bubble);
      const Box far_half{bubble_box.x, bubble_box.y + bubble_box.height / 2, bubble_box.width, bubble_box.height / 2};
      return bubble_box.height > 400 && shows_text(x, far_half, 3000) && card_within(x, bubble_box) &&
             tail_at(x, bubble_box, moved.x + moved.width / 2, false);
    }, kStartBound);
    EXPECT_GE(bubble_box.y, anchor_bottom - 1);
    EXPECT_LE(bubble_box.y + bubble_box.height, kScreenHeight);
    keep_screenshot(screen_around(x, {moved, clock_box, bubble_box}), build_dir,
                    shot_name("bubble-long-answer-below", appearance));

    // Dragged down to the middle of the screen's lower half, the pet has its clock and its bubble
    // follow: the bubble above them now, its tail at the pet's centre.
    drag(user, moved.x + grab_x, moved.y + grab_y, 560 + grab_x, 560 + grab_y);
    Box down;
    eventually([&] {
      down = box_of(x, pet);
      return down.x == 560 && down.y == 560;
    }, kStartBound);
    eventually([&] { return same_box(clock_box = box_of(x, clock), clock_beside(down)); }, kStartBound);
    const int anchor_top = std::min(down.y, clock_box.y);
    // (It settles once its page has asked for the room there is above: the answer drawn whole in it.)
    eventually([&] {
      bubble_box = box_of(x, bubble);
      const int centre = bubble_box.x + bubble_box.width / 2;
      return std::abs(centre - (down.x + down.width / 2)) <= 1 && bubble_box.y + bubble_box.height <= anchor_top + 1 &&
             bubble_box.y + bubble_box.height >= anchor_top - 1 &&
             shows_text(x, {bubble_box.x, bubble_box.y, bubble_box.width, bubble_box.height / 2}, 3000) &&
             card_within(x, bubble_box) && tail_at(x, bubble_box, down.x + down.width / 2, true);
    }, kStartBound);
    EXPECT_GE(bubble_box.y, 0);
    keep_screenshot(screen_around(x, {down, clock_box, bubble_box}), build_dir, shot_name("bubble-follows-pet", appearance));

    XCloseDisplay(user);
    XCloseDisplay(x);
    PageCalls calls(home.path() / "run", "pet");
    expect_quits(calls, child);
  }
}

TEST(PetOnScreenTest, WithNoPetOnTheScreenTheStartLineSaysSoAndGivesTheWindowsAddress) {
  XServer server;
  ASSERT_TRUE(server.started());
  TempDir home;
  companion_in_english(home, false);
  // The pet was hidden when the program last ran.
  write_file(program_data(home) / "settings.json", R"({"activeId": "pimsy", "visible": false})");
  auto environment = program_environment(server, home);
  environment["LANG"] = "en_US.UTF-8";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t child = spawn_with({"dbus-run-session", "--", built_program().string()}, environment, out[1]);
  ::close(out[1]);
  ASSERT_GT(child, 0);
  Reap reap{child};
  // dbus-run-session's own lines may come first.
  std::string line;
  const auto give_up_at = std::chrono::steady_clock::now() + 30s;
  while (!line.starts_with("Quimbly is running") && std::chrono::steady_clock::now() < give_up_at) {
    line = read_line(out[0], kStartBound);
  }
  // The test's desktop has no tray: a new start is the way back.
  EXPECT_EQ(line, "Quimbly is running, with no pet on the screen. Start Quimbly again to bring back its window and "
                  "the pet, or open this address in a browser (Ctrl-C stops it):");
  const std::string address = read_line(out[0], kStartBound);
  EXPECT_TRUE(address.starts_with("http://127.0.0.1:")) << address;
  PageCalls calls(home.path() / "run", "quimbly");
  expect_quits(calls, child);
  ::close(out[0]);
}

}  // namespace
}  // namespace quimbly::testing
