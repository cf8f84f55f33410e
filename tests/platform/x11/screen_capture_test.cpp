// The X11 screen capture against an X server of the test's own: one screen with two RandR monitors of
// different sizes, a window of known pixels over the whole screen, read back through shared memory and,
// on a server without MIT-SHM, with plain reads.
#include "platform/x11/screen_capture.h"

#include <gtest/gtest.h>

#include "platform/x11/processes.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace quimbly::platform::x11 {
namespace {

// Checks captured pixels against a colour formula: the fixture paints a window from colour_at, the
// tests capture through X11ScreenCapture, and expected() rebuilds the same rectangle from the same
// formula. The fixture draws through its own Xlib connection while the capture is opened from the
// display name, so drawing has to be synced before a capture is taken. The test parameter decides
// whether the server keeps its MIT-SHM extension, and every test runs both ways. Capture
// rectangles count from the display's corner, whereas expected() counts from the screen's, so
// RIGHT's positions are shifted by 1920.
constexpr int kWidth = 2880;
constexpr int kHeight = 1080;

// The colour the test window shows at (x, y) of the screen, as RGB.
std::array<std::uint8_t, 3> colour_at(std::uint32_t x, std::uint32_t y) {
  // Red and green repeat every 256 pixels and blue tells the blocks apart, so within a row no two
  // pixels match and a shifted read shows up. The pixel at (1920, 0) gives 1920 % 256 = 128, 0 and
  // 7 + 0 + 40 = 47.
  return {static_cast<std::uint8_t>(x % 256), static_cast<std::uint8_t>(y % 256),
          static_cast<std::uint8_t>((x / 256 + 7 * (y / 256) + 40) % 256)};
}

// The pixels the window shows in `rect` of the screen, as the capture gives them.
image::Picture expected(std::uint32_t x0, std::uint32_t y0, std::uint32_t width, std::uint32_t height) {
  image::Picture picture{.width = width, .height = height, .rgba = {}};
  // Rows run top to bottom without padding, four bytes a pixel. Nothing is clipped here, so
  // callers pass the rectangle already cut to the display.
  for (std::uint32_t y = y0; y < y0 + height; ++y) {
    for (std::uint32_t x = x0; x < x0 + width; ++x) {
      const auto c = colour_at(x, y);
      picture.rgba.insert(picture.rgba.end(), {c[0], c[1], c[2], 255});
    }
  }
  return picture;
}

// An X server with a 2880 × 1080 screen split into two monitors, "LEFT" (1920 × 1080, primary, the
// screen's output) and "RIGHT" (960 × 720 beside it), under a window that covers the screen with
// known pixels.
class X11ScreenCaptureTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Server puts its own 640x480 screen argument first; this later one for the same screen 0 has
    // to win, or the monitors and the window would not fit.
    std::vector<std::string> extra = {"-screen", "0", fmt::format("{}x{}x24", kWidth, kHeight)};
    if (!GetParam()) extra.insert(extra.end(), {"-extension", "MIT-SHM"});
    server_.emplace(extra);
    x_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(x_, nullptr);
    const Window root = DefaultRootWindow(x_);
    left_ = XInternAtom(x_, "LEFT", False);
    right_ = XInternAtom(x_, "RIGHT", False);
    XRRScreenResources* resources = XRRGetScreenResources(x_, root);
    ASSERT_NE(resources, nullptr);
    ASSERT_GE(resources->noutput, 1);
    RROutput output = resources->outputs[0];
    // LEFT takes the screen's only used output; RIGHT below is a monitor with no output at all,
    // which the capture must list too.
    XRRMonitorInfo left{.name = left_, .primary = True, .automatic = False, .noutput = 1, .x = 0, .y = 0,
                        .width = 1920, .height = 1080, .mwidth = 500, .mheight = 280, .outputs = &output};
    XRRMonitorInfo right{.name = right_, .primary = False, .automatic = False, .noutput = 0, .x = 1920, .y = 0,
                         .width = 960, .height = 720, .mwidth = 250, .mheight = 190, .outputs = nullptr};
    // RIGHT is set first although the test expects LEFT, the primary, at the head of the list.
    XRRSetMonitor(x_, root, &right);
    XRRSetMonitor(x_, root, &left);
    XRRFreeScreenResources(resources);

