// A card snip as a user takes it, on a real X server: a window showing known text, the program with the
// stand-in brain (a model that can see) and its text recognition. The "vision" snip's overlay takes a
// drag made with XTest over the text; the card then shows beside the selection, its top at the
// selection's top and centred on it, and the text recognized in the cut-out picture holds the known
// text. Copy image puts a PNG on the clipboard that `xclip` reads back with exactly the pixels that lay
// under the selection; asking about the card opens the bubble, whose turn reaches the brain with that
// picture attached. Light and dark; the screenshots of the card are kept in the build folder
// ("screenshots/", the path printed) for a person to look at.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/image.h"
#include "testing/processes.h"
#include "testing/text_picture.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include "platform/gtk/screen_helpers.h"
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace quimbly::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
// The window with the known text, and the rectangle the user drags over it.
constexpr int kTextX = 240;
constexpr int kTextY = 200;
constexpr std::uint32_t kTextWidth = 640;
constexpr std::uint32_t kTextHeight = 160;
constexpr int kLeft = 250;
constexpr int kTop = 210;
constexpr int kRight = 870;
constexpr int kBottom = 350;
constexpr char kKnownText[] = "Snip card 4821";

// A window above the root showing `picture` at (kTextX, kTextY); the server keeps its pixels.
void show_picture(::Display* x, const image::Picture& picture) {
  const int screen = DefaultScreen(x);
  const Window root = DefaultRootWindow(x);
  std::vector<std::uint32_t> pixels(std::size_t{picture.width} * picture.height);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    for (std::uint32_t px = 0; px < picture.width; ++px) {
      const std::uint8_t* c = picture.pixel(px, y);
      pixels[std::size_t{y} * picture.width + px] = (std::uint32_t{c[0]} << 16) | (std::uint32_t{c[1]} << 8) | c[2];
    }
  }
  const Pixmap background = XCreatePixmap(x, root, picture.width, picture.height, 24);
  XImage* image = XCreateImage(x, DefaultVisual(x, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                               picture.width, picture.height, 32, 0);
  ASSERT_NE(image, nullptr);
  XPutImage(x, background, DefaultGC(x, screen), image, 0, 0, 0, 0, picture.width, picture.height);
  image->data = nullptr;
  XDestroyImage(image);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixmap = background;
  const Window window = XCreateWindow(x, root, kTextX, kTextY, picture.width, picture.height, 0, 24, InputOutput,
                                      DefaultVisual(x, screen), CWOverrideRedirect | CWBackPixmap, &attributes);
  XMapWindow(x, window);
  XSync(x, False);
}

// The pixels of `picture` that differ from the known window's under the selection.
std::size_t differing_from_selection(const image::Picture& picture, const image::Picture& known) {
  std::size_t differing = 0;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    for (std::uint32_t px = 0; px < picture.width; ++px) {
      const std::uint8_t* wanted = known.pixel(px + (kLeft - kTextX), y + (kTop - kTextY));
      const std::uint8_t* seen = picture.pixel(px, y);
      differing += seen[0] != wanted[0] || seen[1] != wanted[1] || seen[2] != wanted[2] || seen[3] != 255;
    }
  }
  return differing;
}

