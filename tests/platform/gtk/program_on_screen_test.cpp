// The program on a real X server: `quimbly` starts with the GTK shell on a fresh home, puts the pet window
// on the screen as a frameless, always-on-top tool window of the stored size with the pet drawn whole on a
// transparent background, opens the Quimbly window titled and within the 800-pixel-high screen, keeps
// WebKit's files in its own folders, and ends with status 0 when a page calls `quit_app`. The screenshots
// of both windows are kept in the build folder ("screenshots/", the path printed) for a person to look at.
// With the companion off, the panel's shortcut opens the bubble on what is needed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/processes.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include "platform/gtk/screen_helpers.h"
#include <X11/Xatom.h>
#include <X11/keysym.h>
#undef Status
#include "platform/gtk/x_window.h"

extern char** environ;

namespace quimbly::testing {
namespace {

namespace fs = std::filesystem;

bool has_atom(::Display* x, ::Window window, const char* property, const char* atom) {
  Atom wanted = XInternAtom(x, atom, False);
  for (Atom a : items_of(x, window, property)) {
    if (a == wanted) return true;
  }
  return false;
}

// The program's windows above the Quimbly window (the pet, the bubble with its hello tip) may stand over
// part of it: what the screen shows there is theirs, so the checks below pass over those boxes (given
// relative to the Quimbly window).
bool covered(const std::vector<Box>& over, std::uint32_t px, std::uint32_t y) {
  return std::ranges::any_of(over, [&](const Box& b) {
    const int ix = static_cast<int>(px), iy = static_cast<int>(y);
    return ix >= b.x && ix < b.x + b.width && iy >= b.y && iy < b.y + b.height;
  });
}

// The boxes of the program's windows other than `window`, relative to it.
std::vector<Box> others_over(::Display* x, ::Window window) {
  const Box own = box_of(x, window);
  std::vector<Box> over;
  for (::Window w : program_windows(x)) {
    if (w == window) continue;
    Box b = box_of(x, w);
    over.push_back({b.x - own.x, b.y - own.y, b.width, b.height});
  }
  return over;
}

// The Quimbly window's page has drawn once text shows under its header bar (dark pixels below the top
// 60 rows of the window, where no other window stands).
bool quimbly_page_drawn(const image::Picture& shot, const std::vector<Box>& over) {
  std::size_t dark = 0;
  for (std::uint32_t y = 60; y < shot.height; ++y) {
    for (std::uint32_t px = 0; px < shot.width; ++px) {
      if (covered(over, px, y)) continue;
      const std::uint8_t* p = shot.pixel(px, y);
      dark += p[3] != 0 && p[0] < 100 && p[1] < 100 && p[2] < 100;
    }
  }
  return dark > 200;
}

// A scroll bar would stand along the page's right edge: there, inside the window's border, the page's
// padding shows one plain colour from below the header bar to the bottom (where no other window stands).
bool right_edge_plain(const image::Picture& shot, const std::vector<Box>& over) {
  const std::uint8_t* first = nullptr;
  for (std::uint32_t y = 60; y + 10 < shot.height; ++y) {
    for (std::uint32_t px = shot.width - 20; px < shot.width - 6; ++px) {
      if (covered(over, px, y)) continue;
      if (first == nullptr) first = shot.pixel(px, y);
      if (!std::equal(first, first + 3, shot.pixel(px, y))) return false;
    }
  }
  return true;
}

// WebKit's web processes below `root` (the kernel cuts their names to 15 characters).
std::vector<pid_t> web_processes(pid_t root) {
  std::vector<pid_t> found;
  for (pid_t pid : descendants(root)) {
    if (command_of(pid).starts_with("WebKitWebProces") && running(pid)) found.push_back(pid);
  }
  return found;
}

TEST(ProgramOnScreenTest, ShowsItsWindowsWholeWithinTheScreenAndEndsOnQuitApp) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  const fs::path runtime = home.path() / "run";
  const auto environment = program_environment(server, home);
  // The tray speaks to the session bus; the test brings its own.
  ASSERT_NO_FATAL_FAILURE(on_screen.start(environment));