    const int screen = DefaultScreen(x_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(x_, screen);
    window_ = XCreateWindow(x_, root, 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixel, &attributes);
    // Exposure events are selected before mapping, otherwise the first Expose could be missed and
    // the loop below would wait forever.
    XSelectInput(x_, window_, ExposureMask);
    XMapWindow(x_, window_);
    XEvent event;
    // Drawing into a window that is not yet viewable is lost, so the pixels are put only after
    // Expose.
    do {
      XNextEvent(x_, &event);
    } while (event.type != Expose);
    std::vector<std::uint32_t> pixels(std::size_t{kWidth} * kHeight);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const auto c = colour_at(x, y);
        // Packed as 0xRRGGBB: the colour (128, 0, 47) becomes 0x80002f.
        pixels[std::size_t{y} * kWidth + x] = (std::uint32_t{c[0]} << 16) | (std::uint32_t{c[1]} << 8) | c[2];
      }
    }
    XImage* image = XCreateImage(x_, DefaultVisual(x_, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                                 kWidth, kHeight, 32, 0);
    ASSERT_NE(image, nullptr);
    XPutImage(x_, window_, DefaultGC(x_, screen), image, 0, 0, 0, 0, kWidth, kHeight);
    // XDestroyImage frees the image's data, but these pixels belong to the vector, so the pointer
    // is taken away first.
    image->data = nullptr;
    XDestroyImage(image);
    // Waits until the server has drawn everything, since a capture on another connection has no
    // order with requests still queued here.
    XSync(x_, False);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the connection may be null. It
    // closes before server_ is destroyed and its process ended.
    if (x_ != nullptr) XCloseDisplay(x_);
  }

  // Optional because the server's arguments depend on the test parameter and are put together in
  // SetUp.
  std::optional<x11_testing::Server> server_;
  ::Display* x_ = nullptr;
  Window window_ = 0;
  Atom left_ = 0;
  Atom right_ = 0;
};

TEST_P(X11ScreenCaptureTest, ListsTheMonitorsAndCutsTheirPixelsExactly) {
  auto opened = X11ScreenCapture::open(server_->display());
  ASSERT_TRUE(opened) << opened.error();
  const X11ScreenCapture& capture = **opened;
  // A display's id is the atom of its monitor's name.
  const auto left = static_cast<std::uint32_t>(left_);
  const auto right = static_cast<std::uint32_t>(right_);
  EXPECT_EQ(capture.displays(),
            (std::vector<CaptureDisplay>{{.id = left, .x = 0, .y = 0, .width = 1920, .height = 1080, .scale = 1},
                                         {.id = right, .x = 1920, .y = 0, .width = 960, .height = 720, .scale = 1}}));

  auto whole = capture.capture(right);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->width(), 960u);
  EXPECT_EQ(whole->height(), 720u);
  EXPECT_TRUE(whole->picture().rgba == expected(1920, 0, 960, 720).rgba);
  // The cut is clipped to the frame: from x = 900 only 60 of the 100 columns remain, and 1920 +
  // 900 = 2820 on the screen.
  EXPECT_TRUE(whole->cut({.x = 900, .y = 10, .width = 100, .height = 5}).rgba == expected(2820, 10, 60, 5).rgba);
  EXPECT_EQ(capture.reading(), GetParam() ? X11ScreenCapture::Reading::shared_memory : X11ScreenCapture::Reading::plain);

  struct Case {
    std::uint32_t display;
    PixelRect rect;
    Result<PixelRect> on_screen;
  };
  // Each case pairs a rectangle within a display with its place on the screen, or with the error.
  // From (900, 700) on RIGHT, 960 - 900 = 60 columns and 720 - 700 = 20 rows remain; a start at x
  // = 960 is just past the edge and leaves nothing.
  const Case cases[] = {
      {right, {100, 50, 300, 200}, PixelRect{2020, 50, 300, 200}},
      {right, {900, 700, 500, 500}, PixelRect{2820, 700, 60, 20}},  // cut to the display
      {left, {0, 0, 1, 1}, PixelRect{0, 0, 1, 1}},
      {left, {1919, 1079, 1, 1}, PixelRect{1919, 1079, 1, 1}},
      {right, {960, 0, 1, 1}, fail("empty rectangle")},
      {right, {0, 0, 0, 5}, fail("empty rectangle")},
      {12345, {0, 0, 1, 1}, fail("no display 12345")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {} {}", c.display, c.rect.x, c.rect.y, c.rect.width, c.rect.height));
    auto part = capture.capture(c.display, c.rect);
    if (!c.on_screen) {
      EXPECT_EQ(part.error(), c.on_screen.error());
      continue;
    }
    ASSERT_TRUE(part) << part.error();
    EXPECT_TRUE(part->rgba == expected(c.on_screen->x, c.on_screen->y, c.on_screen->width, c.on_screen->height).rgba);
    // The bytes alone don't tell how long a row is, so the width is compared too.
    EXPECT_EQ(part->width, c.on_screen->width);
  }
  EXPECT_EQ(capture.display(12345).error(), "no display 12345");
}

