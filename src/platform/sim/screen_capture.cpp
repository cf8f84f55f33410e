/*
 * Serves a scripted list of displays and produces their pixels on request, from a picture set for
 * the display or else from a computed pattern. Listing, geometry and pixel failures are switched
 * separately, the last two per display, so a test can break one step while the others work.
 * Capturing a part goes through capturing the whole, which does the locking, the failure checks
 * and the counting.
 */
#include "platform/sim/screen_capture.h"

#include <algorithm>
#include <cmath>

namespace quimbly::platform::sim {

ScreenCapture::ScreenCapture() { displays_.push_back({.id = 1, .x = 0, .y = 0, .width = 1920, .height = 1080, .scale = 1.0}); }

Result<std::vector<CaptureDisplay>> ScreenCapture::displays() const {
  std::lock_guard lock(mutex_);
  if (listing_fails_) return fail("displays unavailable");
  return displays_;
}

Result<CaptureDisplay> ScreenCapture::display(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  // Checked before the lookup, so a failing id reports this error even when no such display is
  // listed; `capture` looks for the display first.
  if (geometry_fails_.contains(id)) return fail("capture failed");
  for (const auto& display : displays_) {
    if (display.id == id) return display;
  }
  return fail("no display {}", id);
}

// The caller holds `mutex_`. A picture that was set is returned at its own size, whatever the
// display's size and scale.
image::Picture ScreenCapture::picture_locked(const CaptureDisplay& display) const {
  if (auto found = pictures_.find(display.id); found != pictures_.end()) return found->second;
  // Points times scale gives pixels, rounded to nearest with halves going up: 1365 points at scale
  // 1.5 are 2047.5, so 2048 pixels.
  return pattern(static_cast<std::uint32_t>(std::lround(display.width * display.scale)),
                 static_cast<std::uint32_t>(std::lround(display.height * display.scale)));
}

Result<Frame> ScreenCapture::capture(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& display : displays_) {
    if (display.id != id) continue;
    if (capture_fails_.contains(id)) return fail("capture failed");
    ++captures_;
    return Frame(picture_locked(display));
  }
  return fail("no display {}", id);
}

Result<image::Picture> ScreenCapture::capture(std::uint32_t id, PixelRect rect) const {
  // Takes no lock here, since `capture(id)` locks the same non-recursive mutex. The capture is
  // already counted when the rectangle is found empty below.
  const Frame whole = QUIMBLY_TRY(capture(id));
  if (rect.x >= whole.width() || rect.y >= whole.height() || rect.width == 0 || rect.height == 0) return fail("empty rectangle");
  return whole.cut(rect);
}

void ScreenCapture::set_displays(std::vector<CaptureDisplay> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void ScreenCapture::set_picture(std::uint32_t id, image::Picture picture) {
  std::lock_guard lock(mutex_);
  pictures_[id] = std::move(picture);
}

void ScreenCapture::fail_listing(bool failing) {
  std::lock_guard lock(mutex_);
  listing_fails_ = failing;
}

void ScreenCapture::fail_capture(std::uint32_t id, bool failing) {
  std::lock_guard lock(mutex_);
  if (failing) {
    capture_fails_.insert(id);
  } else {
    capture_fails_.erase(id);
  }
}

void ScreenCapture::fail_geometry(std::uint32_t id, bool failing) {
  std::lock_guard lock(mutex_);
  if (failing) {
    geometry_fails_.insert(id);
  } else {
    geometry_fails_.erase(id);
  }
}

std::size_t ScreenCapture::captures() const {
  std::lock_guard lock(mutex_);
  return captures_;
}

image::Picture ScreenCapture::pattern(std::uint32_t width, std::uint32_t height) {
  // Starting the product with std::size_t keeps the multiplication from being done in 32 bits.
  image::Picture picture{.width = width, .height = height, .rgba = std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = picture.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x % 256);
      p[1] = static_cast<std::uint8_t>(y % 256);
      // Tells apart the 256-pixel tiles that red and green repeat in. Pixel (300, 600) becomes
      // (44, 88, 1 + 2 × 16 = 33, 255).
      p[2] = static_cast<std::uint8_t>((x / 256 + (y / 256) * 16) % 256);
      p[3] = 255;
    }
  }
  return picture;
}

}  // namespace quimbly::platform::sim
