// The screen's pixels: the displays as the capture sees them, a whole display read as a frame (kept as
// the backend read it, converted to RGBA for the part cut out of it), and a rectangle of one read as
// RGBA.
//
// A display's place and size are in logical points of the desktop; its pixels are points times its
// scale. A whole-display capture is at pixel resolution (width × scale by height × scale).
//
// On Linux nothing grants or refuses access to the screen's pixels: any client of the X server may read
// them. The user's "screen" permission switch is the only gate, and the callers check it.
//
// `sim::ScreenCapture` (sim/screen_capture.h) holds displays and pictures set by tests; the X11 backend
// (x11/screen_capture.h) reads the RandR monitors and the root window's pixels (shared memory where the
// server offers it).
//
// Threads: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/image.h"
#include "base/result.h"

namespace quimbly::platform {

// One display as the capture sees it.
struct CaptureDisplay {
  std::uint32_t id = 0;  // stable while the display stays connected
  std::int32_t x = 0;    // top-left corner in desktop points
  std::int32_t y = 0;
  std::uint32_t width = 0;  // size in points
  std::uint32_t height = 0;
  double scale = 1.0;  // pixels per point
  bool operator==(const CaptureDisplay&) const = default;
};

// A rectangle of a display in its pixels, from its top-left corner.
struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelRect&) const = default;
};

// A whole display's pixels as they were read. A snip keeps a frame of every display while the user picks
// a region and needs only that region: the pixels stay as the backend read them, and only the part
// asked for is converted to RGBA, instead of a pass over every pixel of every display at the freeze.
// Copies share the pixels, which never change.
class Frame {
 public:
  // How a pixel is held.
  enum class Layout {
    rgba,  // red, green, blue, alpha bytes
    bgrx,  // 32-bit words, least significant byte first: blue, green, red, then a byte read as opaque
  };

  Frame() = default;
  // A picture read as RGBA already.
  explicit Frame(image::Picture picture);
  // `height` rows of `width` pixels laid out as `layout`, `stride` bytes apart from `bytes`, which stay
  // valid as long as `owner` lives.
  Frame(std::uint32_t width, std::uint32_t height, Layout layout, std::size_t stride, const std::uint8_t* bytes,
        std::shared_ptr<const void> owner);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // The part `rect` of the frame, cut to it, as opaque RGBA (the alpha of an RGBA frame kept).
  image::Picture cut(const PixelRect& rect) const;
  // The whole frame as RGBA.
  image::Picture picture() const { return cut({.x = 0, .y = 0, .width = width_, .height = height_}); }

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  Layout layout_ = Layout::rgba;
  std::size_t stride_ = 0;
  const std::uint8_t* bytes_ = nullptr;
  std::shared_ptr<const void> owner_;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // The connected displays, the primary one first. Error: the backend's text.
  virtual Result<std::vector<CaptureDisplay>> displays() const = 0;
  // Display `id` as it is now. Error: "no display <id>".
  virtual Result<CaptureDisplay> display(std::uint32_t id) const = 0;
  // The whole of display `id` at pixel resolution. Errors: "no display <id>", the backend's text.
  virtual Result<Frame> capture(std::uint32_t id) const = 0;
  // The part `rect` of display `id` (pixels of the display; cut to the display). Errors: "no display
  // <id>", "empty rectangle" when nothing of it lies on the display, the backend's text.
  virtual Result<image::Picture> capture(std::uint32_t id, PixelRect rect) const = 0;
};

}  // namespace quimbly::platform