// What `xclip -o` reads from the clipboard of `display` as a PNG, once it has ended.
std::string pasted_png(const std::string& display, const fs::path& folder) {
  const fs::path out = folder / "pasted.png";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const char* path = std::getenv("PATH");
  const pid_t pid = spawn_child({.argv = {"xclip", "-o", "-selection", "clipboard", "-t", "image/png"},
                                 .environment = {"DISPLAY=" + display, std::string("PATH=") + (path ? path : "/usr/bin:/bin")},
                                 .out_fd = fd,
                                 .err_fd = null});
  ::close(fd);
  ::close(null);
  if (pid <= 0) return {};
  const int status = wait_child(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xclip -o ended with status " << status;
  std::ifstream in(out, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Appearance {
  const char* name;
  const char* gtk_theme;
  const char* screenshot;
  bool everything;  // the whole test; otherwise only the card and its screenshot
  bool dark;
};

// Whether the overlay's bar shows at the top of its middle: nearly white, or in the dark nearly the
// dark card's grey (the tint around it is black on a server without a compositing manager).
bool bar_drawn(const image::Picture& shot, bool dark) {
  const std::uint8_t* bar = shot.pixel(kScreenWidth / 2, 28);
  auto within = [&](int low, int high) { return bar[0] >= low && bar[0] <= high && bar[1] >= low && bar[1] <= high && bar[2] >= low && bar[2] <= high; };
  return dark ? within(25, 60) : within(200, 255);
}

// Whether the card's text box (below the picture) shows the text in the ink colour, not the grey of
// "Recognizing text…".
// Where the picture begins in the card's window: the shadow's margin, then the card's top row with its
// close button, clear of the picture.
constexpr int kPictureTop = 10 + 40;

bool text_in_ink(const image::Picture& shot, const Box& card, bool dark) {
  const int picture_height = kBottom - kTop;
  const int top = card.y + kPictureTop + picture_height + 4;
  for (int y = top; y < top + 44 && y < kScreenHeight; ++y) {
    for (int x = card.x + 24; x < card.x + 400 && x < kScreenWidth; ++x) {
      const std::uint8_t* p = shot.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      if (p[3] == 0) continue;
      const bool ink = dark ? (p[0] > 225 && p[1] > 225 && p[2] > 225) : (p[0] < 60 && p[1] < 60 && p[2] < 70);
      if (ink) return true;
    }
  }
  return false;
}

// `shot` with every pixel opaque: the capture reads the screen's black as clear, which a picture
// viewer would show as its own background.
image::Picture opaque(image::Picture shot) {
  for (std::size_t i = 3; i < shot.rgba.size(); i += 4) shot.rgba[i] = 255;
  return shot;
}

TEST(SnipCardOnScreen, ACardSnipOfKnownTextShowsItsCardBesideTheSelectionWithItsTextItsCopyAndItsQuestion) {
  const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR");
  ASSERT_NE(build_dir, nullptr);
  const image::Picture known = text_picture(kTextWidth, kTextHeight, {{kKnownText, 24, 40, 56}});
  for (const Appearance& appearance : {Appearance{"light", "Adwaita", "snip-card.png", true, false},
                                       Appearance{"dark", "Adwaita:dark", "snip-card-dark.png", false, true}}) {
    SCOPED_TRACE(appearance.name);
    OnScreen on;
    companion_switched_on(on.home);
    ::Display* user = XOpenDisplay(on.server.display().c_str());
    ASSERT_NE(user, nullptr);
    ASSERT_NO_FATAL_FAILURE(show_picture(user, known));
    auto environment = program_environment(on.server, on.home);
    environment["GTK_THEME"] = appearance.gtk_theme;
    environment["COMPANION_BRAIN_SCENARIO"] =
        R"({"visionInfo": [{"result": {"canSee": true}}, {"result": {"canSee": true}}, {"result": {"canSee": true}}]})";
    const fs::path record = on.home.path() / "brain-record.jsonl";
    environment["COMPANION_BRAIN_RECORD"] = record.string();
    ASSERT_NO_FATAL_FAILURE(on.start(environment));

    // The "vision" snip, as its shortcut starts it: one overlay over the whole screen, once its page has
    // drawn its bar (light, at the top of its middle).
    PageCalls main(on.runtime(), "quimbly");
    ASSERT_EQ(main.invoke("start_snip"), (json::Value{{"ok", nullptr}}));
    eventually([&] {
      for (::Window w : program_windows(on.x)) {
        const Box box = box_of(on.x, w);
        if (box.width == kScreenWidth && box.height == kScreenHeight) return true;
      }
      return false;
    }, kStartBound);
    eventually([&] { return bar_drawn(capture(on.x, DefaultRootWindow(on.x), kScreenWidth, kScreenHeight), appearance.dark); },
               kStartBound);

    // The user drags over the text.
    XTestFakeMotionEvent(user, -1, kLeft, kTop, CurrentTime);
    XTestFakeButtonEvent(user, 1, True, CurrentTime);
    for (int step = 1; step <= 8; ++step) {
      XTestFakeMotionEvent(user, -1, kLeft + ((kRight - kLeft) * step) / 8, kTop + ((kBottom - kTop) * step) / 8, CurrentTime);
      XSync(user, False);
    }
    XTestFakeButtonEvent(user, 1, False, CurrentTime);
    XSync(user, False);

    // The card: beside the selection, its top at the selection's top, centred on it.
    ::Window card = 0;
    Box box;
    eventually([&] {
      for (::Window w : program_windows(on.x)) {
        const Box seen = box_of(on.x, w);
        if (w != on.pet && seen.width >= 320 && seen.width < kScreenWidth && seen.height >= 200) {
          card = w;
          box = seen;
        }
      }
      return card != 0;
    }, kStartBound);
    EXPECT_EQ(box.y, kTop);
    EXPECT_NEAR(box.x + box.width / 2.0, (kLeft + kRight) / 2.0, 1.0);
    EXPECT_GE(box.width, static_cast<int>(kRight - kLeft));

    // Its text is recognized in the picture that was cut.
    PageCalls page(on.runtime(), "snipcard");
    json::Value shown;
    eventually([&] {
      shown = page.invoke("snip_card");
      return shown.contains("ok") && shown["ok"].is_object() && shown["ok"]["ocr"].is_object();
    }, kStartBound);
    const json::Value ocr = shown["ok"]["ocr"];
    EXPECT_NE(ocr.value("text", "").find(kKnownText), std::string::npos) << json::compact(ocr);
    const std::uint64_t generation = shown["ok"]["generation"].get<std::uint64_t>();

    // The page has drawn the picture (the known window's white) and the recognized text below it.
    image::Picture shot;
    eventually([&] {
      shot = capture(on.x, DefaultRootWindow(on.x), kScreenWidth, kScreenHeight);
      const Box now = box_of(on.x, card);
      const std::uint8_t* picture = shot.pixel(now.x + 30, now.y + kPictureTop + 20);
      return picture[0] > 240 && picture[1] > 240 && picture[2] > 240 && text_in_ink(shot, now, appearance.dark);
    }, kStartBound);
    const Box now = box_of(on.x, card);
    keep_screenshot(opaque(image::crop(shot, static_cast<std::uint32_t>(now.x), static_cast<std::uint32_t>(now.y),
                                       static_cast<std::uint32_t>(now.width), static_cast<std::uint32_t>(now.height))),
                    build_dir, appearance.screenshot);
    if (!appearance.everything) {
      XCloseDisplay(user);
      continue;
    }

    // Copy image: xclip reads back the pixels under the selection, exactly.
    ASSERT_EQ(page.invoke("snip_copy_image", {{"generation", generation}}), (json::Value{{"ok", nullptr}}));
    const std::string png = pasted_png(on.server.display(), on.home.path());
    auto copied = image::decode(png);
    ASSERT_TRUE(copied) << copied.error();
    ASSERT_EQ(copied->width, static_cast<std::uint32_t>(kRight - kLeft));
    ASSERT_EQ(copied->height, static_cast<std::uint32_t>(kBottom - kTop));
    EXPECT_EQ(differing_from_selection(*copied, known), 0u);

    // Ask: the bubble's turn reaches the brain with the picture attached.
    ASSERT_EQ(page.invoke("snip_card_ask", {{"generation", generation}, {"question", "What does it say?"}, {"topic", nullptr}}),
              (json::Value{{"ok", nullptr}}));
    const json::Value asked = chat_call(record);
    EXPECT_NE(json::compact(asked).find("What does it say?"), std::string::npos) << json::compact(asked).substr(0, 400);
    auto sent = chat_picture(asked);
    ASSERT_TRUE(sent) << sent.error() << " " << json::compact(asked).substr(0, 400);
    ASSERT_EQ(sent->width, static_cast<std::uint32_t>(kRight - kLeft));
    ASSERT_EQ(sent->height, static_cast<std::uint32_t>(kBottom - kTop));
    EXPECT_EQ(differing_from_selection(*sent, known), 0u);

    // Close: the card goes.
    ASSERT_EQ(page.invoke("snip_card_close", {{"generation", generation}}), (json::Value{{"ok", nullptr}}));
    eventually([&] {
      for (::Window w : program_windows(on.x)) {
        if (w == card) return false;
      }
      return true;
    }, kStartBound);
    XCloseDisplay(user);
  }
}

}  // namespace
}  // namespace quimbly::testing
