// A screen snip as a user takes it, on a real X server without a compositing manager: a window of known
// pixels under everything, the program with the stand-in brain (a model that can see).
//
// - The screen split into two RandR monitors of different sizes: a chat snip with a draft opens an
//   overlay on each monitor, each showing its monitor's pixels dimmed beneath the picker; a drag made
//   with XTest on the smaller one finishes it, both overlays go, and the chat panel opens with the
//   picture and the draft; sent from there, the picture reaches the brain holding the pixels that lay
//   under the dragged rectangle, exactly.
// - The chat-snip shortcut: the picker shows the screen's own pixels dimmed, not the black of a
//   transparent window; a right click ends it. Pressed again and dragged as soon as the overlay is on
//   the screen, before its page could have loaded, the drag is cut out exactly all the same.
//
// The screenshots are kept in the build folder ("screenshots/", the path printed) for a person to look
// at.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/image.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include "platform/gtk/screen_helpers.h"
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include "platform/gtk/x_window.h"

namespace quimbly::testing {
namespace {

// The test server's screen is 1280 × 800: "LEFT" 800 × 800 (primary, the screen's output) and "RIGHT"
// 480 × 600 beside it.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

std::array<std::uint8_t, 3> colour_at(int x, int y) {
  return {static_cast<std::uint8_t>((x * 3) % 256), static_cast<std::uint8_t>((y * 5) % 256),
          static_cast<std::uint8_t>((x + y) % 256)};
}

void split_into_monitors(::Display* x) {
  const Window root = DefaultRootWindow(x);
  XRRScreenResources* resources = XRRGetScreenResources(x, root);
  ASSERT_NE(resources, nullptr);
  ASSERT_GE(resources->noutput, 1);
  RROutput output = resources->outputs[0];
  XRRMonitorInfo left{.name = XInternAtom(x, "LEFT", False), .primary = True, .automatic = False, .noutput = 1, .x = 0,
                      .y = 0, .width = 800, .height = 800, .mwidth = 210, .mheight = 210, .outputs = &output};
  XRRMonitorInfo right{.name = XInternAtom(x, "RIGHT", False), .primary = False, .automatic = False, .noutput = 0,
                       .x = 800, .y = 0, .width = 480, .height = 600, .mwidth = 130, .mheight = 160, .outputs = nullptr};
  XRRSetMonitor(x, root, &right);
  XRRSetMonitor(x, root, &left);
  XRRFreeScreenResources(resources);
  XSync(x, False);
}

// A window under every other, covering the screen with `colour_at`; the server keeps its pixels (its
// background), so it shows them again wherever a window above it goes away.
void show_known_pixels(::Display* x) {
  const int screen = DefaultScreen(x);
  const Window root = DefaultRootWindow(x);
  std::vector<std::uint32_t> pixels(std::size_t{kScreenWidth} * kScreenHeight);
  for (int y = 0; y < kScreenHeight; ++y) {
    for (int px = 0; px < kScreenWidth; ++px) {
      const auto c = colour_at(px, y);
      pixels[std::size_t(y) * kScreenWidth + px] = (std::uint32_t{c[0]} << 16) | (std::uint32_t{c[1]} << 8) | c[2];
    }
  }
  const Pixmap background = XCreatePixmap(x, root, kScreenWidth, kScreenHeight, 24);
  XImage* image = XCreateImage(x, DefaultVisual(x, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                               kScreenWidth, kScreenHeight, 32, 0);
  ASSERT_NE(image, nullptr);
  XPutImage(x, background, DefaultGC(x, screen), image, 0, 0, 0, 0, kScreenWidth, kScreenHeight);
  image->data = nullptr;
  XDestroyImage(image);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixmap = background;
  const Window window = XCreateWindow(x, root, 0, 0, kScreenWidth, kScreenHeight, 0, 24, InputOutput, DefaultVisual(x, screen),
                                      CWOverrideRedirect | CWBackPixmap, &attributes);
  XMapWindow(x, window);
  XLowerWindow(x, window);
  XSync(x, False);
}

// Whether the screen at (`x`, `y`) of `shot` shows the known pixel there under the picker's tint (16 %
// black), give or take the rounding of the blend.
bool dimmed(const image::Picture& shot, int x, int y) {
  const auto known = colour_at(x, y);
  const std::uint8_t* seen = shot.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  for (int c = 0; c < 3; ++c) {
    if (std::abs(static_cast<int>(seen[c]) - static_cast<int>(std::lround(known[c] * 0.84))) > 3) return false;
  }
  return true;
}

bool has_box(::Display* x, const std::vector<::Window>& windows, Box wanted) {
  return std::any_of(windows.begin(), windows.end(), [&](::Window w) {
    const Box box = box_of(x, w);
    return box.x == wanted.x && box.y == wanted.y && box.width == wanted.width && box.height == wanted.height;
  });
}

// The chat panel, opened with a snip and its draft: its send button (at its bottom right corner) is
// pressed once it shows, and the brain's "chat" call is returned, once it came.
json::Value send_from_panel(OnScreen& on, ::Display* user, const std::filesystem::path& record, const char* build_dir,
                            std::source_location where = std::source_location::current()) {
  ::Window panel = 0;
  eventually(
      [&] {
        for (::Window w : program_windows(on.x)) {
          const Box box = box_of(on.x, w);
          if (w != on.pet && box.width == 400 && box.height > 600) panel = w;
        }
        return panel != 0;
      },
      kStartBound,
      [&] {
        // What the program shows instead: an overlay still up, a panel of another size.
        keep_screenshot(capture(on.x, DefaultRootWindow(on.x), kScreenWidth, kScreenHeight), build_dir,
                        "snip-no-panel.png");
        std::string windows;
        for (::Window w : program_windows(on.x)) {
          const Box box = box_of(on.x, w);
          windows += fmt::format("{}\"{}\" {}x{} at {},{}; ", w == on.pet ? "the pet " : "", title_of(on.x, w),
                                 box.width, box.height, box.x, box.y);
        }
        return "no panel; the program's windows: " + windows;
      },
      where);
  int send_x = 0;
  int send_y = 0;
  const std::uint8_t accent[] = {0x6b, 0x5c, 0xff};
  eventually([&] {
    const Box box = box_of(on.x, panel);
    send_x = box.x + box.width - 36;
    send_y = box.y + box.height - 36;
    const image::Picture shot = capture(on.x, DefaultRootWindow(on.x), kScreenWidth, kScreenHeight);
    return send_x > 0 && send_y > 0 && send_x < kScreenWidth && send_y < kScreenHeight &&
           same_colour(shot.pixel(send_x - 9, send_y), accent);  // beside the arrow
  }, kStartBound);
  keep_screenshot(capture(on.x, DefaultRootWindow(on.x), kScreenWidth, kScreenHeight), build_dir, "snip-in-panel.png");
  click(user, send_x, send_y);
  return chat_call(record);
}

// The pixels of `picture` that differ from the known ones of the screen's rectangle at (`left`, `top`).
std::size_t differing(const image::Picture& picture, int left, int top) {
  std::size_t count = 0;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    for (std::uint32_t px = 0; px < picture.width; ++px) {
      const auto wanted = colour_at(left + static_cast<int>(px), top + static_cast<int>(y));
      const std::uint8_t* seen = picture.pixel(px, y);
      count += seen[0] != wanted[0] || seen[1] != wanted[1] || seen[2] != wanted[2] || seen[3] != 255;
    }
  }
  return count;
}

// The user drags with the left button from (`x0`, `y0`) to (`x1`, `y1`) of the screen, in eight moves.
void drag(::Display* user, int x0, int y0, int x1, int y1) {
  XTestFakeMotionEvent(user, -1, x0, y0, CurrentTime);
  XTestFakeButtonEvent(user, 1, True, CurrentTime);
  for (int step = 1; step <= 8; ++step) {
    XTestFakeMotionEvent(user, -1, x0 + ((x1 - x0) * step) / 8, y0 + ((y1 - y0) * step) / 8, CurrentTime);
    XSync(user, False);
  }
  XTestFakeButtonEvent(user, 1, False, CurrentTime);
  XSync(user, False);
}

TEST(SnipOnScreen, AChatSnipDraggedOnTheSmallerMonitorCarriesItsExactPixelsAndTheDraftToThePanel) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  OnScreen on;
  companion_switched_on(on.home);
  ::Display* user = XOpenDisplay(on.server.display().c_str());
  ASSERT_NE(user, nullptr);
  ASSERT_NO_FATAL_FAILURE(split_into_monitors(user));
  ASSERT_NO_FATAL_FAILURE(show_known_pixels(user));
  auto environment = program_environment(on.server, on.home);
  environment["COMPANION_BRAIN_SCENARIO"] = R"({"visionInfo": [{"result": {"canSee": true}}]})";
  const std::filesystem::path record = on.home.path() / "brain-record.jsonl";
  environment["COMPANION_BRAIN_RECORD"] = record.string();
  ASSERT_NO_FATAL_FAILURE(on.start(environment));

