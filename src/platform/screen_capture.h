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
#include "platform/frame.h"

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