TEST_P(X11ScreenCaptureTest, AScaleDividesThePlaceAndSizeButNotThePixels) {
  auto opened = X11ScreenCapture::open(server_->display(), 2.0);
  ASSERT_TRUE(opened) << opened.error();
  const auto right = static_cast<std::uint32_t>(right_);
  // With scale 2, RIGHT's place 1920 becomes 960 and its size 960 × 720 becomes 480 × 360, while
  // the captured frame below stays 960 × 720.
  EXPECT_EQ((*opened)->display(right), (CaptureDisplay{.id = right, .x = 960, .y = 0, .width = 480, .height = 360, .scale = 2}));
  auto whole = (*opened)->capture(right);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->width(), 960u);
  EXPECT_EQ(whole->height(), 720u);
}

// Captures reuse their shared memory: a frame still held must keep the pixels it was read with while
// later captures are taken, and a released one's memory serves the next.
TEST_P(X11ScreenCaptureTest, AHeldFrameKeepsItsPixelsWhileLaterCapturesAreTaken) {
  auto opened = X11ScreenCapture::open(server_->display());
  ASSERT_TRUE(opened) << opened.error();
  const auto left = static_cast<std::uint32_t>(left_);
  const PixelRect corner{.x = 0, .y = 0, .width = 64, .height = 32};
  // Fills the corner that the frames are compared on, and syncs so that the next capture sees the
  // new colour.
  auto paint = [this](unsigned long pixel) {
    XSetForeground(x_, DefaultGC(x_, DefaultScreen(x_)), pixel);
    XFillRectangle(x_, window_, DefaultGC(x_, DefaultScreen(x_)), 0, 0, 64, 32);
    XSync(x_, False);
  };
  auto solid = [&](std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    image::Picture picture{.width = 64, .height = 32, .rgba = {}};
    for (int i = 0; i < 64 * 32; ++i) picture.rgba.insert(picture.rgba.end(), {red, green, blue, 255});
    return picture.rgba;
  };

  // Taken before any painting, so this frame must go on showing the colour_at pattern.
  auto first = (*opened)->capture(left);
  ASSERT_TRUE(first) << first.error();
  paint(0xff0000);
  auto second = (*opened)->capture(left);
  ASSERT_TRUE(second) << second.error();
  paint(0x00ff00);
  {
    auto gone = (*opened)->capture(left);  // read and dropped: its memory serves the next capture
    ASSERT_TRUE(gone) << gone.error();
  }
  paint(0x0000ff);
  auto third = (*opened)->capture(left);
  ASSERT_TRUE(third) << third.error();

  // The frames are compared only after the last capture, so memory reused too early would show a
  // later colour here. A third frame left with the dropped one's pixels would be green instead of
  // blue.
  EXPECT_TRUE(first->cut(corner).rgba == expected(0, 0, 64, 32).rgba);
  EXPECT_EQ(second->cut(corner).rgba, solid(255, 0, 0));
  EXPECT_EQ(third->cut(corner).rgba, solid(0, 0, 255));
  // Frames outlive the capture that read them.
  opened->reset();
  EXPECT_EQ(second->cut(corner).rgba, solid(255, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Reading, X11ScreenCaptureTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedMemory" : "Plain"; });

}  // namespace
}  // namespace quimbly::platform::x11