  PageCalls chat(on.runtime(), "chat");
  eventually([&] {
    const json::Value status = chat.invoke("chat_snip_status");
    return status.contains("ok") && status["ok"].value("state", "") == "ready";
  }, kStartBound);
  ASSERT_EQ(chat.invoke("start_chat_snip", {{"draftText", "what is this?"}}), (json::Value{{"ok", nullptr}}));
  const Box left{0, 0, 800, 800};
  const Box right{800, 0, 480, 600};
  eventually([&] {
    const auto windows = program_windows(on.x);
    return has_box(on.x, windows, left) && has_box(on.x, windows, right);
  }, kStartBound);
  // The page is ready once it has drawn its bar, light, at the top of its middle, over the monitor's own
  // pixels, dimmed.
  eventually([&] {
    const image::Picture shot = capture(on.x, DefaultRootWindow(on.x), kScreenWidth, kScreenHeight);
    const std::uint8_t* bar = shot.pixel(800 + 240, 28);
    return bar[0] > 200 && bar[1] > 200 && bar[2] > 200 && dimmed(shot, 1200, 550) && dimmed(shot, 100, 700);
  }, kStartBound);
  keep_screenshot(capture(on.x, DefaultRootWindow(on.x), kScreenWidth, kScreenHeight), build_dir, "snip-overlays.png");