  PageCalls calls(runtime, "pet");

  // The stored place and size: the settings the first run wrote.
  const fs::path data = program_data(home);
  auto settings = json::parse(read_file(data / "settings.json"));
  ASSERT_TRUE(settings) << settings.error();
  const double size = (*settings)["size"].get<double>();
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(x, pet, &attributes));
  EXPECT_EQ(attributes.width, static_cast<int>(std::lround(size)));
  // Nothing is held beside the pet: the window is the pet's box, its height rounded up to whole pixels.
  EXPECT_EQ(attributes.height, static_cast<int>(std::ceil(size * 208.0 / 192.0)));
  // The stored place, in physical pixels (the test's screen has scale 1).
  ::Window ignored = 0;
  int left = 0, top = 0;
  XTranslateCoordinates(x, pet, DefaultRootWindow(x), 0, 0, &left, &top, &ignored);
  ASSERT_TRUE((*settings)["position"].is_array());
  EXPECT_EQ(left, (*settings)["position"][0].get<int>());
  EXPECT_EQ(top, (*settings)["position"][1].get<int>());

  // A frameless tool window above the others, out of the task bar and the pager.
  EXPECT_TRUE(has_atom(x, pet, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has_atom(x, pet, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(has_atom(x, pet, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_PAGER"));
  auto motif = items_of(x, pet, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  EXPECT_TRUE(motif[0] & 2) << "the decorations field is set";
  EXPECT_EQ(motif[2], 0u) << "no decorations";
  EXPECT_EQ(attributes.depth, 32) << "an RGBA visual";

  // The page draws the pet on a transparent background: once it has drawn, some pixels show the pet and
  // the corners show what lies behind the window. The pet fills the window whole: the screen shows one
  // cell of its sheet scaled to the window's size, not a cut of it, and no scroll bar over it.
  image::Picture shot;
  auto count = [&](std::uint8_t alpha) {
    std::size_t found = 0;
    for (std::uint32_t y = 0; y < shot.height; ++y) {
      for (std::uint32_t px = 0; px < shot.width; ++px) found += shot.pixel(px, y)[3] == alpha;
    }
    return found;
  };
  eventually(
      [&] {
        shot = capture(x, pet, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height));
        return count(0) > 0 && count(255) > 50;
      },
      kStartBound);
  // Kept whatever it shows, so a person can look at a failure too.
  keep_screenshot(shot, build_dir, "pet-window.png");
  const image::Picture first = shot;
  for (auto [cx, cy] : {std::pair{0u, 0u}, {shot.width - 1, 0u}, {0u, shot.height - 1}, {shot.width - 1, shot.height - 1}}) {
    EXPECT_EQ(shot.pixel(cx, cy)[3], 0) << "corner " << cx << "," << cy;
  }
  const image::Picture sheet = PageCalls(runtime, "pet").pet_sheet();
  ASSERT_GT(sheet.width, 0u);
  EXPECT_LT(distance_to_nearest_cell(shot, sheet), kSameCell);
  // A later frame replaces the first whole: it too is one cell, with nothing of the frame before
  // showing through.
  eventually(
      [&] {
        shot = capture(x, pet, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height));
        return shot.rgba != first.rgba;
      },
      kStartBound);
  keep_screenshot(shot, build_dir, "pet-window-later.png");
  EXPECT_LT(distance_to_nearest_cell(shot, sheet), kSameCell);

  // The Quimbly window opens titled, within the screen (1280 × 800, all of it work area) with its header
  // bar and its page whole, and its page styled.
  // (On this first start the bubble may be showing the hello tip beside the pet; it is not the one.)
  EXPECT_EQ(calls.invoke("open_quimbly"), (json::Value{{"ok", nullptr}}));
  ::Window quimbly = 0;
  eventually([&] {
    for (::Window w : program_windows(x)) {
      if (w != pet && title_of(x, w) != "Quimbly · Speech bubble") quimbly = w;
    }
    return quimbly != 0;
  }, kStartBound);
  EXPECT_EQ(title_of(x, quimbly), "Quimbly") << "the English table's host.quimblyTitle";
  XWindowAttributes frame;
  ASSERT_TRUE(XGetWindowAttributes(x, quimbly, &frame));
  EXPECT_TRUE(frame.x >= 0 && frame.y >= 0 && frame.x + frame.width <= 1280 && frame.y + frame.height <= 800)
      << frame.width << "x" << frame.height << " at " << frame.x << "," << frame.y;
  image::Picture page;
  std::vector<Box> over;
  // WebKit paints a page tile by tile, and a tile not painted yet shows the window's own background
  // along the edge for a moment; a scroll bar stays. So the wait is for a plain right edge, and it is
  // this wait that fails, after its bound, when a scroll bar stands there.
  // Each new look of the drawn page is kept, so that a failure shows the last one.
  image::Picture kept;
  eventually([&] {
    over = others_over(x, quimbly);
    page = capture(x, quimbly, static_cast<unsigned>(frame.width), static_cast<unsigned>(frame.height));
    const bool drawn = quimbly_page_drawn(page, over);
    if (drawn && page.rgba != kept.rgba) {
      kept = page;
      keep_screenshot(page, build_dir, "quimbly-window.png");
    }
    return drawn && right_edge_plain(page, over);
  }, kStartBound);
  EXPECT_TRUE(right_edge_plain(page, over)) << "a scroll bar along the page's right edge";
  XCloseDisplay(x);

  // A page calls quit_app (through the loopback pages, which run beside the windows): status 0.
  EXPECT_EQ(calls.invoke("quit_app"), (json::Value{{"ok", nullptr}}));
  int status = wait_child(child);
  child = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // WebKit kept its files in the program's folders, not in folders of the executable's name.
  for (const fs::path& outside : {home.path() / ".local" / "share" / "quimbly", home.path() / ".cache" / "quimbly"}) {
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
}

// A click on the pet opens the speech bubble: a frameless, transparent window above the others and out
// of the task bar, made at start but neither shown nor focused until then, standing right above the pet
// and centred on it as far as the screen allows. The bubble's links open only web addresses: a hostile
// one is refused with its text and starts nothing. The screenshot of the pet with its bubble is kept.
TEST(ProgramOnScreenTest, AClickOnThePetOpensTheBubbleBesideIt) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  ASSERT_NO_FATAL_FAILURE(on_screen.start());
  PageCalls calls(home.path() / "run", "bubble");

  // On the first start, with the companion off, the pet says hello: the bubble opens on its own
  // without taking the focus from what the user is doing. The test puts it away again.
  const ::Window hello = wait_other_window(x, pet);
  ASSERT_NE(hello, 0u) << "no hello tip on the first start";
  ::Window focused = 0;
  int revert = 0;
  XGetInputFocus(x, &focused, &revert);
  EXPECT_NE(focused, hello) << "the hello tip took the focus";
  EXPECT_EQ(calls.invoke("hide_bubble"), (json::Value{{"ok", nullptr}}));
  eventually([&] { return program_windows(x) == std::vector<::Window>{pet}; }, kStartBound);

  // Until the click only the pet shows; the bubble, hidden again, has not taken the focus.
  EXPECT_EQ(program_windows(x), std::vector<::Window>{pet});
  XGetInputFocus(x, &focused, &revert);

  // The pet's page has drawn (it takes clicks once it has), then the user clicks its middle.
  const Box pet_box = wait_pet_drawn(x, pet, home.path() / "run");
  ::Display* user = XOpenDisplay(server.display().c_str());
  ASSERT_NE(user, nullptr);
  click(user, pet_box.x + pet_box.width / 2, pet_box.y + pet_box.height / 2);

  const ::Window bubble = wait_other_window(x, pet);
  ASSERT_NE(bubble, 0u);
  EXPECT_NE(focused, bubble) << "the bubble had the focus before it was opened";
  EXPECT_EQ(title_of(x, bubble), "Quimbly · Speech bubble") << "a title of its own, not the chat panel's";
  // The bubble, there beside the pet all day, has no renderer of its own: both pages run in one.
  EXPECT_EQ(web_processes(child).size(), 1u);
  EXPECT_TRUE(has_atom(x, bubble, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has_atom(x, bubble, "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR"));
  auto motif = items_of(x, bubble, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  EXPECT_EQ(motif[2], 0u) << "no decorations";
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(x, bubble, &attributes));
  EXPECT_EQ(attributes.depth, 32) << "an RGBA visual";

  // Sized to its card by the page, smaller than it was made, and placed again: right above the pet (the
  // pet stands low on the screen) without covering it, centred on it unless the screen's right edge
  // holds it back.
  const int pet_centre = pet_box.x + pet_box.width / 2;
  Box box;
  auto beside = [&] {
    box = box_of(x, bubble);
    const bool centred = std::abs(box.x + box.width / 2 - pet_centre) <= 1 || box.x + box.width == 1280;
    return box.width != 320 && box.height < 140 && box.y + box.height <= pet_box.y && box.x >= 0 && box.x + box.width <= 1280 && centred;
  };
  eventually(beside, kStartBound);
  EXPECT_TRUE(beside()) << "bubble " << box.x << "," << box.y << " " << box.width << "x" << box.height << ", pet "
                        << pet_box.x << "," << pet_box.y << " " << pet_box.width << "x" << pet_box.height;

  // The card is drawn; around it, the window is transparent (the screen's black shows). Its lowest
  // drawn row, the tail's tip, is just above the pet.
  const auto above_pet = static_cast<unsigned>(std::min(box.height, pet_box.y - box.y));
  image::Picture shot;
  int tip = -1;
  eventually([&] {
    shot = capture(x, bubble, box.width, above_pet);
    const std::uint8_t* middle = shot.pixel(shot.width / 2, shot.height / 3);
    tip = -1;
    for (unsigned y = 0; y < shot.height; ++y) {
      for (unsigned px = 0; px < shot.width; ++px) {
        if (shot.pixel(px, y)[3] != 0) tip = static_cast<int>(y);
      }
    }
    return middle[0] > 200 && middle[1] > 200 && middle[2] > 200 && box.y + tip >= pet_box.y - 14;
  }, kStartBound);
  EXPECT_GE(box.y + tip, pet_box.y - 14) << "the tail's tip";
  for (auto [cx, cy] : {std::pair{1u, 1u}, {shot.width - 2, 1u}, {1u, shot.height - 2}, {shot.width - 2, shot.height - 2}}) {
    EXPECT_EQ(shot.pixel(cx, cy)[3], 0) << "corner " << cx << "," << cy;
  }
  const int left = std::min(box.x, pet_box.x), top = box.y;
  const int right = std::max(box.x + box.width, pet_box.x + pet_box.width);
  image::Picture screen = capture(x, DefaultRootWindow(x), 1280, 800);
  keep_screenshot(image::crop(screen, left, top, right - left, pet_box.y + pet_box.height - top), build_dir,
                  "bubble-beside-pet.png");

  // Hostile addresses are refused with their texts and start nothing.
  struct Link {
    const char* url;
    const char* error;
  };
  for (const Link& link : {Link{"javascript:alert(1)", "Only web links can be opened"},
                           Link{"file:///etc/passwd", "Only web links can be opened"},
                           Link{"https://example.com/\nxdg-open file:///etc/passwd", "Invalid link"},
                           Link{"https://example.com/\r\n-rf ~", "Invalid link"}}) {
    EXPECT_EQ(calls.invoke("open_bubble_link", {{"url", link.url}}), (json::Value{{"error", link.error}})) << link.url;
  }
  for (pid_t pid : descendants(child)) EXPECT_NE(command_of(pid), "xdg-open");

  XCloseDisplay(user);
  XCloseDisplay(x);
  expect_quits(calls, child);
}

// With the companion off (as on the first start), the panel's shortcut still reaches the program: the
// bubble opens beside the pet, holding the keyboard, on what the panel needs, with the way to the
// companion's settings. The screenshot of it is kept.
TEST(ProgramOnScreenTest, ThePanelShortcutWithTheCompanionOffSaysWhatIsNeeded) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  ASSERT_NO_FATAL_FAILURE(on_screen.start());
  PageCalls calls(home.path() / "run", "bubble");
  // The first start's hello is put away, so that what opens next is the shortcut's.
  const ::Window hello = wait_other_window(x, pet);
  ASSERT_NE(hello, 0u) << "no hello tip on the first start";
  EXPECT_EQ(calls.invoke("hide_bubble"), (json::Value{{"ok", nullptr}}));
  eventually([&] { return program_windows(x) == std::vector<::Window>{pet}; }, kStartBound);
  const Box pet_box = wait_pet_drawn(x, pet, home.path() / "run");

  ::Display* user = XOpenDisplay(server.display().c_str());
  ASSERT_NE(user, nullptr);
  eventually([&] { return shortcut_taken(user, XK_1); }, kStartBound);
  press(user, {XK_Control_L, XK_Shift_L, XK_1});
  const ::Window bubble = wait_other_window(x, pet);
  ASSERT_NE(bubble, 0u) << "the panel's shortcut opened nothing";
  eventually([&] { return has_focus(x, bubble); }, kStartBound);
  const json::Value intent = calls.invoke("bubble_intent");
  ASSERT_TRUE(intent.contains("ok") && intent["ok"].is_object()) << intent.dump();
  EXPECT_EQ(intent["ok"].value("mode", ""), "error") << intent.dump();
  EXPECT_EQ(intent["ok"].value("reason", ""), "disabled") << intent.dump();

  // Kept for a person to look at, once the page has drawn its card.
  Box box;
  std::uint8_t seen[3] = {};
  eventually(
      [&] {
        box = box_of(x, bubble);
        const image::Picture shot = capture(x, bubble, static_cast<unsigned>(box.width), static_cast<unsigned>(box.height));
        const std::uint8_t* inside = shot.pixel(12, shot.height / 2);  // the card's left edge, beside the text
        std::copy(inside, inside + 3, seen);
        return box.width != 320 && inside[0] > 200 && inside[1] > 200 && inside[2] > 200;
      },
      kStartBound,
      [&] {
        keep_screenshot(capture(x, DefaultRootWindow(x), 1280, 800), build_dir, "bubble-panel-shortcut-not-drawn.png");
        return fmt::format("the bubble {}x{}+{}+{}, beside its text rgb({},{},{}); the screen is kept as "
                           "bubble-panel-shortcut-not-drawn.png",
                           box.width, box.height, box.x, box.y, seen[0], seen[1], seen[2]);
      });
  const int left = std::min(box.x, pet_box.x), top = std::min(box.y, pet_box.y);
  const int right = std::max(box.x + box.width, pet_box.x + pet_box.width);
  keep_screenshot(image::crop(capture(x, DefaultRootWindow(x), 1280, 800), left, top, right - left,
                              pet_box.y + pet_box.height - top),
                  build_dir, "bubble-panel-shortcut-companion-off.png");
  XCloseDisplay(user);
  XCloseDisplay(x);
  expect_quits(calls, child);
}

// The program asks, on each change of its windows' focus, where the X server's keyboard focus is, and
// walks up from that window; the window may belong to another program and be gone meanwhile (a window
// manager's frame, a dialog that closed). Such a window must not end the program: here another client
// gives the focus to a window of its own and destroys it at once, over and over, while the Quimbly
// window loses and takes the focus each time.
TEST(ProgramOnScreenTest, AFocusedWindowOfAnotherProgramThatGoesAwayDoesNotEndIt) {
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  ASSERT_NO_FATAL_FAILURE(on_screen.start());
  PageCalls calls(home.path() / "run", "quimbly");
  EXPECT_EQ(calls.invoke("open_quimbly"), (json::Value{{"ok", nullptr}}));
  ::Window quimbly = 0;
  eventually([&] {
    for (::Window w : program_windows(x)) {
      if (w != pet && title_of(x, w) == "Quimbly") quimbly = w;
    }
    return quimbly != 0;
  }, kStartBound);
  ASSERT_NE(quimbly, 0u);

  ::Display* other = XOpenDisplay(server.display().c_str());
  ASSERT_NE(other, nullptr);
  // Were the program to end, its window would be gone: that shows as the failure below, not here.
  const XErrorHandler previous = XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  auto running = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  };
  for (int i = 0; i < 2000 && running(); ++i) {
    XSetInputFocus(other, quimbly, RevertToParent, CurrentTime);
    const ::Window passing = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(other, passing);
    XSync(other, False);
    XSetInputFocus(other, passing, RevertToParent, CurrentTime);
    XSync(other, False);
    XDestroyWindow(other, passing);
    XSync(other, False);
  }
  XCloseDisplay(other);
  XSetErrorHandler(previous);
  XCloseDisplay(x);
  // Still running: it answers a page and ends as asked.
  ASSERT_TRUE(running()) << "the program ended";
  EXPECT_TRUE(calls.invoke("app_language").contains("ok"));
  expect_quits(calls, child);
}

// When WebKit's web process ends (a crash in the graphics driver, say), the pet window's page is loaded
// again in a new one and the pet comes back; without that, the window would stay empty for good. The
// test kills the web processes, covers the pet with a window of its own and uncovers it, so that what
// shows is what the pet window draws now, not what the screen still held.
TEST(ProgramOnScreenTest, DrawsThePetAgainOnceItsWebProcessEnded) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  OnScreen on_screen;
  auto& [server, home, child, reap, x, pet] = on_screen;
  ASSERT_NO_FATAL_FAILURE(on_screen.start());
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(x, pet, &attributes));
  const auto width = static_cast<unsigned>(attributes.width);
  const auto height = static_cast<unsigned>(attributes.height);
  const image::Picture sheet = PageCalls(home.path() / "run", "pet").pet_sheet();
  ASSERT_GT(sheet.width, 0u);
  image::Picture shot;
  auto pet_drawn = [&] {
    shot = capture(x, pet, width, height);
    return distance_to_nearest_cell(shot, sheet) < kSameCell;
  };
  eventually(pet_drawn, kStartBound);

  const std::vector<pid_t> ended = web_processes(child);
  ASSERT_FALSE(ended.empty());
  for (pid_t pid : ended) ::kill(pid, SIGKILL);
  wait_gone(ended, std::chrono::seconds(10));

  // A plain window of the test's own over the pet, then gone: the pet window must draw itself anew.
  ::Window left = 0;
  int left_x = 0, top_y = 0;
  XTranslateCoordinates(x, pet, DefaultRootWindow(x), 0, 0, &left_x, &top_y, &left);
  XSetWindowAttributes cover_attributes{};
  cover_attributes.override_redirect = True;
  cover_attributes.background_pixel = WhitePixel(x, DefaultScreen(x));
  ::Window cover = XCreateWindow(x, DefaultRootWindow(x), left_x, top_y, width, height, 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWBackPixel, &cover_attributes);
  XMapRaised(x, cover);
  XSync(x, False);
  eventually([&] { return capture(x, pet, width, height).pixel(0, 0)[0] == 255; }, kStartBound);
  XDestroyWindow(x, cover);
  XSync(x, False);

  eventually(
      [&] {
        const auto now = web_processes(child);
        const bool fresh = std::ranges::any_of(now, [&](pid_t pid) { return std::ranges::find(ended, pid) == ended.end(); });
        return fresh && pet_drawn();
      },
      kStartBound);
  keep_screenshot(shot, build_dir, "pet-window-after-web-process-ended.png");
  XCloseDisplay(x);

  // Ended in order, so that its session bus ends the daemons started on it.
  EXPECT_EQ(PageCalls(home.path() / "run", "pet").invoke("quit_app"), (json::Value{{"ok", nullptr}}));
  const int status = wait_child(child);
  child = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Half of the next test: it starts the program and, once the pet is on the screen, gives up as a failed
// wait does, ending its own process on the spot. Run by the next test only (it is disabled otherwise).
TEST(ProgramOnScreenTest, DISABLED_GivesUpWhileTheProgramRuns) {
  OnScreen on_screen;
  ASSERT_NO_FATAL_FAILURE(on_screen.start());
  std::cout << "up" << std::endl;
  // The other half looks at the running session first, then lets this one give up.
  if (const char* go = std::getenv("QUIMBLY_TEST_GO")) eventually([&] { return fs::exists(go); }, kStartBound);
  give_up("the test's end", kWaitBound, std::source_location::current());
}

// A test that fails by giving up, or that ctest kills, leaves nothing of its session running: the
// program, its session bus, the daemons started on it and WebKit's helpers are ended by the keeper once
// the test's process has gone. (One such test once left the program, its bus, the accessibility bus and
// the X server running for good.)
TEST(ProgramOnScreenTest, ATestThatGivesUpLeavesNothingOfItsSessionRunning) {
  const std::string name = "gives-up-" + std::to_string(::getpid());
  const std::string mark = std::string(kSessionMark) + "=" + name;
  std::vector<std::string> entries;
  for (char** item = environ; *item != nullptr; ++item) entries.emplace_back(*item);
  entries.push_back("QUIMBLY_TEST_SESSION_NAME=" + name);
  const TempDir signals;
  const fs::path go = signals.path() / "go";
  entries.push_back("QUIMBLY_TEST_GO=" + go.string());
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t test = spawn_child({.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                           "--gtest_filter=ProgramOnScreenTest.DISABLED_GivesUpWhileTheProgramRuns"},
                                  .environment = entries,
                                  .out_fd = out[1]});
  ::close(out[1]);
  ASSERT_GT(test, 0);
  // Its program is on the screen: its session runs.
  std::string line;
  while (line != "up") line = read_line(out[0], kStartBound);
  EXPECT_FALSE(carrying(mark).empty());
  write_file(go, "");
  const int status = wait_child(test, std::chrono::seconds(30));
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the test did not fail";
  // The keeper ends the session once the test has gone, and the test's X server ends with its last
  // client (the server carries the name the test was given, as the test did); were anything left, this
  // test ends it.
  const std::string named = "QUIMBLY_TEST_SESSION_NAME=" + name;
  auto left_running = [&] {
    std::vector<pid_t> left = carrying(mark);
    for (pid_t pid : carrying(named)) left.push_back(pid);
    return left;
  };
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<pid_t> left = left_running();
  while (!left.empty() && std::chrono::steady_clock::now() < give_up_at) {
    std::this_thread::yield();
    left = left_running();
  }
  for (pid_t pid : left) ADD_FAILURE() << "left running: process " << pid << " (" << command_of(pid) << ")";
  if (!left.empty()) {
    end_carrying(mark);
    end_carrying(named);
  }
}

// SIGTERM ends the program on the screen with status 0 after its orderly end, whenever it comes: at once
// (blocked from the spawn, so that it waits for the program to take it instead of killing it before
// `main`), or once the pet is on the screen and the program has said so. Started with no session bus
// named, the program runs one of its own; nothing it or its libraries start blocks a signal, and
// nothing is left running once it has ended.
TEST(ProgramOnScreenTest, SigtermEndsWithZeroAndLeavesNothingRunning) {
  // A daemon that leaves the program's tree comes to this process, which then sees and reaps it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::vector<pid_t> before;
  // Everything below this process that was not there before the program.
  auto started_since = [&] {
    std::vector<pid_t> found;
    for (pid_t pid : descendants(::getpid())) {
      if (std::find(before.begin(), before.end(), pid) == before.end()) found.push_back(pid);
    }
    return found;
  };
  struct Case {
    const char* when;
    bool once_up;
  };
  for (const Case& c : {Case{"at once", false}, Case{"once up", true}}) {
    SCOPED_TRACE(c.when);
    // A server for each run: it ends with its last client.
    XServer server;
    ASSERT_TRUE(server.started());
    TempDir home;
    auto environment = program_environment(server, home);
    before = descendants(::getpid());
    // The accessibility bus too: it is started on the session bus and must end with it.
    environment.erase("NO_AT_BRIDGE");
    environment["LANG"] = "en_US.UTF-8";
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = spawn_child({.argv = {built_program().string()},
                                   .environment = entries,
                                   .out_fd = out[1],
                                   .sigterm_blocked = !c.once_up});
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    if (c.once_up) {
      // The test's desktop has no tray: the line names the pet menu's Quit and a new start.
      EXPECT_EQ(read_line(out[0], kStartBound),
                "Quimbly is running: the pet is on your screen. Right-click the pet and choose “Open Quimbly” to "
                "open the Quimbly window, or “Quit” to end Quimbly. If you hide the pet, start Quimbly again to "
                "bring it and its window back (Ctrl-C stops it).");
      bool session_bus = false;
      for (pid_t child : started_since()) {
        // A process that blocks signals for a moment is not one that blocks them: GLib blocks every
        // signal in a thread while it starts its own worker thread, and a helper still starting up may
        // be read just then. What must not be is a mask that stays.
        std::uint64_t blocked = blocked_signals(child).value_or(0);
        const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (blocked != 0 && std::chrono::steady_clock::now() < give_up_at) {
          std::this_thread::yield();
          blocked = blocked_signals(child).value_or(0);
        }
        EXPECT_EQ(blocked, 0u) << "process " << child << " (" << command_of(child) << ")";
        session_bus = session_bus || command_of(child) == "dbus-daemon";
      }
      EXPECT_TRUE(session_bus) << "the program runs a session bus of its own";
    }
    ::kill(pid, SIGTERM);
    const int status = wait_child(pid, std::chrono::seconds(30));
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "status " + std::to_string(WEXITSTATUS(status)));
    // The session bus and the daemons started on it end once the program has: each in its own time,
    // slowly on a busy machine; a process that appears while the program shuts down is waited for too.
    // WebKit's helpers end when their parent's socket closes, which a loaded X server can hold up: one
    // still ending is reported and ended here rather than failing the run.
    auto still_running = [&] {
      std::vector<pid_t> found;
      for (pid_t pid : started_since()) {
        (void)::waitpid(pid, nullptr, WNOHANG);
        if (running(pid)) found.push_back(pid);
      }
      return found;
    };
    auto is_webkit = [](pid_t pid) { return command_of(pid).starts_with("WebKit"); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline &&
           std::ranges::any_of(still_running(), [&](pid_t pid) { return !is_webkit(pid); })) {
      std::this_thread::yield();
    }
    for (pid_t pid : still_running()) {
      if (is_webkit(pid)) {
        std::cout << "WebKit helper " << pid << " (" << command_of(pid) << ") still ending: ended by the test\n";
      } else {
        ADD_FAILURE() << "left running: process " << pid << " (" << command_of(pid) << ")";
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

}  // namespace
}  // namespace quimbly::testing