  // The user drags from (31, 7) to (123, 407) of the right monitor.
  drag(user, 800 + 31, 7, 800 + 123, 407);

  // The chat panel opens with the picture and the draft; sent from there, the brain gets the picture as
  // it was cut.
  const json::Value asked = send_from_panel(on, user, record, build_dir);
  EXPECT_NE(json::compact(asked).find("what is this?"), std::string::npos) << json::compact(asked).substr(0, 400);
  auto picture = chat_picture(asked);
  ASSERT_TRUE(picture) << picture.error() << " " << json::compact(asked).substr(0, 400);
  ASSERT_EQ(picture->width, 92u);
  ASSERT_EQ(picture->height, 400u);
  EXPECT_EQ(differing(*picture, 800 + 31, 7), 0u);
  // Both overlays are gone.
  eventually([&] {
    const auto windows = program_windows(on.x);
    return !has_box(on.x, windows, left) && !has_box(on.x, windows, right);
  }, kStartBound);
  XCloseDisplay(user);
}

TEST(SnipOnScreen, ThePickerShowsTheScreenDimmedAndADragMadeAsSoonAsItShowsIsCutExactly) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  OnScreen on;
  companion_switched_on(on.home);
  write_file(program_data(on.home) / "brain" / "shared-v1" / "settings.json",
             R"({"chatSnipShortcut": "Control+Shift+5", "credentialRef": "none", "enabled": true, "language": "en"})");
  ::Display* user = XOpenDisplay(on.server.display().c_str());
  ASSERT_NE(user, nullptr);
  ASSERT_NO_FATAL_FAILURE(show_known_pixels(user));
  auto environment = program_environment(on.server, on.home);
  environment["COMPANION_BRAIN_SCENARIO"] = R"({"visionInfo": [{"result": {"canSee": true}}]})";
  const std::filesystem::path record = on.home.path() / "brain-record.jsonl";
  environment["COMPANION_BRAIN_RECORD"] = record.string();
  ASSERT_NO_FATAL_FAILURE(on.start(environment));
  const Box pet = box_of(on.x, on.pet);
  // The shortcut is taken once the companion has started, after the brain, a process of its own.
  eventually([&] { return shortcut_taken(user, XK_5); }, kStartBound);
  const Box screen{0, 0, kScreenWidth, kScreenHeight};
  auto overlay_shown = [&] { return has_box(on.x, program_windows(on.x), screen); };
  auto on_pet = [&](int x, int y) {
    return x >= pet.x - 2 && x < pet.x + pet.width + 2 && y >= pet.y - 2 && y < pet.y + pet.height + 2;
  };

  // The picker, once its page has drawn its bar, shows the screen's own pixels dimmed everywhere else
  // (the pet was on the screen when it froze: it stays out of the comparison). The window's own shade
  // gives way to the page's once the page has drawn it; on a busy machine both may show together for
  // a moment (darker), so the picture is looked at until it has settled.
  // The picker's crosshair follows the pointer wherever it stands: its lines stay out too.
  ::Window root = 0, child = 0;
  int pointer_x = 0, pointer_y = 0, window_x = 0, window_y = 0;
  unsigned int buttons = 0;
  XQueryPointer(on.x, DefaultRootWindow(on.x), &root, &child, &pointer_x, &pointer_y, &window_x, &window_y, &buttons);
  press(user, {XK_Control_L, XK_Shift_L, XK_5});
  eventually(overlay_shown, kStartBound);
  image::Picture shot;
  bool bar_drawn = false;
  std::vector<std::string> not_dimmed;
  eventually([&] {
    shot = capture(on.x, DefaultRootWindow(on.x), kScreenWidth, kScreenHeight);
    // The bar, and the hint's first word at its left once the page has its texts.
    const std::uint8_t* bar = shot.pixel(kScreenWidth / 2, 28);
    const std::uint8_t* hint = shot.pixel(kScreenWidth / 2 - 150, 28);
    bar_drawn = bar[0] > 200 && bar[1] > 200 && bar[2] > 200 && hint[0] > 200 && hint[1] > 200 && hint[2] > 200;
    not_dimmed.clear();
    for (int y = 100; y < kScreenHeight; y += 23) {
      for (int x = 3; x < kScreenWidth; x += 29) {
        if (on_pet(x, y) || std::abs(x - pointer_x) < 3 || std::abs(y - pointer_y) < 3) continue;
        if (!dimmed(shot, x, y)) not_dimmed.push_back(fmt::format("({}, {})", x, y));
      }
    }
    return bar_drawn && not_dimmed.empty();
  }, kStartBound, [&] {
    keep_screenshot(shot, build_dir, "snip-picker-not-dimmed.png");
    return bar_drawn ? fmt::format("{} points not dimmed, the first {}", not_dimmed.size(), not_dimmed.front())
                     : std::string("the picker's bar not drawn");
  });
  keep_screenshot(shot, build_dir, "snip-picker-frozen.png");
  // Escape ends it.
  press(user, {XK_Escape});
  eventually([&] { return !overlay_shown(); }, kStartBound);

  // Again from the chat panel's snip button, with a draft, and the drag begins as soon as the overlay
  // is on the screen, before its page has loaded.
  const int left = pet.x > 300 ? 31 : kScreenWidth - 150;
  ASSERT_FALSE(on_pet(left, 157) || on_pet(left + 92, 557)) << "the pet lies where the test drags";
  PageCalls chat(on.runtime(), "chat");
  ASSERT_EQ(chat.invoke("start_chat_snip", {{"draftText", "and this?"}}), (json::Value{{"ok", nullptr}}));
  eventually(overlay_shown, kStartBound);
  drag(user, left, 157, left + 92, 557);
  const json::Value asked = send_from_panel(on, user, record, build_dir);
  EXPECT_NE(json::compact(asked).find("and this?"), std::string::npos) << json::compact(asked).substr(0, 400);
  auto picture = chat_picture(asked);
  ASSERT_TRUE(picture) << picture.error() << " " << json::compact(asked).substr(0, 400);
  ASSERT_EQ(picture->width, 92u);
  ASSERT_EQ(picture->height, 400u);
  EXPECT_EQ(differing(*picture, left, 157), 0u);
  EXPECT_FALSE(overlay_shown());
  XCloseDisplay(user);
}

}  // namespace
}  // namespace quimbly::testing
